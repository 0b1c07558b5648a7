// The domain and answer cache on a real default loop: creation and its ttl
// floor, the expiry state machine driven through the timer callbacks (and
// once through the loop itself), the lookup by address pair, the release
// order at shutdown and the capture record.
#include "daemon_state.h"
#include "test_util.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/keyed_hash.h"
#include "core/namelens.h"

namespace {

using test_util::count_of;
using test_util::ip;


std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}


std::string ptr_text(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

class DnsdataTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.set_up(); }

  void TearDown() override {
    domain_countdown_seconds = DOMAIN_COUNTDOWN;
    daemon_.destroy();
  }

  // Releases the context inside the test, where its log lines can be read.
  void release_context() { daemon_.release(); }

  // What the answer parser does for a new address: it joins the domain's
  // own set and the global index, and the asking client is noted.
  static void add_answer(domain* d, const char* addr, const char* client = nullptr) {
    const uint32_t a = ip(addr);
    EXPECT_TRUE(ans_add(d, &a)) << addr;
    if (client) add_client(d, client);
  }

  static void add_client(domain* d, const char* client) {
    const uint32_t c = ip(client);
    EXPECT_GE(query_add(d, &c), 0);
  }

  // What the parser does when an answered address moves to another name.
  static void move_answer(const char* addr, domain* to) {
    const uint32_t a = ip(addr);
    EXPECT_TRUE(ans_move(a, addr4_hash(a), to)) << addr;
  }

  static bool cached(const char* addr) {
    const uint32_t a = ip(addr);
    return ans_find(&a) != nullptr;
  }

  static domain* domain_named(const char* name) { return domain_find(name); }

  // A deadline that has come: the countdown's or the ttl's, set to now.
  static void due_now(domain* d, bool countdown) {
    const double now = ev_now(loop) - 0.001;
    if (countdown)
      d->countdown.at = now;
    else
      d->ttl.at = now;
    domain_deadlines_changed(d);
  }

  // One turn of the loop without waiting: the expiry timer runs when due.
  static void turn() { ev_run(loop, EVRUN_NOWAIT); }

  // Active watchers the loop still holds (ev_run returns that count).
  static int active_watchers() { return ev_run(loop, EVRUN_NOWAIT); }

  test_util::daemon_state daemon_;
};

TEST_F(DnsdataTest, CreationRaisesShortTtlsTo330AndStartsBothDeadlines) {
  struct {
    uint32_t answer_ttl;
    double repeat;
  } const cases[] = {
      {0, 330}, {60, 330}, {329, 330}, {330, 330}, {900, 900},
      // Unsigned: a TTL with the top bit set is long, not negative.
      {0x80000000u, 2147483648.0}, {UINT32_MAX, 4294967295.0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_ttl);
    const std::string name = "ttl" + std::to_string(i++) + ".example";
    domain* d = domain_create(name.c_str(), c.answer_ttl);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ttl.repeat, c.repeat);
    EXPECT_TRUE(domain_ttl_active(d));
    EXPECT_NEAR(domain_ttl_remaining(d), c.repeat, 1.0);
    EXPECT_TRUE(domain_countdown_active(d));
    EXPECT_NEAR(domain_countdown_remaining(d), 30.0, 1.0);
    EXPECT_EQ(d->flags, 0);
    EXPECT_STREQ(d->name, name.c_str());
    EXPECT_NE(d->name, name.c_str());
    EXPECT_EQ(domain_named(name.c_str()), d);
    EXPECT_EQ(d->ans_table.count, 0u);
    EXPECT_EQ(d->query_table.count, 0u);
  }
  EXPECT_EQ(domain_count(), std::size(cases));
  // One loop timer for all of them.
  EXPECT_EQ(active_watchers(), 1);
}

TEST_F(DnsdataTest, CreatingAnExistingNameKeepsTheRecordAndItsDeadlines) {
  domain* d = domain_create("dup.example", 60);
  ASSERT_NE(d, nullptr);
  const double at = d->ttl.at;
  EXPECT_EQ(domain_create("dup.example", 900), d);
  EXPECT_EQ(d->ttl.repeat, 330.0);
  EXPECT_EQ(d->ttl.at, at);
  EXPECT_EQ(domain_count(), 1u);
  // Names are case-sensitive: another spelling is another domain.
  domain* upper = domain_create("DUP.example", 60);
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(upper, d);
  EXPECT_EQ(domain_count(), 2u);
}

TEST_F(DnsdataTest, CountdownForgetsTheDomainWithAllItsAddresses) {
  domain* d = domain_create("gone.example", 60);
  ASSERT_NE(d, nullptr);
  add_answer(d, "93.184.216.34", "10.0.0.7");
  add_answer(d, "93.184.216.35");
  domain* other = domain_create("stays.example", 60);
  ASSERT_NE(other, nullptr);
  add_answer(other, "198.51.100.1");

  configs.debug = 0x08;
  due_now(d, true);
  testing::internal::CaptureStderr();
  turn();
  const uint32_t client = ip("10.0.0.7");
  const uint32_t server = ip("93.184.216.34");
  const char* name = "untouched";
  EXPECT_EQ(domain_query(&client, &server, &name), nullptr);
  const std::string out = testing::internal::GetCapturedStderr();

  EXPECT_EQ(domain_named("gone.example"), nullptr);
  EXPECT_FALSE(cached("93.184.216.34"));
  EXPECT_FALSE(cached("93.184.216.35"));
  EXPECT_EQ(ans_count(), 1u);
  EXPECT_EQ(domain_named("stays.example"), other);
  EXPECT_STREQ(name, "untouched");

  EXPECT_EQ(count_of(out, "\n0 ###########"), 1u) << out;
  EXPECT_EQ(count_of(out, "] removed\n"), 2u) << out;
  EXPECT_EQ(count_of(out, "ans IP => domain: 93.184.216.3"), 2u) << out;
  EXPECT_EQ(count_of(out, "domain->name = gone.example"), 1u) << out;
  // The countdown has run out; only the ttl was left to report.
  EXPECT_EQ(count_of(out, "TTL ramain"), 1u) << out;
  EXPECT_EQ(count_of(out, "countdown ramain"), 0u) << out;
  EXPECT_NE(out.find("search ans:93.184.216.34 failed"), std::string::npos) << out;
  // The released domain's addresses are printed before the domain goes.
  EXPECT_LT(out.rfind("ans IP => domain:"), out.find("domain->name = ")) << out;
  // The other domain keeps the one loop timer.
  EXPECT_EQ(active_watchers(), 1);
}

