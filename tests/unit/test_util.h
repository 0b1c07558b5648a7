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
#include <vector>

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

// Wire form of a dotted name, uncompressed ("" is the root).
inline std::vector<uint8_t> dns_name(const std::string& dotted) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start),
               dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A 16-bit value appended in network order.
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace test_util
