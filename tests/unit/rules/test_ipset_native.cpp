// In-process ipset adds against real kernel sets. Each test runs in a
// process of its own, which moves into a network namespace of its own
// first: the sets it makes are private to it and vanish with it.
#include <arpa/inet.h>
#include <dirent.h>
#include <ev.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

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
  void TearDown() override {
    ipset_native_free(n);
    ipset_native_free(batched);
    if (l) ev_loop_destroy(l);
  }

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

  // The set's members, as the ipset tool lists them.
  static std::set<std::string> members(const char* set) {
    std::set<std::string> out;
    const std::string cmd = std::string("ipset save ") + set + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[256], name[64], addr[64];
    const std::string add_line = std::string("add %63s %63s");
    while (fgets(line, sizeof line, p))
      if (sscanf(line, add_line.c_str(), name, addr) == 2 && std::string(name) == set)
        out.insert(addr);
    pclose(p);
    return out;
  }
  // A second handle, which batches on a loop of the test's own.
  void with_loop() {
    l = ev_loop_new(EVFLAG_AUTO);
    ASSERT_NE(nullptr, l);
    batched = ipset_native_alloc(l);
    ASSERT_NE(nullptr, batched);
  }
  int queue(const char* set, const std::string& addr) {
    const uint32_t a = ip(addr.c_str());
    return ipset_native_add(batched, set, &a);
  }
  // One loop turn: the point where queued adds are sent.
  void turn() { ev_run(l, EVRUN_NOWAIT); }

  ipset_native* n = nullptr;
  ipset_native* batched = nullptr;
  struct ev_loop* l = nullptr;
};

// 10.<base>.<k / 250>.<k % 250 + 1>: distinct addresses for a set.
std::string nth(int base, int k) {
  return "10." + std::to_string(base) + "." + std::to_string(k / 250) + "." +
         std::to_string(k % 250 + 1);
}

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

// Adds to several sets, interleaved, more of them than one message takes:
// every address lands in its own set after one loop turn, and the netlink
// socket libipset opened is not handed to the commands the daemon starts.
TEST_F(IpsetNative, InterleavedAddsToSeveralSetsAllLand) {
  with_loop();
  const char* set_names[] = {"nl_i0", "nl_i1", "nl_i2"};
  for (const char* s : set_names) run(std::string("ipset create ") + s + " hash:ip");
  run("ipset create nl_i3 hash:net");
  constexpr int per_set = 700;
  testing::internal::CaptureStderr();
  for (int k = 0; k < per_set; ++k) {
    for (int s = 0; s < 3; ++s) EXPECT_EQ(0, queue(set_names[s], nth(s, k)));
    // An address twice in one batch, and one already in the set.
    if (k % 100 == 0) {
      EXPECT_EQ(0, queue("nl_i3", nth(9, k)));
      EXPECT_EQ(0, queue("nl_i3", nth(9, k)));
    }
  }
  turn();
  EXPECT_EQ(0, queue("nl_i3", nth(9, 0)));
  turn();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, count_of(log, "[ERR]")) << log;
  for (int s = 0; s < 3; ++s) {
    std::set<std::string> want;
    for (int k = 0; k < per_set; ++k) want.insert(nth(s, k));
    EXPECT_EQ(want, members(set_names[s])) << set_names[s];
  }
  std::set<std::string> nets;
  for (int k = 0; k < per_set; k += 100) nets.insert(nth(9, k) + "/32");
  auto got = members("nl_i3");
  // Older tools list a host entry of a net set without its prefix.
  std::set<std::string> got32;
  for (const std::string& a : got) got32.insert(a.find('/') == std::string::npos ? a + "/32" : a);
  EXPECT_EQ(nets, got32);

  int netlink = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      const int fd = atoi(e->d_name);
      int domain = 0;
      socklen_t len = sizeof domain;
      if (e->d_name[0] < '0' || e->d_name[0] > '9' ||
          getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK)
        continue;
      ++netlink;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "netlink socket " << fd;
    }
    closedir(d);
  }
  EXPECT_GE(netlink, 1);
}