TEST_F(DnsdataTest, CountdownRemovesTheDomainThroughTheLoop) {
  // The real firing path, without waiting 30 s.
  domain_countdown_seconds = 0.01;
  domain* d = domain_create("short.example", 900);
  ASSERT_NE(d, nullptr);
  add_answer(d, "203.0.113.9", "10.0.0.2");

  for (int i = 0; i < 100 && domain_named("short.example"); ++i) ev_run(loop, EVRUN_ONCE);
  EXPECT_EQ(domain_named("short.example"), nullptr);
  EXPECT_FALSE(cached("203.0.113.9"));
  EXPECT_EQ(active_watchers(), 0);
}

TEST_F(DnsdataTest, TtlRunningOutDuringTheCountdownKeepsTheDomain) {
  domain* d = domain_create("fresh.example", 60);
  ASSERT_NE(d, nullptr);
  add_answer(d, "192.0.2.10", "10.0.0.3");

  due_now(d, false);
  turn();
  ASSERT_EQ(domain_named("fresh.example"), d);
  EXPECT_TRUE(cached("192.0.2.10"));
  EXPECT_FALSE(domain_ttl_active(d));
  EXPECT_TRUE(domain_countdown_active(d));

  due_now(d, true);
  turn();
  EXPECT_EQ(domain_named("fresh.example"), nullptr);
  EXPECT_FALSE(cached("192.0.2.10"));
  EXPECT_EQ(active_watchers(), 0);
}

TEST_F(DnsdataTest, TlsServerOutlivesTheCountdownAndLeavesWithItsTtl) {
  domain_countdown_seconds = 0.01;
  domain* d = domain_create("tls.example", 600);
  ASSERT_NE(d, nullptr);
  add_answer(d, "192.0.2.20", "10.0.0.4");

  domain_mark_ssl(d);
  EXPECT_EQ(d->flags, DOMAIN_SSL);
  EXPECT_FALSE(domain_countdown_active(d));
  EXPECT_TRUE(domain_ttl_active(d));
  EXPECT_NEAR(domain_ttl_remaining(d), 600.0, 1.0);
  // Past the countdown it would have had.
  usleep(20000);
  ev_now_update(loop);
  turn();
  ASSERT_EQ(domain_named("tls.example"), d);

  // The ttl runs out with the countdown stopped: the domain goes.
  due_now(d, false);
  turn();
  EXPECT_EQ(domain_named("tls.example"), nullptr);
  EXPECT_FALSE(cached("192.0.2.20"));
  EXPECT_EQ(active_watchers(), 0);
}

TEST_F(DnsdataTest, AnotherServerHelloRearmsTheTtlToItsFullRepeat) {
  domain* d = domain_create("again.example", 900);
  ASSERT_NE(d, nullptr);
  domain_mark_ssl(d);
  // Stand in for 895 s gone by since the last ServerHello.
  d->ttl.at = ev_now(loop) + 5;
  domain_deadlines_changed(d);
  ASSERT_LT(domain_ttl_remaining(d), 6.0);

  domain_mark_ssl(d);
  EXPECT_NEAR(domain_ttl_remaining(d), 900.0, 1.0);
  EXPECT_FALSE(domain_countdown_active(d));
  EXPECT_EQ(domain_named("again.example"), d);
}

TEST_F(DnsdataTest, ServerHelloAfterAnEarlyTtlArmsItAgain) {
  domain* d = domain_create("late.example", 60);
  ASSERT_NE(d, nullptr);
  due_now(d, false);  // fresh, ttl stopped, countdown still running
  turn();
  ASSERT_FALSE(domain_ttl_active(d));

  domain_mark_ssl(d);
  EXPECT_TRUE(domain_ttl_active(d));
  EXPECT_NEAR(domain_ttl_remaining(d), 330.0, 1.0);
  EXPECT_FALSE(domain_countdown_active(d));
}

