// In-process ipset adds against real kernel sets. Each test runs in a
// process of its own, which moves into a network namespace of its own
// first: the sets it makes are private to it and vanish with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/configs.h"
#include "rules/ipset_native.h"
#include "test_util.h"

namespace {

using test_util::count_of;
using test_util::ip;

class IpsetNative : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, geteuid()) << "needs root: kernel IP sets in a private network namespace";
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "unshare(CLONE_NEWNET): " << strerror(errno);
    config_init(&configs);
    configs.debug = 0x03;
    n = ipset_native_alloc();
    ASSERT_NE(nullptr, n);
  }
  void TearDown() override { ipset_native_free(n); }

  static void run(const std::string& cmd) { ASSERT_EQ(0, system(cmd.c_str())) << cmd; }
  // Whether the ipset tool finds addr in set.
  static bool member(const char* set, const char* addr) {
    const std::string cmd = std::string("ipset test ") + set + " " + addr + " 2>/dev/null";
    return system(cmd.c_str()) == 0;
  }
  int add(const char* set, const char* addr) {
    const uint32_t a = ip(addr);
    return ipset_native_add(n, set, &a);
  }

  ipset_native* n = nullptr;
};

TEST_F(IpsetNative, AddsAndTakesAnAddressAlreadyThereAsDone) {
  run("ipset create nl_a hash:ip");
  run("ipset create nl_n hash:net");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, add("nl_a", "203.0.113.7"));
  EXPECT_EQ(0, add("nl_a", "203.0.113.7"));  // already there
  EXPECT_EQ(0, add("nl_a", "198.51.100.1"));
  EXPECT_EQ(0, add("nl_n", "192.0.2.9"));    // a net set takes a host as /32
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, count_of(log, "[ERR]")) << log;
  EXPECT_TRUE(member("nl_a", "203.0.113.7"));
  EXPECT_TRUE(member("nl_a", "198.51.100.1"));
  EXPECT_FALSE(member("nl_a", "203.0.113.8"));
  EXPECT_TRUE(member("nl_n", "192.0.2.9"));
}

TEST_F(IpsetNative, RefusalsAreReportedOncePerSetAndReason) {
  run("ipset create nl_port bitmap:port range 1-1024");
  testing::internal::CaptureStderr();
  for (const char* addr : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    EXPECT_EQ(-1, add("nl_missing", addr));
    EXPECT_EQ(-1, add("nl_port", addr));
    EXPECT_EQ(-1, add("nl_missing2", addr));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(3, count_of(log, "[ERR]")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [nl_missing] refused: ")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [nl_missing2] refused: ")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [nl_port] refused: ")) << log;
  // The reason is the kernel's, not a guess of ours.
  EXPECT_NE(std::string::npos, log.find("does not exist")) << log;
  // The process is still here: libipset's own handlers would have ended it.
  run("ipset create nl_later hash:ip");
  EXPECT_EQ(0, add("nl_later", "203.0.113.1"));
  EXPECT_TRUE(member("nl_later", "203.0.113.1"));
}

// A refused add leaves nothing behind that spoils the next one: each bad
// name is followed at once by an add to a good set, which must land. Names
// the parser would read as options ("-t", "-exist") once made it send a
// half-built request with the next add.
TEST_F(IpsetNative, TheAddAfterARefusalStillLands) {
  run("ipset create nl_ok hash:ip");
  run("ipset create nl_six hash:ip family inet6");
  const char* bad[] = {"-t", "-exist", "-q", "-f", "nl_six", "nl_none", "", "two words",
                       "a_name_longer_than_thirty_one_bytes"};
  testing::internal::CaptureStderr();
  int k = 0;
  for (const char* set : bad) {
    for (int round = 0; round < 2; ++round) {
      const std::string a = "198.51.100." + std::to_string(++k);
      EXPECT_EQ(-1, add(set, a.c_str())) << "[" << set << "]";
      const std::string b = "192.0.2." + std::to_string(k);
      EXPECT_EQ(0, add("nl_ok", b.c_str())) << "after [" << set << "]";
      EXPECT_TRUE(member("nl_ok", b.c_str())) << "after [" << set << "]";
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, count_of(log, "ipset add to [nl_ok]")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [-t] refused: ")) << log;
}

}  // namespace
