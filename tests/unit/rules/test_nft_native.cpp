// In-process nftables set adds against real kernel sets, made and read back
// with the nft tool. Each test runs in a process of its own, which moves
// into a network namespace of its own first: the tables it makes are
// private to it and vanish with it.
#include "rules/nft_native.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ev.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/configs.h"
#include "querylog/dblog.h"
#include "rules/blacklist.h"
#include "rules/exclude.h"
#include "rules/pattern.h"
#include "rules/runner.h"
#include "rules_util.h"
#include "test_util.h"

namespace {

using test_util::count_of;

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  return out;
}

// The set's elements as the nft tool lists them: addresses, or ranges
// "a-b"; the timeout and expiry words left out.
std::set<std::string> members(const std::string& set) {
  std::set<std::string> out;
  const std::string text = output_of("nft list set " + set + " 2>/dev/null");
  const size_t at = text.find("elements = {");
  if (at == std::string::npos) return out;
  const size_t end = text.find('}', at);
  std::string token;
  for (size_t k = at + 12; k <= end; ++k) {
    const char c = text[k];
    if (c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '}') {
      if (token.find_first_of(".:") != std::string::npos) out.insert(token);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  return out;
}
// The seconds left of the element's expiry, from the tool's JSON; -1
// when the element has none (or is not there).
long expires(const std::string& set, const std::string& addr) {
  const std::string text = output_of("nft -j list set " + set + " 2>/dev/null");
  const size_t at = text.find("\"val\": \"" + addr + "\"");
  if (at == std::string::npos) return -1;
  const size_t end = text.find('}', at);
  const size_t e = text.find("\"expires\": ", at);
  if (e == std::string::npos || e > end) return -1;
  return atol(text.c_str() + e + 11);
}

class NftNative : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, geteuid()) << "needs root: nftables sets in a private network namespace";
    ASSERT_EQ(0, system("command -v nft >/dev/null")) << "needs nft (scripts/deps installs it)";
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "unshare(CLONE_NEWNET): " << strerror(errno);
    config_init(&configs);
    configs.debug = 0x03;
    n = nft_native_alloc();
    ASSERT_NE(nullptr, n);
  }
  void TearDown() override {
    nft_native_free(n);
    nft_native_free(batched);
    if (l) ev_loop_destroy(l);
  }

  // One nft command line, its words in single quotes for the shell.
  static void nft(const std::string& args) {
    const std::string cmd = "nft '" + args + "'";
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
  }
  static std::vector<uint8_t> bytes(int family, const char* text) {
    std::vector<uint8_t> b(family == AF_INET ? 4 : 16);
    EXPECT_EQ(1, inet_pton(family, text, b.data())) << text;
    return b;
  }
  static int family_of(const std::string& a) { return a.find(':') == std::string::npos ? AF_INET : AF_INET6; }

  // Adds at once (no loop).
  int add(const std::string& line, const std::string& addr) {
    const int f = family_of(addr);
    return nft_native_add(n, line.c_str(), f, bytes(f, addr.c_str()).data());
  }
  // A second handle, which batches on a loop of the test's own.
  void with_loop() {
    l = ev_loop_new(EVFLAG_AUTO);
    ASSERT_NE(nullptr, l);
    batched = nft_native_alloc(l);
    ASSERT_NE(nullptr, batched);
  }
  int queue(const std::string& line, const std::string& addr) {
    const int f = family_of(addr);
    return nft_native_add(batched, line.c_str(), f, bytes(f, addr.c_str()).data());
  }
  // One loop turn: the point where queued adds are sent.
  void turn() { ev_run(l, EVRUN_NOWAIT); }

  nft_native* n = nullptr;
  nft_native* batched = nullptr;
  struct ev_loop* l = nullptr;
};

// 10.<base>.<k / 250>.<k % 250 + 1>: distinct addresses for a set.
std::string nth(int base, int k) {
  return "10." + std::to_string(base) + "." + std::to_string(k / 250) + "." +
         std::to_string(k % 250 + 1);
}