// Names leave in the order of their deadlines, whatever the order they came
// in, and each within a few milliseconds of its own.
TEST_F(DnsdataTest, DomainsExpireInTheOrderOfTheirDeadlines) {
  ev_now_update(loop);
  const double base = ev_now(loop);
  // Deadlines 10..80 ms ahead in a scrambled order, some TLS (ttl), some
  // fresh (countdown), two of them equal.
  const struct {
    const char* name;
    double after;
    bool tls;
  } rows[] = {{"e50", 0.050, false}, {"e20", 0.020, true},  {"e80", 0.080, false},
              {"e10", 0.010, false}, {"e40", 0.040, true},  {"e30a", 0.030, false},
              {"e30b", 0.030, true}, {"e70", 0.070, false}, {"e60", 0.060, true}};
  for (const auto& r : rows) {
    domain* d = domain_create(r.name, 300);
    ASSERT_NE(d, nullptr);
    if (r.tls) {
      domain_mark_ssl(d);
      d->ttl.at = base + r.after;
    } else {
      d->countdown.at = base + r.after;
    }
    domain_deadlines_changed(d);
  }
  std::vector<std::pair<std::string, double>> gone;  // name, lateness
  std::set<std::string> left;
  for (const auto& r : rows) left.insert(r.name);
  for (int i = 0; i < 2000 && !left.empty(); ++i) {
    ev_run(loop, EVRUN_ONCE);
    const double now = ev_time();
    for (auto it = left.begin(); it != left.end();) {
      if (domain_named(it->c_str())) {
        ++it;
        continue;
      }
      double after = 0;
      for (const auto& r : rows)
        if (*it == r.name) after = r.after;
      gone.emplace_back(*it, now - (base + after));
      it = left.erase(it);
    }
  }
  ASSERT_TRUE(left.empty());
  ASSERT_EQ(gone.size(), std::size(rows));
  std::vector<std::string> order;
  for (const auto& g : gone) order.push_back(g.first);
  // Equal deadlines leave in either order.
  if (order[2] == "e30b") std::swap(order[2], order[3]);
  EXPECT_EQ(order, (std::vector<std::string>{"e10", "e20", "e30a", "e30b", "e40", "e50", "e60",
                                             "e70", "e80"}));
  for (const auto& g : gone) {
    EXPECT_GE(g.second, 0.0) << g.first << " left before its deadline";
    EXPECT_LT(g.second, 0.05) << g.first;
  }
  EXPECT_EQ(active_watchers(), 0);
}

TEST_F(DnsdataTest, ClearDomainRemovesOnlyItsOwnAddresses) {
  domain* old_domain = domain_create("old.example", 60);
  domain* new_domain = domain_create("new.example", 60);
  ASSERT_NE(old_domain, nullptr);
  ASSERT_NE(new_domain, nullptr);
  add_answer(old_domain, "198.51.100.1", "10.0.0.1");
  add_answer(old_domain, "198.51.100.2");
  move_answer("198.51.100.2", new_domain);
  EXPECT_EQ(old_domain->ans_table.count, 1u);
  EXPECT_EQ(new_domain->ans_table.count, 1u);
  domain* empty = domain_create("empty.example", 60);
  ASSERT_NE(empty, nullptr);

  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  clear_domain(old_domain);
  clear_domain(empty);  // no address of its own: only the domain leaves
  const std::string out = testing::internal::GetCapturedStderr();

  EXPECT_EQ(count_of(out, "] removed\n"), 1u) << out;
  EXPECT_FALSE(cached("198.51.100.1"));
  EXPECT_TRUE(cached("198.51.100.2"));
  EXPECT_EQ(domain_named("old.example"), nullptr);
  EXPECT_EQ(domain_named("empty.example"), nullptr);
  EXPECT_EQ(domain_count(), 1u);

  const uint32_t client = ip("10.0.0.1");
  const uint32_t server = ip("198.51.100.2");
  const char* name = nullptr;
  EXPECT_EQ(domain_query(&client, &server, &name), new_domain);
  EXPECT_STREQ(name, "new.example");
  EXPECT_EQ(active_watchers(), 1);
}

TEST_F(DnsdataTest, QueryAnswersWithTheNameTheClientAsked) {
  domain* d = domain_create("www.example.com", 300);
  ASSERT_NE(d, nullptr);
  // A client's entry always stands for its domain's own name: the parser
  // makes entries only under the domain of the name asked.
  add_answer(d, "93.184.216.34", "10.0.0.5");

  // The addresses come at odd offsets of a request or a frame.
  alignas(4) uint8_t request[9] = {};
  const uint32_t known = ip("10.0.0.5");
  const uint32_t unknown = ip("10.0.0.6");
  const uint32_t server = ip("93.184.216.34");
  const uint32_t stranger = ip("203.0.113.77");
  EXPECT_TRUE(query_has(d, &known));
  EXPECT_FALSE(query_has(d, &unknown));

  struct {
    const char* what;
    uint32_t src, dst;
    bool with_out;
    domain* result;
    const char* name;  // expected in name_out
  } const cases[] = {
      {"recorded client", known, server, true, d, "www.example.com"},
      {"unknown client", unknown, server, true, d, "www.example.com"},
      {"no name_out", known, server, false, d, nullptr},
      {"unknown address", known, stranger, true, nullptr, "sentinel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memcpy(request + 1, &c.src, 4);
    memcpy(request + 5, &c.dst, 4);
    const char* name = "sentinel";
    EXPECT_EQ(domain_query(request + 1, request + 5, c.with_out ? &name : nullptr), c.result);
    if (c.with_out) {
      EXPECT_STREQ(name, c.name);
    }
  }

  // Each address of the found line is its own: the second one does not
  // overwrite the first in the shared buffer.
  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  EXPECT_EQ(domain_query(&known, &server, nullptr), d);
  EXPECT_EQ(domain_query(&known, &stranger, nullptr), nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_NE(lines[0].find("[INFO]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("] query srcIP = 10.0.0.5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] query dstIP = 93.184.216.34"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[INFO]"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("] [10.0.0.5]found ans:93.184.216.34, answer domain = www.example.com"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[5].find("[NOTICE]"), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("] search ans:203.0.113.77 failed"), std::string::npos) << lines[5];
}

TEST_F(DnsdataTest, ShutdownReleasesEveryAddressBeforeAnyDomain) {
  domain* plain = domain_create("plain.example", 60);
  domain* tls = domain_create("secure.example", 900);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(tls, nullptr);
  add_answer(plain, "192.0.2.1", "10.0.0.1");
  add_answer(plain, "192.0.2.2", "10.0.0.2");
  add_answer(tls, "192.0.2.3", "10.0.0.1");
  domain_mark_ssl(tls);

  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  release_context();
  const std::string out = testing::internal::GetCapturedStderr();
  const auto lines = lines_of(out);

  std::vector<size_t> ans_lines, name_lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("] ans IP => domain: ") != std::string::npos) ans_lines.push_back(i);
    if (lines[i].find("] domain->name = ") != std::string::npos) name_lines.push_back(i);
  }
  ASSERT_EQ(ans_lines.size(), 3u) << out;
  ASSERT_EQ(name_lines.size(), 2u) << out;
  EXPECT_LT(ans_lines.back(), name_lines.front()) << out;
  EXPECT_NE(out.find("ans IP => domain: 192.0.2.1 => plain.example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ans IP => domain: 192.0.2.2 => plain.example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ans IP => domain: 192.0.2.3 => secure.example(SSL)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ans_table size = 3"), std::string::npos) << out;
  EXPECT_NE(out.find("domain_table size = 2"), std::string::npos) << out;
  // Both deadlines of the plain domain and the ttl alone of the TLS one.
  EXPECT_EQ(count_of(out, "] TTL ramain "), 2u) << out;
  EXPECT_EQ(count_of(out, "] countdown ramain "), 1u) << out;

  // Per domain: remaining times, then its name, then its release.
  for (size_t idx : name_lines) {
    ASSERT_GE(idx, 1u);
    ASSERT_LT(idx + 1, lines.size());
    EXPECT_NE(lines[idx - 1].find("ramain "), std::string::npos) << lines[idx - 1];
    EXPECT_NE(lines[idx + 1].find("] ---0x"), std::string::npos) << lines[idx + 1];
  }
  EXPECT_EQ(namelens.ans_table, nullptr);
  EXPECT_EQ(namelens.domain_table, nullptr);
  EXPECT_EQ(active_watchers(), 0);
}

