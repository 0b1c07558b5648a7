// Runs a fuzz target over files without libFuzzer: every regular file of
// each folder given (and every file given directly) is one input. The run
// fails when an input cannot be read or when no input ran at all, so an
// empty or misnamed seed folder cannot pass unnoticed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The regular files of a folder, sorted so that runs are repeatable.
bool list_folder(const std::string& dir, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files->push_back(path);
  }
  closedir(d);
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "replay: %s: not found\n", argv[i]);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!list_folder(argv[i], &inputs)) {
        fprintf(stderr, "replay: %s: cannot list\n", argv[i]);
        return 1;
      }
    } else {
      inputs.push_back(argv[i]);
    }
  }

  size_t ran = 0;
  std::vector<uint8_t> data;
  for (const auto& path : inputs) {
    if (!read_file(path, &data)) {
      fprintf(stderr, "replay: %s: cannot read\n", path.c_str());
      return 1;
    }
    // The target gets its own exact-size copy; data() of an empty vector
    // may be null, which the target never reads.
    LLVMFuzzerTestOneInput(data.data(), data.size());
    ++ran;
  }
  if (ran == 0) {
    fprintf(stderr, "replay: no input ran\n");
    return 1;
  }
  printf("replay: %zu inputs\n", ran);
  return 0;
}
