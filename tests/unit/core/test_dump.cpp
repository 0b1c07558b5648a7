// The state dump: every line in its order, for empty tables and for a
// cache with a TLS server's domain, pattern groups and a running command,
// all of it at INFO (the level an operator runs with), the counters first.
#include <ev.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/namelens.h"
#include "rules/pattern.h"
#include "rules/rules_util.h"
#include "rules/runner.h"

#define LOG_MODULE "test"
#include "core/log.h"

// A line of the test's own between the dump's lines.
#define LOG_RAW_TICK() LOG(LV_INFO, "tick")

namespace {

using rules_test::RulesTest;

const char* const START = "+------------------show all datas------------------+";
const char* const END = "+------------------end------------------+";

// A whole dump: the request, then the loop until the slices are done. The
// counters' lines right behind the first line are taken out into *head.
std::vector<std::string> dump(std::vector<std::string>* head = nullptr) {
  testing::internal::CaptureStderr();
  state_dump();
  while (state_dump_running()) ev_run(loop, EVRUN_ONCE);
  auto m = rules_test::messages(testing::internal::GetCapturedStderr());
  if (m.empty() || m[0] != START) return m;
  size_t end = 1;
  while (end < m.size() && m[end].rfind("namelens_", 0) == 0) ++end;
  if (head) head->assign(m.begin() + 1, m.begin() + static_cast<long>(end));
  m.erase(m.begin() + 1, m.begin() + static_cast<long>(end));
  return m;
}

// INFO to stderr: no DEBUG line is needed to see the whole dump.
class Dump : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    configs.debug = 0x06;
  }
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Dump, EmptyTables) {
  std::vector<std::string> head;
  EXPECT_EQ(dump(&head), (std::vector<std::string>{START, "ans_table size = 0", "domain_table size = 0",
                                              "count = 0",
                                              "show all execute cmds and related patterns",
                                              "show all execute children", END}));
  // The counters, as the stats file has them, without its comment lines.
  for (const char* line : {"namelens_answers_total 0", "namelens_cache_names 0",
                           "namelens_cache_addresses 0", "namelens_lookups_total{result=\"found\"} 0",
                           "namelens_commands_running 0", "namelens_querylog_connected 0"})
    EXPECT_TRUE(has(head, line)) << line;
  EXPECT_TRUE(has(head, "namelens_build_info{version=\"" NAMELENS_VERSION "\"} 1"));
}