TEST_F(DnsdataTest, FreshCaptureRecordIsOnlyLoggedAndFreed) {
  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  devsniff* s = devsniff_alloc();
  ASSERT_NE(s, nullptr);
  const std::string p = ptr_text(s);
  EXPECT_EQ(s->name, nullptr);
  EXPECT_EQ(s->handle, nullptr);
  EXPECT_EQ(s->io.fd, -1);
  EXPECT_FALSE(ev_is_active(&s->io));
  devsniff_free(s);
  const std::string out = testing::internal::GetCapturedStderr();
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("[DEBUG]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("] +++" + p), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] ---" + p), std::string::npos) << lines[1];
}

TEST_F(DnsdataTest, CaptureRecordReleasesWatcherHandleAndName) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  devsniff* s = devsniff_alloc();
  ASSERT_NE(s, nullptr);
  s->name = g_strdup("eth9");
  s->handle = pcap_open_dead(DLT_EN10MB, 8192);
  ASSERT_NE(s->handle, nullptr);
  ev_io_init(&s->io, [](struct ev_loop*, ev_io*, int) {}, fds[0], EV_READ);
  ev_io_start(loop, &s->io);
  ASSERT_EQ(active_watchers(), 1);

  devsniff_free(s);
  // The loop no longer holds the released watcher.
  EXPECT_EQ(active_watchers(), 0);
  close(fds[0]);
  close(fds[1]);
}

// ---- Keyed hashes of the tables

// Names that all share one g_str_hash value. g_str_hash is djb2 (h = h * 33
// + c from 5381, 32 bits), and the blocks "Az" and "BY" add the same to it
// ('A' * 33 + 'z' == 'B' * 33 + 'Y'), so labels of 15 such blocks do too.
std::vector<std::string> djb2_colliding_names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    std::string s;
    for (int b = 0; b < 15; ++b) s += (i >> b) & 1 ? "BY" : "Az";
    v.push_back(s + ".flood.test");
  }
  return v;
}

const char* const HASHED_NAMES[] = {"example.com", "www.example.com", "a", "", "AzAzBY.test"};
const char* const HASHED_ADDRS[] = {"0.0.0.0", "10.0.0.1", "10.0.0.2", "203.0.113.7"};

// The hashes of HASHED_NAMES and HASHED_ADDRS (as addresses and as values
// in the pointer) under this process's key, as one line of text.
std::string hashes_here() {
  std::ostringstream out;
  for (const char* n : HASHED_NAMES) out << keyed_str_hash(n) << ' ';
  for (const char* a : HASHED_ADDRS) {
    const uint32_t v = ip(a);
    out << keyed_addr_hash(&v) << ' ' << keyed_direct_hash(GUINT_TO_POINTER(v)) << ' ';
  }
  return out.str();
}

// Runs the test `name` in a new process of this binary with
// NL_KEYED_HASH_CHILD set, and returns what that process printed after
// "HASHES: " on one line. The key is drawn anew in that process.
std::string line_of_new_process(const char* name) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char self[] = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + name;
  char* argv[] = {self, filter.data(), nullptr};
  std::vector<std::string> env_text = {"NL_KEYED_HASH_CHILD=1"};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) text.append(buf, static_cast<size_t>(got));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(out[0]);
  const size_t at = text.find("HASHES: ");
  if (at == std::string::npos) return "no line from the child: " + text;
  return text.substr(at + 8, text.find('\n', at) - at - 8);
}