TEST(NftForm, LinesOfTheNativeForm) {
  struct row {
    const char* line;
    bool ok;
    const char* text_or_reason;  // the set text, or a part of the reason
  };
  const row rows[] = {
      {"@inet fw blocked4", true, "inet fw blocked4"},
      {"@ip filter web", true, "ip filter web"},
      {"@ip6 t s6", true, "ip6 t s6"},
      {"@bridge b s", true, "bridge b s"},
      {"@netdev n s", true, "netdev n s"},
      {"@arp a s", true, "arp a s"},
      // Blanks and tabs between and around the words are one separator.
      {"@  inet\tfw   web  ", true, "inet fw web"},
      {"@inet fw", false, "three words are needed, not 2"},
      {"@inet fw web extra", false, "three words are needed, not 4"},
      {"@", false, "three words are needed, not 0"},
      {"@INET fw web", false, "unknown family [INET]"},
      {"@ipv4 fw web", false, "unknown family [ipv4]"},
      {"inet fw web", false, "does not begin with '@'"},
  };
  for (const row& r : rows) {
    nft_form f;
    std::string why;
    EXPECT_EQ(r.ok, nft_form_parse(r.line, &f, &why)) << r.line;
    if (r.ok)
      EXPECT_EQ(r.text_or_reason, f.text) << r.line;
    else
      EXPECT_NE(std::string::npos, why.find(r.text_or_reason)) << r.line << ": " << why;
  }
  nft_form f;
  ASSERT_TRUE(nft_form_parse("@inet fw web", &f, nullptr));
  EXPECT_EQ(NFPROTO_INET, f.family);
  EXPECT_EQ("fw", f.table);
  EXPECT_EQ("web", f.set);
  EXPECT_EQ("nft add element inet fw web { 192.0.2.1 }", nft_form_command(f, "192.0.2.1"));
  // The kernel's name limit.
  const std::string long_name(NFT_NATIVE_NAME_MAX + 1, 's');
  EXPECT_TRUE(nft_form_parse(("@ip t " + long_name.substr(1)).c_str(), &f, nullptr));
  std::string why;
  EXPECT_FALSE(nft_form_parse(("@ip t " + long_name).c_str(), &f, &why));
  EXPECT_NE(std::string::npos, why.find("the set name is longer than 255 bytes")) << why;
}

