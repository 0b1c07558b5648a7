// Small helpers shared by the unit tests of every folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_util {

// How often `what` occurs in `text` (overlapping occurrences count).
inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

// A dotted quad as 4 bytes in network order.
inline uint32_t ip(const char* dotted) {
  uint32_t a = 0;
  EXPECT_EQ(1, inet_pton(AF_INET, dotted, &a)) << dotted;
  return a;
}

// A private directory under /tmp (short enough for socket paths), removed
// with everything in it when the test ends.
struct temp_dir {
  std::string path;
  explicit temp_dir(const char* prefix = "nl-test") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    if (!d) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path = d ? d : "";
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

}  // namespace test_util