TEST(KeyedHash, EachProcessDrawsItsOwnKey) {
  if (getenv("NL_KEYED_HASH_CHILD")) {
    ASSERT_TRUE(keyed_hash_init());
    printf("HASHES: %s\n", hashes_here().c_str());
    return;
  }
  const std::string first = line_of_new_process("KeyedHash.EachProcessDrawsItsOwnKey");
  const std::string second = line_of_new_process("KeyedHash.EachProcessDrawsItsOwnKey");
  ASSERT_EQ(std::count(first.begin(), first.end(), ' '), 13) << first;
  ASSERT_EQ(std::count(second.begin(), second.end(), ' '), 13) << second;
  // Two keys: no value in common (each pair is equal with odds of 2^-32).
  std::istringstream a(first), b(second);
  for (int i = 0; i < 13; ++i) {
    guint x = 0, y = 0;
    a >> x;
    b >> y;
    EXPECT_NE(x, y) << "value " << i << " of\n" << first << "\n" << second;
  }

  // Within a process the key stays: a second init changes nothing, and a
  // text hashes by its contents, not its place.
  ASSERT_TRUE(keyed_hash_init());
  const std::string here = hashes_here();
  ASSERT_TRUE(keyed_hash_init());
  EXPECT_EQ(hashes_here(), here);
  const std::string copy = "www.example.com";
  EXPECT_EQ(keyed_str_hash(copy.c_str()), keyed_str_hash("www.example.com"));
  EXPECT_NE(keyed_str_hash("www.example.com"), keyed_str_hash("www.example.con"));
}

TEST(KeyedHash, NamesOfOneGStrHashSpreadOut) {
  ASSERT_TRUE(keyed_hash_init());
  const auto names = djb2_colliding_names(20000);
  std::set<guint> djb2, ours;
  for (const auto& n : names) {
    djb2.insert(g_str_hash(n.c_str()));
    ours.insert(keyed_str_hash(n.c_str()));
  }
  ASSERT_EQ(djb2.size(), 1u) << "the names were meant to collide under g_str_hash";
  // 20,000 random 32-bit values repeat one with odds of about 5 %.
  EXPECT_GE(ours.size(), names.size() - 2);
}

TEST_F(DnsdataTest, EachProcessLaysOutTheTablesItsOwnWay) {
  // The same keys entered in the same order: a table's walk follows its
  // buckets, so two processes walk alike exactly when their hashes are the
  // same. With a public hash anyone can compute where a key lands; keyed,
  // the layout differs from process to process. 64 keys per table: a walk
  // in the same order by chance is out of the question.
  if (getenv("NL_KEYED_HASH_CHILD")) {
    domain* last = nullptr;
    static char commands[64][48];
    for (int i = 0; i < 64; ++i) {
      const std::string name = "n" + std::to_string(i) + ".test";
      last = domain_create(name.c_str(), 300);
      ASSERT_NE(last, nullptr);
      const std::string addr = "203.0.113." + std::to_string(i);
      add_answer(last, addr.c_str());
      // No blanks: the walks are printed blank-separated.
      snprintf(commands[i], sizeof commands[i], "ipset-add-s-198.51.100.%d", i);
      g_hash_table_insert(namelens.child_table, commands[i], nullptr);
    }
    domain* own = domain_create("own.test", 300);
    ASSERT_NE(own, nullptr);
    for (int i = 0; i < 64; ++i) {
      const std::string addr = "192.0.2." + std::to_string(i);
      add_answer(own, addr.c_str(), ("10.0.0." + std::to_string(i)).c_str());
    }
    std::string walk;
    addr_index_each(ans_table_index(), [&](const addr_slot<addr4>& s) {
      walk += std::to_string(s.addr) + ",";
    });
    walk += " ";
    key_set_each(own->ans_table, [&](addr4 a) { walk += std::to_string(a) + ","; });
    walk += " ";
    key_set_each(own->query_table, [&](addr4 a) { walk += std::to_string(a) + ","; });
    walk += " ";
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, namelens.child_table);
    while (g_hash_table_iter_next(&it, &k, &v)) walk += std::string(static_cast<const char*>(k)) + ",";
    walk += " ";
    g_hash_table_steal_all(namelens.child_table);  // the values are no child sets
    printf("HASHES: %s\n", walk.c_str());
    return;
  }
  const struct {
    const char* table;
    long keys;
  } tables[] = {{"ans_table", 128},
                {"a domain's ans_table", 64},
                {"a domain's query_table", 64},
                {"child_table", 64}};
  const char* const self = "DnsdataTest.EachProcessLaysOutTheTablesItsOwnWay";
  const std::string first = line_of_new_process(self);
  const std::string second = line_of_new_process(self);
  std::istringstream a(first), b(second);
  for (const auto& [table, keys] : tables) {
    std::string x, y;
    a >> x;
    b >> y;
    ASSERT_EQ(std::count(x.begin(), x.end(), ','), keys) << table << ": " << first;
    ASSERT_EQ(std::count(y.begin(), y.end(), ','), keys) << table << ": " << second;
    EXPECT_NE(x, y) << table << " is laid out alike in two processes";
  }
}