TEST_F(Dump, EveryPartInItsOrder) {
  ev_now_update(loop);
  domain* tls = cached("tls.example", {"192.0.2.1"});
  domain_mark_ssl(tls);
  cached("two.example", {"192.0.2.2", "192.0.2.3"});
  cached("empty.example", {});
  auto* g = static_cast<regex_group*>(g_malloc0(sizeof(regex_group)));
  g->command = g_strdup("echo $IP");
  for (const char* p : {"first", "second"}) {
    auto* s = static_cast<regex_set*>(g_malloc0(sizeof(regex_set)));
    s->pattern = g_strdup(p);
    s->folded = g_strdup(p);
    s->len = strlen(p);
    g->regex_sets = g_slist_append(g->regex_sets, s);
  }
  namelens.regex_groups = g_slist_prepend(namelens.regex_groups, g);
  run_command("sleep 0.2; : $IP", "192.0.2.1");

  std::vector<std::string> head;
  const auto m = dump(&head);
  for (const char* line : {"namelens_cache_names 3", "namelens_cache_addresses 3",
                           "namelens_commands_started_total 1", "namelens_commands_running 1"})
    EXPECT_TRUE(has(head, line)) << line;
  size_t i = 0;
  auto next = [&] { return i < m.size() ? m[i++] : std::string("(missing)"); };
  EXPECT_EQ(next(), START);
  EXPECT_EQ(next(), "ans_table size = 3");
  std::vector<std::string> ans_lines = {next(), next(), next()};
  std::sort(ans_lines.begin(), ans_lines.end());
  EXPECT_EQ(ans_lines, (std::vector<std::string>{"ans IP => domain: 192.0.2.1 => tls.example(SSL)",
                                                 "ans IP => domain: 192.0.2.2 => two.example",
                                                 "ans IP => domain: 192.0.2.3 => two.example"}));
  EXPECT_EQ(next(), "domain_table size = 3");
  unsigned sum = 0;
  for (int d = 0; d < 3; ++d) {
    const std::string name = next();
    const std::string ttl = next();
    const std::string size = next();
    const std::string size_head = "ans_table size = ";
    ASSERT_EQ(size.rfind(size_head, 0), 0u) << size;
    const unsigned n = static_cast<unsigned>(std::stoul(size.substr(size_head.size())));
    sum += n;
    if (name == "domain name = tls.example(SSL)") {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(next(), "answer IP = 192.0.2.1");
    } else if (name == "domain name = two.example") {
      EXPECT_EQ(n, 2u);
      std::vector<std::string> a = {next(), next()};
      std::sort(a.begin(), a.end());
      EXPECT_EQ(a, (std::vector<std::string>{"answer IP = 192.0.2.2", "answer IP = 192.0.2.3"}));
    } else {
      EXPECT_EQ(name, "domain name = empty.example");
      EXPECT_EQ(n, 0u);
    }
    // The seconds left on the ttl timer: the answer's 300 raised to 330.
    const std::string ttl_head = "TTL ramain ";
    ASSERT_EQ(ttl.rfind(ttl_head, 0), 0u) << ttl;
    const double left = std::stod(ttl.substr(ttl_head.size()));
    EXPECT_GT(left, 300.0) << ttl;
    EXPECT_LE(left, 330.0) << ttl;
  }
  EXPECT_EQ(sum, 3u);
  EXPECT_EQ(next(), "count = 3");
  EXPECT_EQ(next(), "show all execute cmds and related patterns");
  EXPECT_EQ(next(), "execmd [echo $IP]");
  EXPECT_EQ(next(), "       first");
  EXPECT_EQ(next(), "       second");
  EXPECT_EQ(next(), "show all execute children");
  EXPECT_EQ(next(), "child execmd [sleep 0.2; : 192.0.2.1]");
  EXPECT_EQ(next(), END);
  EXPECT_EQ(i, m.size());
}

// A large cache is written in slices: the loop serves a timer that is due
// all along between the first and the last line, a second request while
// the dump runs is dropped, and names that expire meanwhile do no harm.
TEST_F(Dump, LargeCacheIsWrittenBetweenEvents) {
  ev_now_update(loop);
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i)
    cached("n" + std::to_string(i) + ".example", {});
  cached("addr.example", {"192.0.2.50"});
  ev_timer tick;
  ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {
    LOG_RAW_TICK();
  }, 0.0, 0.001);
  testing::internal::CaptureStderr();
  state_dump();
  ev_timer_start(loop, &tick);
  bool second_asked = false;
  while (state_dump_running()) {
    ev_run(loop, EVRUN_ONCE);
    if (!second_asked) {
      state_dump();
      second_asked = true;
      clear_domain(domain_find("n0.example"));
    }
  }
  ev_timer_stop(loop, &tick);
  const auto m = rules_test::messages(testing::internal::GetCapturedStderr());
  const auto at = [&m](const std::string& line) {
    return std::find(m.begin(), m.end(), line) - m.begin();
  };
  const auto start = at(START), end = at(END);
  ASSERT_LT(end, static_cast<long>(m.size()));
  EXPECT_EQ(rules_test::count_msg(m, "a state dump is under way: this request is dropped"), 1);
  // The ticks logged between the markers are the loop's own turns.
  long ticks = 0;
  for (long i = start; i < end; ++i) ticks += m[static_cast<size_t>(i)] == "tick";
  EXPECT_GT(ticks, 1);
  EXPECT_EQ(rules_test::count_msg(m, "ans IP => domain: 192.0.2.50 => addr.example"), 1);
  EXPECT_EQ(rules_test::count_msg(m, "domain name = n0.example"), 0);
  EXPECT_EQ(rules_test::count_msg(m, "domain name = n1.example"), 1);
  EXPECT_EQ(rules_test::count_msg(m, "count = 1"), 1);
}

}  // namespace
