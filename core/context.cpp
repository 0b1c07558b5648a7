// The context record and the two handles of the main thread.
#include "core/context.h"

namelens_context namelens;
struct ev_loop* loop = nullptr;
pthread_t dblog_thread = 0;