// Refusals among the adds of one turn: an add the kernel refuses in the
// middle of a message (out of a bitmap's range, a full set) costs neither
// the adds after it to the same set nor the other sets' adds, and each
// refusal is reported once per set and reason.
TEST_F(IpsetNative, RefusalsInABatchLoseNoOtherAdd) {
  with_loop();
  run("ipset create nl_b1 hash:ip");
  run("ipset create nl_range bitmap:ip range 10.7.0.0/24");
  run("ipset create nl_full hash:ip maxelem 4");
  run("ipset create nl_b2 hash:ip");
  // The sets' types are learnt first, so the refusals below come from the
  // kernel in the middle of a batch, not from the parser.
  for (const char* s : {"nl_b1", "nl_range", "nl_full", "nl_b2"}) EXPECT_EQ(0, queue(s, "10.7.0.1"));
  turn();
  testing::internal::CaptureStderr();
  std::set<std::string> want_range = {"10.7.0.1"};
  for (int k = 0; k < 60; ++k) {
    EXPECT_EQ(0, queue("nl_b1", nth(1, k)));
    EXPECT_EQ(0, queue("nl_missing", nth(2, k)));
    // Every third address is outside the bitmap's range.
    const std::string r = k % 3 == 1 ? nth(8, k) : "10.7.0." + std::to_string(k + 2);
    if (k % 3 != 1) want_range.insert(r);
    EXPECT_EQ(0, queue("nl_range", r));
    EXPECT_EQ(0, queue("nl_full", nth(3, k)));
    EXPECT_EQ(0, queue("nl_b2", nth(4, k)));
  }
  turn();
  const std::string log = testing::internal::GetCapturedStderr();
  std::set<std::string> want1 = {"10.7.0.1"}, want2 = {"10.7.0.1"};
  for (int k = 0; k < 60; ++k) {
    want1.insert(nth(1, k));
    want2.insert(nth(4, k));
  }
  EXPECT_EQ(want1, members("nl_b1"));
  EXPECT_EQ(want2, members("nl_b2"));
  EXPECT_EQ(want_range, members("nl_range"));
  EXPECT_EQ(4u, members("nl_full").size());
  EXPECT_EQ(0, count_of(log, "ipset add to [nl_b1]")) << log;
  EXPECT_EQ(0, count_of(log, "ipset add to [nl_b2]")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [nl_missing] refused: ")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [nl_range] refused: ")) << log;
  EXPECT_EQ(1, count_of(log, "ipset add to [nl_full] refused: ")) << log;
  EXPECT_EQ(3, count_of(log, "[ERR]")) << log;
  // The kernel's reasons, without the batch's line numbers.
  EXPECT_EQ(0, count_of(log, "Error in line")) << log;
  EXPECT_NE(std::string::npos, log.find("out of the range")) << log;
  EXPECT_NE(std::string::npos, log.find("full")) << log;
}

// A set whose type was learnt is destroyed and made again, as the same type
// or another one, between two loop turns: adds go on landing wherever the
// new set can take a plain address, and are refused (once per reason, in
// the parser's words) where it cannot.
TEST_F(IpsetNative, ASetMadeAgainIsHandled) {
  with_loop();
  struct step {
    const char* create;  // null: the set is gone
    bool lands;
    const char* reason;  // part of the refusal, when refused
  };
  const step steps[] = {
      {"hash:ip", true, nullptr},
      {nullptr, false, "does not exist"},
      {"hash:ip", true, nullptr},
      {"hash:ip,port", false, "Second element is missing"},
      {"hash:net", true, nullptr},
      {"hash:ip family inet6", false, "IPv6"},
      {"bitmap:ip range 10.5.0.0/16", true, nullptr},
      {"hash:ip", true, nullptr},
  };
  int base = 0;
  for (const step& st : steps) {
    const std::string what = st.create ? st.create : "(none)";
    run("ipset destroy nl_again 2>/dev/null || true");
    if (st.create) run(std::string("ipset create nl_again ") + st.create);
    testing::internal::CaptureStderr();
    std::set<std::string> want;
    for (int k = 0; k < 20; ++k) {
      const std::string a = "10.5." + std::to_string(base) + "." + std::to_string(k + 1);
      want.insert(a);
      EXPECT_EQ(0, queue("nl_again", a)) << what;
    }
    // A good set's adds in the same turn are not held up.
    EXPECT_EQ(0, queue("nl_steady", "10.6.0." + std::to_string(base + 1))) << what;
    if (base == 0) run("ipset create nl_steady hash:ip");
    turn();
    const std::string log = testing::internal::GetCapturedStderr();
    ++base;
    EXPECT_TRUE(member("nl_steady", ("10.6.0." + std::to_string(base)).c_str())) << what;
    if (st.lands) {
      std::set<std::string> got;
      for (const std::string& a : members("nl_again")) got.insert(a.substr(0, a.find('/')));
      EXPECT_EQ(want, got) << what;
      EXPECT_EQ(0, count_of(log, "[ERR]")) << what << log;
    } else {
      EXPECT_EQ(1, count_of(log, "ipset add to [nl_again] refused: ")) << what << log;
      EXPECT_EQ(1, count_of(log, "[ERR]")) << what << log;
      EXPECT_NE(std::string::npos, log.find(st.reason)) << what << log;
    }
  }
}

// The queued adds go out at the loop's next turn without any further add,
// and those still queued when the handle is freed go out then.
TEST_F(IpsetNative, QueuedAddsGoOutAtTheNextTurnAndAtTheEnd) {
  with_loop();
  run("ipset create nl_t hash:ip");
  EXPECT_EQ(0, queue("nl_t", "192.0.2.1"));
  EXPECT_EQ(0, queue("nl_t", "192.0.2.2"));
  turn();
  EXPECT_EQ((std::set<std::string>{"192.0.2.1", "192.0.2.2"}), members("nl_t"));
  EXPECT_EQ(0, queue("nl_t", "192.0.2.3"));
  ipset_native_free(batched);
  batched = nullptr;
  EXPECT_TRUE(member("nl_t", "192.0.2.3"));
  // Nothing of the freed handle is left on the loop.
  EXPECT_EQ(0, ev_run(l, EVRUN_NOWAIT));
}

}  // namespace
