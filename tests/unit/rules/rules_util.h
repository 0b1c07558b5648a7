// Shared set-up of the rules tests: the daemon's main-thread state on the
// real default loop, rule files in a private directory, cached domains made
// the way the parser makes them, the loop run until every command has ended,
// and the log lines a test produced.
#pragma once

#include <ev.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/namelens.h"
#include "log_lines.h"
#include "rules/blacklist.h"
#include "rules/pattern.h"
#include "rules/runner.h"
#include "test_util.h"

namespace rules_test {

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file, without their LF.
inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The texts of every log line of a captured output (see any_message_of).
inline std::vector<std::string> messages(const std::string& log) { return any_messages(log); }

inline int count_msg(const std::vector<std::string>& msgs, const std::string& m) {
  int n = 0;
  for (const auto& x : msgs) n += x == m;
  return n;
}

// Daemon state for one test: thresholds, the default loop, the context.
// Everything is released at the end, the way cleanup does it.
class RulesTest : public ::testing::Test {
 protected:
  test_util::temp_dir dir{"nl-rules"};

  void SetUp() override {
    config_init(&configs);
    configs.debug = 0x07;  // DEBUG to stderr, which the tests capture
    loop = ev_default_loop(0);
    ASSERT_NE(loop, nullptr);
    namelens_init(&namelens);
  }

  void TearDown() override {
    run_until_idle();
    namelens_free(&namelens);
    blacklist_free();
    g_free(configs.pattern_dir);
    g_free(configs.exclude_list_file);
    g_free(configs.default_pattern_dir);
    g_free(configs.default_ipset_dir);
    configs.pattern_dir = nullptr;
    configs.exclude_list_file = nullptr;
    configs.default_pattern_dir = nullptr;
    configs.default_ipset_dir = nullptr;
  }

  std::string path(const std::string& name) const { return dir.path + "/" + name; }

  // A cached domain with these addresses, as the parser leaves it.
  static domain* cached(const std::string& name, const std::vector<std::string>& addrs) {
    domain* d = domain_create(name.c_str(), 300);
    EXPECT_NE(d, nullptr);
    for (const auto& text : addrs) {
      ans* a = ans_alloc();
      a->addr = test_util::ip(text.c_str());
      a->domain = d;
      g_hash_table_add(d->ans_table, a);
      g_hash_table_add(namelens.ans_table, a);
    }
    return d;
  }

  // Runs the loop until no command runs or waits; a command that hangs
  // ends the wait after `guard` seconds with a failure, not the test run.
  static void run_until_idle(double guard = 60.0) {
    if (!loop) return;
    struct guard_timer {
      ev_timer t;
      bool fired = false;
    } g;
    ev_timer_init(&g.t, [](struct ev_loop*, ev_timer* w, int) {
      reinterpret_cast<guard_timer*>(w)->fired = true;
    }, guard, 0.0);
    ev_timer_start(loop, &g.t);
    // The loop may have nothing left to wake it once the last record is
    // released; a ticker brings control back here to see that.
    ev_timer tick;
    ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {}, 0.01, 0.01);
    ev_timer_start(loop, &tick);
    while ((pattern_recheck_running() || runner_running() > 0 || runner_waiting() > 0) &&
           !g.fired)
      ev_run(loop, EVRUN_ONCE);
    ev_timer_stop(loop, &tick);
    ev_timer_stop(loop, &g.t);
    EXPECT_FALSE(g.fired) << "commands still running after " << guard << " s";
  }
};

}  // namespace rules_test