TEST_F(DnsdataTest, TablesFindEqualKeysUnderTheKeyedHash) {
  // Every colliding name becomes its own domain, found again through a copy
  // of the name (equal text, another place); a case variant is another name.
  const auto names = djb2_colliding_names(20000);
  for (const auto& n : names) ASSERT_NE(domain_create(n.c_str(), 300), nullptr) << n;
  ASSERT_EQ(domain_count(), names.size());
  for (const auto& n : names) {
    const std::string copy = n;
    domain* d = domain_find(copy.c_str());
    ASSERT_NE(d, nullptr) << n;
    EXPECT_EQ(d->name, n);
  }
  EXPECT_EQ(domain_find("azazazazazazazazazazazazazazaz.flood.test"), nullptr);

  // Addresses in the global and the domain's own table, clients in the
  // domain's query_table: found by value.
  domain* d = domain_create("example.test", 300);
  ASSERT_NE(d, nullptr);
  add_answer(d, "203.0.113.1", "10.0.0.1");
  add_answer(d, "203.0.113.2", "10.0.0.2");
  for (const char* addr : {"203.0.113.1", "203.0.113.2"}) {
    const uint32_t key = ip(addr);
    EXPECT_EQ(ans_find(&key), d) << addr;
    EXPECT_TRUE(key_set_contains(d->ans_table, key, addr4_hash(key))) << addr;
  }
  const uint32_t absent = ip("203.0.113.3");
  EXPECT_EQ(ans_find(&absent), nullptr);
  const uint32_t asked = ip("10.0.0.2"), not_asked = ip("10.0.0.3");
  EXPECT_TRUE(query_has(d, &asked));
  EXPECT_FALSE(query_has(d, &not_asked));
  const uint32_t client = ip("10.0.0.2"), server = ip("203.0.113.2");
  const char* name = nullptr;
  EXPECT_EQ(domain_query(&client, &server, &name), d);
  EXPECT_STREQ(name, "example.test");
}

}  // namespace

namespace {

// Walks over the cache that are taken a step at a time while domains come
// and go: every domain that stays is visited once, a released one never
// again, and one made after the walk began never.
TEST_F(DnsdataTest, WalkSurvivesDomainsReleasedAndMadeBetweenSteps) {
  struct row {
    const char* what;
    // Applied after the first step (which visited d4, the newest).
    std::vector<const char*> release;  // names cleared
    bool add_new;                       // a domain made after the walk began
    std::vector<std::string> visited;   // the rest of the walk
  };
  const row rows[] = {
      {"nothing changes", {}, false, {"d3", "d2", "d1", "d0"}},
      {"the domain the walk stands on", {"d3"}, false, {"d2", "d1", "d0"}},
      {"the one it stands on and the next", {"d3", "d2"}, false, {"d1", "d0"}},
      {"the oldest", {"d0"}, false, {"d3", "d2", "d1"}},
      {"the one just visited", {"d4"}, false, {"d3", "d2", "d1", "d0"}},
      {"every one left", {"d3", "d2", "d1", "d0"}, false, {}},
      {"a new domain comes in", {}, true, {"d3", "d2", "d1", "d0"}},
  };
  for (const row& r : rows) {
    for (int i = 0; i < 5; ++i) ASSERT_NE(domain_create(("d" + std::to_string(i)).c_str(), 60), nullptr);
    domain_walk w{};
    domain_walk_begin(&w);
    domain* first = domain_walk_next(&w);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "d4") << r.what;
    for (const char* name : r.release) clear_domain(domain_named(name));
    if (r.add_new) {
      ASSERT_NE(domain_create("late", 60), nullptr);
    }
    std::vector<std::string> seen;
    while (domain* d = domain_walk_next(&w)) seen.push_back(d->name);
    EXPECT_EQ(seen, r.visited) << r.what;
    EXPECT_FALSE(w.active) << r.what;
    EXPECT_EQ(domain_walk_next(&w), nullptr) << r.what;
    // The next row starts from an empty cache.
    while (namelens.newest_domain) clear_domain(namelens.newest_domain);
    EXPECT_EQ(domain_count(), 0u);
  }
  // Two walks at once, one ended early: the other is still moved on.
  for (int i = 0; i < 3; ++i) ASSERT_NE(domain_create(("e" + std::to_string(i)).c_str(), 60), nullptr);
  domain_walk a{}, b{};
  domain_walk_begin(&a);
  domain_walk_begin(&b);
  domain_walk_end(&a);
  clear_domain(domain_named("e2"));
  std::vector<std::string> seen;
  while (domain* d = domain_walk_next(&b)) seen.push_back(d->name);
  EXPECT_EQ(seen, (std::vector<std::string>{"e1", "e0"}));
  EXPECT_EQ(namelens.domain_walks, nullptr);
}

// A pass over a large cache leaves the loop between its slices: a timer
// due all along fires before the pass is done, and every domain is visited
// once, also with domains expiring meanwhile.
TEST_F(DnsdataTest, PassRunsInSlicesBetweenTheLoopsEvents) {
  ev_now_update(loop);
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i)
    ASSERT_NE(domain_create(("n" + std::to_string(i) + ".example").c_str(), 60), nullptr);
  struct state {
    domain_pass pass{};
    std::set<std::string> visited;
    int ticks_during = 0;
    bool done = false;
  };
  static state s;
  s = state{};
  domain_pass_start(
      &s.pass,
      [](domain_pass*, domain* d) {
        // A visit of a few microseconds, as a re-check of a name takes.
        static std::atomic<unsigned> sink{0};
        for (unsigned k = 0; k < 2000; ++k) sink.fetch_add(k, std::memory_order_relaxed);
        EXPECT_TRUE(s.visited.insert(d->name).second) << d->name;
      },
      [](domain_pass*) { s.done = true; });
  ev_timer tick;
  ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {
    if (!s.done) ++s.ticks_during;
  }, 0.0, 0.001);
  ev_timer_start(loop, &tick);
  bool cleared = false;
  while (!s.done) {
    ev_run(loop, EVRUN_ONCE);
    if (!cleared && !s.visited.empty()) {
      // Names the pass has not reached yet go, as an expiry would take them.
      clear_domain(domain_named("n0.example"));
      clear_domain(domain_named("n1.example"));
      cleared = true;
    }
  }
  ev_timer_stop(loop, &tick);
  EXPECT_FALSE(domain_pass_running(&s.pass));
  EXPECT_EQ(s.visited.size(), static_cast<size_t>(N - 2));
  EXPECT_EQ(s.visited.count("n0.example"), 0u);
  EXPECT_GT(s.ticks_during, 1);
}

