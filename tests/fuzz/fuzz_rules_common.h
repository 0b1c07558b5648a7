// Shared by the fuzz targets of the rule-file readers: quiet daemon state,
// and an input handed over as an exact-size heap copy behind a stream, so
// that a read one byte past the input shows under ASan.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/configs.h"
#include "core/namelens.h"

namespace fuzz_rules {

inline bool set_up() {
  config_init(&configs);
  configs.debug = 0xF0;  // the daemon's default: nothing reaches stderr
  return true;
}

struct input {
  std::unique_ptr<char[]> bytes;
  FILE* stream = nullptr;
  input(const uint8_t* data, size_t size) : bytes(new char[size ? size : 1]) {
    if (size) memcpy(bytes.get(), data, size);
    // fmemopen refuses a zero size; an empty file reads the same.
    stream = size ? fmemopen(bytes.get(), size, "r") : fopen("/dev/null", "re");
  }
  ~input() {
    if (stream) fclose(stream);
  }
  // Hands the stream to a reader that closes it.
  FILE* release() {
    FILE* s = stream;
    stream = nullptr;
    return s;
  }
};

}  // namespace fuzz_rules