TEST(NftForm, AnIllFormedLineIsReportedWithItsFile) {
  config_init(&configs);
  configs.debug = 0x04;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(nft_form_check("@inet fw web", "cmds/a.default"));
  EXPECT_TRUE(nft_form_check("$set", "cmds/a.default"));
  EXPECT_TRUE(nft_form_check("ipset add s $IP", "cmds/a.default"));
  EXPECT_FALSE(nft_form_check("@inet fw", "patterns/web"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(log, "[WARNING]")) << log;
  EXPECT_NE(std::string::npos,
            log.find("[patterns/web] line [@inet fw] is not the nftables form \"@FAMILY TABLE "
                     "SET\" (three words are needed, not 2): skipped"))
      << log;
}

// Every kind of set an address can go to: ip and inet tables, ipv4_addr
// and ipv6_addr keys, plain, interval and timeout sets, with addresses at
// the ends of the range and side by side, some twice. Once sent one by one,
// once batched on a loop.
TEST_F(NftNative, AddsToSetsOfEveryKind) {
  nft("add table ip t4");
  nft("add table inet t");
  nft("add table ip6 t6");
  struct row {
    const char* line;
    const char* create;  // the set's definition
    std::vector<std::string> addrs;
    std::set<std::string> want;  // as the tool lists them
  };
  const std::vector<row> rows = {
      {"@ip t4 plain", "add set ip t4 plain { type ipv4_addr; }",
       {"203.0.113.7", "198.51.100.1", "203.0.113.7"},
       {"203.0.113.7", "198.51.100.1"}},
      {"@inet t plain", "add set inet t plain { type ipv4_addr; }",
       {"0.0.0.0", "255.255.255.255", "192.0.2.9"},
       {"0.0.0.0", "255.255.255.255", "192.0.2.9"}},
      {"@inet t iv", "add set inet t iv { type ipv4_addr; flags interval; }",
       {"10.0.0.1", "10.0.0.2", "10.0.0.9", "0.0.0.0", "255.255.255.255", "10.0.0.1"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.9", "0.0.0.0", "255.255.255.255"}},
      {"@inet t typed", "add set inet t typed { typeof ip daddr; }", {"192.0.2.1"}, {"192.0.2.1"}},
      {"@inet t tmo", "add set inet t tmo { type ipv4_addr; timeout 1h; }", {"192.0.2.2"},
       {"192.0.2.2"}},
      {"@inet t ivtmo", "add set inet t ivtmo { type ipv4_addr; flags interval; timeout 1h; }",
       {"192.0.2.3", "192.0.2.4"},
       {"192.0.2.3", "192.0.2.4"}},
      {"@ip6 t6 six", "add set ip6 t6 six { type ipv6_addr; }", {"2001:db8::1", "::"},
       {"2001:db8::1", "::"}},
      {"@inet t iv6", "add set inet t iv6 { type ipv6_addr; flags interval; timeout 1h; }",
       {"2001:db8::ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"2001:db8::ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
  };
  for (const row& r : rows) nft(r.create);
  with_loop();
  testing::internal::CaptureStderr();
  for (const row& r : rows) {
    // The first address at once, the rest batched.
    EXPECT_EQ(0, add(r.line, r.addrs[0])) << r.line;
    for (size_t k = 1; k < r.addrs.size(); ++k) EXPECT_EQ(0, queue(r.line, r.addrs[k])) << r.line;
  }
  turn();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, count_of(log, "[ERR]")) << log;
  for (const row& r : rows) {
    const std::string set = std::string(r.line + 1);
    EXPECT_EQ(r.want, members(set)) << r.line;
  }
  // The sets' default timeout is on their elements, the interval sets'
  // elements are single addresses, not ranges.
  const std::pair<const char*, const char*> timed[] = {{"inet t tmo", "192.0.2.2"},
                                                       {"inet t ivtmo", "192.0.2.3"}};
  for (const auto& [set, addr] : timed) {
    const long left = expires(set, addr);
    EXPECT_GT(left, 3000) << set;
    EXPECT_LE(left, 3600) << set;
  }
  EXPECT_GT(expires("inet t iv6", "2001:db8::ffff"), 3000);
  EXPECT_EQ(-1, expires("inet t plain", "192.0.2.9"));
}

// An address answered again gets the whole timeout again, as an ipset add
// renews it, where the kernel updates elements (the nft tool's renewal is
// the probe).
TEST_F(NftNative, AnAddressAddedAgainHasItsTimeoutRenewed) {
  nft("add table inet t");
  nft("add set inet t probe { type ipv4_addr; timeout 1h; }");
  nft("add element inet t probe { 192.0.2.1 timeout 1h expires 10m }");
  nft("add element inet t probe { 192.0.2.1 timeout 1h expires 1h }");
  if (expires("inet t probe", "192.0.2.1") < 3000)
    GTEST_SKIP() << "this kernel does not renew an element's expiry";
  for (const char* create : {"add set inet t s { type ipv4_addr; timeout 1h; }",
                             "add set inet t iv { type ipv4_addr; flags interval; timeout 1h; }"}) {
    nft(create);
    const std::string set = std::string(create).substr(8, std::string(create).find(" {") - 8);
    nft("add element " + set + " { 192.0.2.7 timeout 1h expires 10m }");
    ASSERT_LE(expires(set, "192.0.2.7"), 600) << set;
    EXPECT_EQ(0, add("@" + set, "192.0.2.7")) << set;
    EXPECT_GT(expires(set, "192.0.2.7"), 3000) << set;
  }
}

// The refusals: no such table, no such set, a set of another type (an IPv4
// address for an ipv6_addr set and the other way round, a port set, a
// concatenation), a map, a full set. Each is reported once per set and
// reason however many addresses and turns meet it; the good sets of the
// same batches get every address. An address inside a range an interval
// set holds already is in the set: no refusal.
TEST_F(NftNative, RefusalsAreReportedOncePerSetAndReasonAndCostNoOtherAdd) {
  nft("add table inet t");
  nft("add set inet t good { type ipv4_addr; }");
  nft("add set inet t six { type ipv6_addr; }");
  nft("add set inet t four { type ipv4_addr; }");
  nft("add set inet t port { type inet_service; }");
  nft("add set inet t cat { type ipv4_addr . inet_service; }");
  nft("add map inet t amap { type ipv4_addr : ipv4_addr; }");
  nft("add set inet t full { type ipv4_addr; size 4; }");
  nft("add set inet t ranges { type ipv4_addr; flags interval; }");
  nft("add element inet t ranges { 10.9.0.0/16 }");
  struct row {
    const char* line;
    const char* reason;  // null: every address lands
  };
  const row rows[] = {
      {"@inet nope s", "refused: no such table"},
      {"@inet t nope", "refused: no such set"},
      {"@inet t six", "refused: of another type: ipv6_addr, not ipv4_addr"},
      {"@inet t port", "refused: of another type: inet_service, not ipv4_addr"},
      {"@inet t cat", "refused: of another type: a concatenation, not ipv4_addr"},
      {"@inet t amap", "refused: a map, whose elements need a value"},
      {"@inet t full", "refused: the set is full"},
      {"@inet t ranges", nullptr},
      {"@inet t good", nullptr},
  };
  with_loop();
  testing::internal::CaptureStderr();
  std::set<std::string> want_good;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 40; ++k) {
      const std::string a = "10.9." + std::to_string(round) + "." + std::to_string(k + 1);
      for (const row& r : rows) EXPECT_EQ(0, queue(r.line, a)) << r.line;
      want_good.insert(a);
    }
    // An IPv6 address never goes to an ipv4_addr set.
    EXPECT_EQ(0, queue("@inet t four", "2001:db8::1"));
    // Without a loop the refusal is the result.
    EXPECT_EQ(-1, add("@inet t six", "192.0.2.1"));
    EXPECT_EQ(0, add("@inet t good", "192.0.2.1"));
    turn();
  }
  want_good.insert("192.0.2.1");
  const std::string log = testing::internal::GetCapturedStderr();
  for (const row& r : rows) {
    const std::string head = std::string("nftables add to [") + (r.line + 1) + "] refused: ";
    if (!r.reason) {
      EXPECT_EQ(0, count_of(log, head)) << log;
      continue;
    }
    // Once for the batched handle, once for the one without a loop.
    const int handles = std::string(r.line) == "@inet t six" ? 2 : 1;
    EXPECT_EQ(handles, count_of(log, head)) << r.line << "\n" << log;
    EXPECT_EQ(handles, count_of(log, std::string("[") + (r.line + 1) + "] " + r.reason + " (reported once for this set and reason)"))
        << r.line << "\n" << log;
  }
  EXPECT_EQ(1, count_of(log, "[inet t four] refused: of another type: ipv4_addr, not ipv6_addr"))
      << log;
  EXPECT_EQ(9, count_of(log, "[ERR]")) << log;
  EXPECT_EQ(want_good, members("inet t good"));
  EXPECT_TRUE(members("inet t six").empty());
  EXPECT_TRUE(members("inet t four").empty());
  EXPECT_EQ(4u, members("inet t full").size());
  EXPECT_EQ(std::set<std::string>{"10.9.0.0/16"}, members("inet t ranges"));
  const nft_native_counters c = nft_native_get_counters(batched);
  EXPECT_EQ(3u * 40 * 2 + 4, c.added);
}

// A table or a set deleted and made again, as the same type or another
// one, between two turns: adds go on landing wherever the new set takes the
// address, and are refused once per reason where it cannot, while a steady
// set's adds of the same turns are never held up.
TEST_F(NftNative, ATableOrSetMadeAgainGoesOnWorking) {
  nft("add table ip steady");
  nft("add set ip steady s { type ipv4_addr; }");
  with_loop();
  struct step {
    const char* make;    // nft commands after the table is deleted; null: none
    const char* reason;  // null: the adds land
  };
  const step steps[] = {
      {"add table inet t; add set inet t again { type ipv4_addr; }", nullptr},
      {nullptr, "no such table"},
      {"add table inet t", "no such set"},
      {"add table inet t; add set inet t again { type ipv4_addr; flags interval; }", nullptr},
      {"add table inet t; add set inet t again { type ipv6_addr; }", "of another type"},
      {"add table inet t; add set inet t again { type ipv4_addr; timeout 1h; }", nullptr},
      {"add table inet t; add set inet t again { type ipv4_addr; }", nullptr},
  };
  int base = 0;
  for (const step& st : steps) {
    const std::string what = st.make ? st.make : "(none)";
    (void)system("nft delete table inet t 2>/dev/null");
    if (st.make) nft(st.make);
    testing::internal::CaptureStderr();
    std::set<std::string> want;
    for (int k = 0; k < 20; ++k) {
      const std::string a = "10.5." + std::to_string(base) + "." + std::to_string(k + 1);
      want.insert(a);
      EXPECT_EQ(0, queue("@inet t again", a)) << what;
    }
    const std::string steady = "10.6.0." + std::to_string(base + 1);
    EXPECT_EQ(0, queue("@ip steady s", steady)) << what;
    turn();
    const std::string log = testing::internal::GetCapturedStderr();
    ++base;
    EXPECT_EQ(1u, members("ip steady s").count(steady)) << what;
    if (!st.reason) {
      EXPECT_EQ(want, members("inet t again")) << what;
      EXPECT_EQ(0, count_of(log, "[ERR]")) << what << log;
    } else {
      EXPECT_EQ(1, count_of(log, "[ERR]")) << what << log;
      EXPECT_EQ(1, count_of(log, std::string("nftables add to [inet t again] refused: ") + st.reason))
          << what << log;
    }
  }
}

// Adds to several sets, interleaved, more of them than one message and one
// batch take: every address lands after one loop turn, in batches of the
// bounded size, and the netlink socket is not handed to the commands the
// daemon starts.
TEST_F(NftNative, ManyAddsToSeveralSetsAllLandInBoundedBatches) {
  nft("add table inet t");
  const char* sets[] = {"@inet t a", "@inet t b", "@inet t iv"};
  nft("add set inet t a { type ipv4_addr; }");
  nft("add set inet t b { type ipv4_addr; timeout 1h; }");
  nft("add set inet t iv { type ipv4_addr; flags interval; }");
  constexpr int per_set = 1500;
  with_loop();
  testing::internal::CaptureStderr();
  for (int k = 0; k < per_set; ++k)
    for (int s = 0; s < 3; ++s) EXPECT_EQ(0, queue(sets[s], nth(s, k)));
  turn();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, count_of(log, "[ERR]")) << log;
  for (int s = 0; s < 3; ++s) {
    std::set<std::string> want;
    for (int k = 0; k < per_set; ++k) want.insert(nth(s, k));
    EXPECT_EQ(want, members(sets[s] + 1)) << sets[s];
  }
  const nft_native_counters c = nft_native_get_counters(batched);
  EXPECT_EQ(3u * per_set, c.added);
  EXPECT_EQ(0u, c.refused);
  EXPECT_EQ(3u, c.learnt);
  // Each set sends on its own as soon as it has a message's worth (5 times
  // 256 of 1500), the rest of all three goes in one batch at the turn.
  EXPECT_EQ(3u * (per_set / NFT_NATIVE_SET_BATCH) + 1, c.batches);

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

// The queued adds go out at the loop's next turn without any further add,
// those still queued when the handle is freed go out then, and an
// ill-formed line is refused at once and sends nothing.
TEST_F(NftNative, QueuedAddsGoOutAtTheNextTurnAndAtTheEnd) {
  nft("add table inet t");
  nft("add set inet t s { type ipv4_addr; }");
  with_loop();
  EXPECT_EQ(0, queue("@inet t s", "192.0.2.1"));
  EXPECT_EQ(0, queue("@inet t s", "192.0.2.2"));
  EXPECT_EQ(-1, queue("@inet t", "192.0.2.3"));
  EXPECT_EQ(nullptr, nft_native_set_text(batched, "@inet t"));
  EXPECT_STREQ("inet t s", nft_native_set_text(batched, "@inet  t\ts"));
  turn();
  EXPECT_EQ((std::set<std::string>{"192.0.2.1", "192.0.2.2"}), members("inet t s"));
  EXPECT_EQ(0, queue("@inet t s", "192.0.2.3"));
  nft_native_free(batched);
  batched = nullptr;
  EXPECT_EQ((std::set<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}), members("inet t s"));
  // Nothing of the freed handle is left on the loop.
  EXPECT_EQ(0, ev_run(l, EVRUN_NOWAIT));
}

// The native forms in the rules, from the files the loaders read to the
// kernel's sets, through answers as the capture hands them to the parser:
// a group's "@..." first line and a blacklist's "@..." lines add natively
// and queue the ipset record (the set column naming the set), a "$set"
// line adds through libipset unless --ipset_tool, an ill-formed "@..."
// line is reported at load and then does nothing, and none of them starts
// a shell.
class NftRules : public rules_test::RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    ASSERT_EQ(0, geteuid()) << "needs root: kernel sets in a private network namespace";
    ASSERT_EQ(0, system("command -v nft >/dev/null")) << "needs nft (scripts/deps installs it)";
    ASSERT_EQ(0, access(NAMELENS_IPSET_TOOL, X_OK))
        << "NAMELENS_IPSET_TOOL=" NAMELENS_IPSET_TOOL " is not executable";
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
    pthread_mutex_lock(&lock);
    db_queue = g_queue_new();
    pthread_mutex_unlock(&lock);
    for (const char* d : {"patterns", "lists", "cmds"}) ASSERT_EQ(0, mkdir(path(d).c_str(), 0755));
    configs.pattern_dir = g_strdup(path("patterns").c_str());
    configs.default_pattern_dir = g_strdup(path("lists").c_str());
    configs.default_ipset_dir = g_strdup(path("cmds").c_str());
  }
  void TearDown() override {
    runner_set_dry_run(nullptr);
    RulesTest::TearDown();
    pthread_mutex_lock(&lock);
    g_queue_free_full(db_queue, log_data_free);
    db_queue = nullptr;
    pthread_mutex_unlock(&lock);
  }
  static void sh(const std::string& cmd) { ASSERT_EQ(0, system(cmd.c_str())) << cmd; }
  // The queued ipset records as "client name set".
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    for (GList* e = db_queue->head; e; e = e->next) {
      const auto* r = static_cast<const log_data_ipset*>(e->data);
      char buf[16];
      out.push_back(std::string(ip_format(r->src_ip, buf)) + " " + r->query + " " + r->ipset);
    }
    return out;
  }
  // The rules: a group, and a blacklist list with its command lines.
  void rules(const std::string& group_line, const std::vector<std::string>& list_lines) {
    rules_test::write_file(path("patterns/g"), group_line + "\ngroup.test\n");
    rules_test::write_file(path("lists/bl"), "blk.test\n");
    std::string cmds;
    for (const auto& c : list_lines) cmds += c + "\n";
    rules_test::write_file(path("cmds/bl.default"), cmds);
  }
  std::vector<std::string> load() {
    testing::internal::CaptureStderr();
    load_pattern_file();
    load_blacklist();
    return rules_test::messages(testing::internal::GetCapturedStderr());
  }
  static void answer(const char* name, const std::vector<std::string>& addrs) {
    rules_test::parse_frame(rules_test::answer_frame(rules_test::labels_of(name), addrs, "10.0.0.9"));
  }
  // Loop turns until nothing is left to send (the adds go before it waits).
  static void turns() {
    for (int k = 0; k < 3; ++k) ev_run(loop, EVRUN_NOWAIT);
  }
  static std::set<std::string> ipset_members(const std::string& set) {
    std::set<std::string> out;
    const std::string text = output_of(std::string(NAMELENS_IPSET_TOOL) + " list " + set);
    const size_t at = text.find("Members:\n");
    if (at == std::string::npos) return out;
    std::string line;
    for (size_t k = at + 9; k < text.size(); ++k) {
      if (text[k] != '\n') {
        line.push_back(text[k]);
        continue;
      }
      if (!line.empty()) out.insert(line);
      line.clear();
    }
    return out;
  }
};