// A descriptor that became readable during a slice is served in the loop's
// next turn before the next slice, so a lookup waits for one slice at most.
TEST_F(DnsdataTest, ReadableDescriptorIsServedBeforeTheNextSlice) {
  ev_now_update(loop);
  for (int i = 0; i < 2000; ++i)
    ASSERT_NE(domain_create(("o" + std::to_string(i) + ".example").c_str(), 60), nullptr);
  struct state {
    domain_pass pass{};
    std::vector<char> order;  // 's' a slice's first visit, 'r' the read
    bool in_slice = false;
  };
  static state s;
  s = state{};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  domain_pass_start(
      &s.pass,
      [](domain_pass*, domain*) {
        // A visit of a few microseconds: the pass takes many slices.
        static std::atomic<unsigned> sink{0};
        for (unsigned k = 0; k < 2000; ++k) sink.fetch_add(k, std::memory_order_relaxed);
        if (!s.in_slice) s.order.push_back('s');
        s.in_slice = true;
      },
      nullptr);
  ev_io reader;
  ev_io_init(&reader, [](struct ev_loop*, ev_io* w, int) {
    char c;
    ASSERT_EQ(read(w->fd, &c, 1), 1);
    s.order.push_back('r');
  }, fds[0], EV_READ);
  ev_io_start(loop, &reader);
  ev_run(loop, EVRUN_ONCE);  // the first slice
  ASSERT_EQ(s.order, std::vector<char>{'s'});
  ASSERT_EQ(write(fds[1], "x", 1), 1);  // as if it came during that slice
  s.in_slice = false;
  ev_run(loop, EVRUN_ONCE);
  EXPECT_EQ(s.order, (std::vector<char>{'s', 'r', 's'}));
  ev_io_stop(loop, &reader);
  domain_pass_cancel(&s.pass);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

namespace {

// ---- The cache's containers against a plain model

// Random adds and removes of keys drawn from a small range (so that repeats
// and removals of present keys are common), checked against std::set after
// every step: the set in each of its forms (inline, array, table) and the
// moves between them, the all-zero key included.
TEST(KeySet, AgreesWithAModelThroughGrowthAndDeletion) {
  ASSERT_TRUE(keyed_hash_init());
  for (const uint32_t range : {4u, 40u, 4000u}) {
    SCOPED_TRACE(range);
    key_set<uint32_t, 6> s;
    std::set<uint32_t> model;
    uint64_t seed = 0x9e3779b97f4a7c15ull * range;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    for (int step = 0; step < 20000; ++step) {
      const uint32_t k = static_cast<uint32_t>(next() % range);
      const uint64_t h = cache_key_hash(k);
      // Grow mostly in the first half, shrink mostly in the second.
      const bool add = (next() % 100) < (step < 10000 ? 70u : 30u);
      if (add) {
        ASSERT_EQ(key_set_add(&s, k, h), model.insert(k).second ? 1 : 0) << k;
      } else {
        ASSERT_EQ(key_set_remove(&s, k, h), model.erase(k) == 1) << k;
      }
      ASSERT_EQ(s.count, model.size());
      if (step % 97 == 0) {
        std::set<uint32_t> seen;
        key_set_each(s, [&](uint32_t v) { EXPECT_TRUE(seen.insert(v).second) << v; });
        ASSERT_EQ(seen, model);
        for (uint32_t v = 0; v < std::min(range, 64u); ++v)
          ASSERT_EQ(key_set_contains(s, v, cache_key_hash(v)), model.count(v) == 1) << v;
      }
    }
    key_set_clear(&s);
    EXPECT_EQ(s.count, 0u);
  }
}

TEST(AddrIndex, AgreesWithAModelThroughGrowthDeletionAndShrinking) {
  ASSERT_TRUE(keyed_hash_init());
  addr_index<uint32_t> t;
  std::map<uint32_t, uintptr_t> model;
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  auto owner = [](uintptr_t v) { return reinterpret_cast<void*>(v * 8 + 8); };
  for (int step = 0; step < 200000; ++step) {
    // Keys of one /16 and the all-zero address: dense, as a network gives them.
    const uint32_t k = step % 1000 == 0 ? 0u : static_cast<uint32_t>(next() % 50000);
    const uint64_t h = cache_key_hash(k);
    addr_slot<uint32_t>* s = addr_index_find(t, k, h);
    ASSERT_EQ(s != nullptr, model.count(k) == 1) << k;
    const bool growing = step < 120000;
    if (!s && (growing || next() % 4 == 0)) {
      ASSERT_TRUE(addr_index_insert(&t, k, h, owner(static_cast<uintptr_t>(step))));
      model[k] = static_cast<uintptr_t>(step);
    } else if (s) {
      ASSERT_EQ(addr_slot_owner(*s), owner(model[k]));
      if (!growing || next() % 3 == 0) {
        addr_index_erase(&t, s);
        model.erase(k);
      }
    }
    ASSERT_EQ(t.count, model.size());
    if (step % 5000 == 0) {
      ASSERT_TRUE(addr_index_shrink(&t));
    }
  }
  size_t walked = 0;
  addr_index_each(t, [&](const addr_slot<uint32_t>& s) {
    ++walked;
    ASSERT_EQ(model.count(s.addr), 1u);
    EXPECT_EQ(addr_slot_owner(s), owner(model[s.addr]));
  });
  EXPECT_EQ(walked, model.size());
  // Emptied, it gives its room back (down to its floor).
  while (!model.empty()) {
    const uint32_t k = model.begin()->first;
    addr_index_erase(&t, addr_index_find(t, k, cache_key_hash(k)));
    model.erase(model.begin());
  }
  ASSERT_TRUE(addr_index_shrink(&t));
  EXPECT_LE(t.mask + 1, 1024u);
  addr_index_clear(&t);
}

// Keys an unkeyed table would pile into one place (multiples of a power of
// two: the same low bits, as an identity hash sees them) spread out under
// the keyed hash: no run of occupied slots grows long.
TEST(AddrIndex, KeysOfOneUnkeyedBucketSpreadOut) {
  ASSERT_TRUE(keyed_hash_init());
  addr_index<uint32_t> t;
  constexpr uint32_t N = 50000;
  for (uint32_t i = 0; i < N; ++i) {
    const uint32_t k = i << 16;  // identical low 16 bits
    ASSERT_TRUE(addr_index_insert(&t, k, cache_key_hash(k), reinterpret_cast<void*>(8)));
  }
  size_t run = 0, longest = 0;
  for (size_t i = 0; i <= t.mask; ++i) {
    run = addr_slot_used(t.slots[i]) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // At most 3/4 full with random positions the longest run is some dozens
  // of slots; a degraded table would show one run of all 50,000.
  EXPECT_LT(longest, 400u);
  addr_index_clear(&t);
  // The same for a domain's own set.
  key_set<uint32_t> s;
  for (uint32_t i = 0; i < N; ++i) ASSERT_EQ(key_set_add(&s, i << 16, cache_key_hash(i << 16)), 1);
  run = longest = 0;
  for (size_t i = 0; i < (size_t{1} << s.shift); ++i) {
    run = s.slots[i] != 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 400u);
  key_set_clear(&s);
}

// Many domains moving addresses between them and expiring: the global
// index and the domains' own sets keep agreeing, and the heap lets them go
// in deadline order through the loop.
TEST_F(DnsdataTest, IndexAndDomainsAgreeThroughMovesAndExpiry) {
  ev_now_update(loop);
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("m" + std::to_string(i) + ".example");
    ASSERT_NE(domain_create(names.back().c_str(), 300), nullptr);
  }
  for (uint32_t a = 0; a < 2000; ++a) {
    domain* d = domain_named(names[a % names.size()].c_str());
    const uint32_t addr = htonl(0xC6120000u + a);
    ASSERT_TRUE(ans_add(d, &addr));
  }
  // Every third address moves on to the next name.
  for (uint32_t a = 0; a < 2000; a += 3) {
    const uint32_t addr = htonl(0xC6120000u + a);
    domain* to = domain_named(names[(a + 1) % names.size()].c_str());
    ASSERT_TRUE(ans_move(addr, addr4_hash(addr), to));
  }
  size_t total = 0;
  for (const domain* d = namelens.newest_domain; d; d = d->older) {
    total += d->ans_table.count;
    key_set_each(d->ans_table, [&](addr4 a) { EXPECT_EQ(ans_find(&a), d); });
  }
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(ans_count(), 2000u);
  // Half of the names fall due now, in a shuffled order of deadlines.
  for (int i = 0; i < 100; ++i) {
    domain* d = domain_named(names[(i * 37) % 200].c_str());
    d->countdown.at = ev_now(loop) - 0.001 * (1 + i);
    domain_deadlines_changed(d);
  }
  // The expiry timer releases in slices of loop time; on a loaded machine
  // one turn may end before the last due name, so turns go on (bounded)
  // until none is due.
  for (int i = 0; i < 1000 && domain_count() > 100; ++i) turn();
  EXPECT_EQ(domain_count(), 100u);
  total = 0;
  for (const domain* d = namelens.newest_domain; d; d = d->older) total += d->ans_table.count;
  EXPECT_EQ(total, ans_count());
}

}  // namespace

// The cache's tables take SipHash-1-3 from our own rounds: the same rounds
// with two and four of them must give libsodium's SipHash-2-4 for every
// length of tail and block count, and the parse path's inline 4-byte form
// must give what the general one gives.
TEST(KeyedHash, OwnSipHashRoundsMatchLibsodium) {
  ASSERT_TRUE(keyed_hash_init());
  unsigned char key[crypto_shorthash_KEYBYTES];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
  keyed_hash_words words{};
  memcpy(&words.k0, key, 8);
  memcpy(&words.k1, key + 8, 8);
  unsigned char msg[64];
  for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<unsigned char>(i * 7 + 1);
  for (size_t n = 0; n <= sizeof msg; ++n) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, msg, n, key);
    uint64_t want;
    memcpy(&want, out, sizeof want);
    const uint64_t ours = keyed_hash_detail::siphash<2, 4>(words, msg, n);
    EXPECT_EQ(ours, want) << n << " bytes";
  }
  for (const char* a : {"0.0.0.0", "10.0.0.1", "192.168.1.254", "255.255.255.255"}) {
    const uint32_t v = ip(a);
    const uint64_t general = keyed_hash64(&v, sizeof v);
    EXPECT_EQ(keyed_hash64_u32(v), general) << a;
    // And 1-3 is not 2-4 under the process's key.
    const uint64_t two_four = keyed_hash_detail::siphash<2, 4>(keyed_hash_key, &v, sizeof v);
    EXPECT_NE(general, two_four) << a;
  }
}
