// Shared set-up of the rules tests: the daemon's main-thread state on the
// real default loop, rule files in a private directory, cached domains made
// the way the parser makes them, the loop run until every command has ended,
// and the log lines a test produced.
#pragma once

#include <ev.h>
#include <pcap/pcap.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/ipbuf.h"
#include "core/namelens.h"
#include "log_lines.h"
#include "rules/blacklist.h"
#include "rules/pattern.h"
#include "rules/runner.h"
#include "daemon_state.h"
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

// A captured answer as a gateway forwards it: Ethernet, IPv4, UDP from port
// 53 of `server` to `client`, a DNS response with one question of these raw
// labels and one A record per address, owners compressed to the question.
inline std::vector<uint8_t> answer_frame(const std::vector<std::string>& labels,
                                         const std::vector<std::string>& addrs,
                                         const char* client, const char* server = "192.0.2.53") {
  std::vector<uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0,
                              static_cast<uint8_t>(addrs.size()), 0, 0, 0, 0};
  for (const auto& l : labels) {
    dns.push_back(static_cast<uint8_t>(l.size()));
    dns.insert(dns.end(), l.begin(), l.end());
  }
  dns.push_back(0);
  dns.insert(dns.end(), {0, 1, 0, 1});  // QTYPE A, QCLASS IN
  for (const auto& text : addrs) {
    dns.insert(dns.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4});
    const uint32_t a = test_util::ip(text.c_str());
    const auto* ab = reinterpret_cast<const uint8_t*>(&a);
    dns.insert(dns.end(), ab, ab + 4);
  }
  std::vector<uint8_t> f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
  const size_t ip_len = 20 + 8 + dns.size();
  f.insert(f.end(), {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0,
                     0, 0x40, 0, 64, 17, 0, 0});
  for (const char* a : {server, client}) {
    const uint32_t v = test_util::ip(a);
    f.insert(f.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
  }
  const size_t udp_len = 8 + dns.size();
  f.insert(f.end(), {0, 53, 0x9c, 0x40, static_cast<uint8_t>(udp_len >> 8),
                     static_cast<uint8_t>(udp_len), 0, 0});
  f.insert(f.end(), dns.begin(), dns.end());
  return f;
}

// The labels of a dotted name.
inline std::vector<std::string> labels_of(const std::string& name) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t dot; (dot = name.find('.', at)) != std::string::npos; at = dot + 1)
    out.push_back(name.substr(at, dot - at));
  out.push_back(name.substr(at));
  return out;
}

// The frame through parse_packet, from an exact-size copy so that a read
// past its end is seen.
inline void parse_frame(const std::vector<uint8_t>& frame) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size()]);
  memcpy(copy.get(), frame.data(), frame.size());
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  parse_packet(nullptr, &h, copy.get());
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
  test_util::daemon_state daemon_;

  void SetUp() override {
    config_init(&configs);
    configs.debug = 0x07;  // DEBUG to stderr, which the tests capture
    daemon_.set_up();
  }

  void TearDown() override {
    run_until_idle();
    daemon_.release();  // the blacklist store too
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
      const uint32_t addr = test_util::ip(text.c_str());
      EXPECT_TRUE(ans_add(d, &addr)) << text;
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