TEST_F(NftRules, NativeFormsAddWithoutAShell) {
  sh("nft 'add table inet t'");
  sh("nft 'add set inet t g { type ipv4_addr; }'");
  sh("nft 'add set inet t b { type ipv4_addr; flags interval; }'");
  sh(std::string(NAMELENS_IPSET_TOOL) + " create nl_b hash:ip");
  // Three words, a family nft knows: anything else is skipped with one
  // WARNING at load (and again at a reload, which reads the file again).
  rules("@inet t g", {"@inet t b", "$nl_b", "@inet t", "@inet6 t b"});
  configs.debug = 0x07;
  const auto loaded = load();
  int warnings = 0;
  for (const auto& m : loaded) warnings += m.find("is not the nftables form") != std::string::npos;
  EXPECT_EQ(2, warnings);
  EXPECT_EQ(1, rules_test::count_msg(
                   loaded, "[bl.default] line [@inet t] is not the nftables form \"@FAMILY TABLE "
                           "SET\" (three words are needed, not 2): skipped"));
  EXPECT_EQ(1, rules_test::count_msg(
                   loaded, "[bl.default] line [@inet6 t b] is not the nftables form \"@FAMILY "
                           "TABLE SET\" (unknown family [inet6]; one of ip, ip6, inet, arp, bridge, "
                           "netdev): skipped"));
  testing::internal::CaptureStderr();
  answer("group.test", {"192.0.2.1", "192.0.2.2"});
  answer("www.blk.test", {"198.51.100.7"});
  turns();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  configs.debug = 0x03;
  EXPECT_EQ((std::set<std::string>{"192.0.2.1", "192.0.2.2"}), members("inet t g"));
  EXPECT_EQ((std::set<std::string>{"198.51.100.7"}), members("inet t b"));
  EXPECT_EQ((std::set<std::string>{"198.51.100.7"}), ipset_members("nl_b"));
  // No child, no ERR, and the records of both forms.
  for (const auto& m : msgs) {
    EXPECT_EQ(std::string::npos, m.find("new child")) << m;
    EXPECT_EQ(std::string::npos, m.find("command = [")) << m;
  }
  EXPECT_EQ((std::vector<std::string>{"10.0.0.9 group.test inet t g", "10.0.0.9 group.test inet t g",
                                      "10.0.0.9 www.blk.test inet t b",
                                      "10.0.0.9 www.blk.test nl_b"}),
            records());
}

