#include "core/namelens.h"

int main(int argc, char** argv) { return namelens_main(argc, argv); }