TEST_F(NftRules, TheIpsetToolSettingKeepsTheShellPath) {
  // (A command file of 10 bytes or fewer is not loaded.)
  sh(std::string(NAMELENS_IPSET_TOOL) + " create nl_tool_set hash:ip");
  rules("@inet t g", {"$nl_tool_set"});
  configs.ipset_tool = TRUE;
  load();
  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  answer("blk.test", {"198.51.100.8"});
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  configs.debug = 0x03;
  EXPECT_EQ(1, rules_test::count_msg(msgs, "command = [" NAMELENS_IPSET_TOOL
                                           " -A nl_tool_set 198.51.100.8]"));
  EXPECT_EQ((std::set<std::string>{"198.51.100.8"}), ipset_members("nl_tool_set"));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.9 blk.test nl_tool_set"}), records());
}

// A dry run prints the native form as the nft command it stands for, and
// counts the record it would queue; an excluded address gives nothing.
std::vector<std::string> dry_commands;
TEST_F(NftRules, ADryRunPrintsTheNftCommand) {
  rules("@ip t g", {"@inet fw web", "@inet fw"});
  rules_test::write_file(path("exclude"), "192.0.2.3\n");
  configs.exclude_list_file = g_strdup(path("exclude").c_str());
  load_exclude_ip();
  load();
  configs.debug = 0x03;
  dry_commands.clear();
  runner_set_dry_run([](const char* command, const char*, const char* name, const void* client,
                        bool record) {
    dry_commands.push_back(std::string(name) + " " + (client ? "client" : "-") + " " +
                           (record ? "record " : "") + command);
  });
  answer("group.test", {"192.0.2.1", "192.0.2.3"});
  answer("blk.test", {"198.51.100.9"});
  turns();
  EXPECT_EQ((std::vector<std::string>{
                "group.test client record nft add element ip t g { 192.0.2.1 }",
                "blk.test client record nft add element inet fw web { 198.51.100.9 }"}),
            dry_commands);
  EXPECT_TRUE(records().empty());
}

}  // namespace
