// Matching in the parse path: the parse benchmark's pass (parse_packet over
// the reference capture through libpcap, filter installed) with 3 pattern
// groups of 5 patterns each and a blacklist of N names loaded, none of which
// match the workload, against the same pass without rules. Each pass runs in
// a child of its own; the rules are loaded before the clock starts. A pass
// with rules fails when any command was selected, so that a match cannot
// pass for speed.
//
// With --groups G --patterns P the groups are G of P patterns each, made of
// six letters of "qxzjv" (which no generated name holds six of in a row),
// all matched by one automaton.
//
// Usage: bench_rules_match FILE.pcap LIST_FILE [--runs N] [--responses N]
//                          [--groups G --patterns P]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cache/dnsparse.h"
#include "rules/blacklist.h"
#include "rules/pattern.h"
#include "rules/runner.h"

namespace {

struct pass_result {
  double seconds;
  uint32_t groups;
  uint32_t names;
};

// Texts that the generated names never hold (checked by the pass itself).
const char* const PATTERNS[3][5] = {
    {"qqzx", "xjqv", "zzkq", "vvqjw", "-qzq-"},
    {"jjxq.", ".qxz", "wq9zq", "kkzzq", "xxqj"},
    {"zqzq", "qvqv", "jzjz", "xqxqx", "zvzq"},
};

// Which rules a pass loads: NAMELENS_BENCH_RULES=groups or blacklist loads
// one kind only (to see where the time goes); anything else both.
int expected_groups = 3;

bool pass(const char* pcap, const std::string& rules_dir, bool with_rules, pass_result* r) {
  if (!bench::daemon_state_init()) return false;
  uint32_t names = 0;
  const char* only = getenv("NAMELENS_BENCH_RULES");
  const bool groups = !only || strcmp(only, "blacklist") != 0;
  const bool blacklist = !only || strcmp(only, "groups") != 0;
  if (with_rules && groups) {
    configs.pattern_dir = g_strdup((rules_dir + "/patterns").c_str());
    load_pattern_file();
    if (g_slist_length(namelens.regex_groups) != static_cast<guint>(expected_groups)) return false;
  }
  if (with_rules && blacklist) {
    pat_list = load_pat_list((rules_dir + "/lists").c_str(), (rules_dir + "/cmds").c_str(), &names);
    if (!pat_list) return false;
  }
  pcap_ptr p = bench::open_filtered(pcap);
  if (!p) return false;
  ev_now_update(loop);
  const double t0 = bench::mono_now();
  const int rc = pcap_loop(p.get(), -1, parse_packet, nullptr);
  const double t1 = bench::mono_now();
  if (rc < 0) return false;
  if (runner_running() != 0 || runner_waiting() != 0) {
    std::fprintf(stderr, "rules_match: a rule matched the workload\n");
    return false;
  }
  *r = {t1 - t0, g_slist_length(namelens.regex_groups), names};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 2, "FILE.pcap LIST_FILE [--runs N] [--responses N]");
  const char* pcap = args.positional(0);
  const std::string list = args.positional(1);
  const int runs = args.get_int("--runs", 5, 1);
  const double responses = args.get_double("--responses", 1e6, 1.0);
  const int n_groups = args.get_int("--groups", 0, 0);
  const int per_group = args.get_int("--patterns", 0, 0);
  args.done();
  const bool generated = n_groups > 0 && per_group > 0;
  if (generated) expected_groups = n_groups;

  char tmpl[] = "/tmp/nl-bench-match-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  for (const char* sub : {"/patterns", "/lists", "/cmds"}) std::filesystem::create_directories(dir + sub);
  uint64_t seed = 1;
  for (int g = 0; g < expected_groups; ++g) {
    std::ofstream f(dir + "/patterns/group" + std::to_string(g));
    f << "/bin/true $IP\n";
    if (!generated) {
      for (const char* p : PATTERNS[g]) f << p << "\n";
      continue;
    }
    for (int k = 0; k < per_group; ++k) {
      std::string p;
      for (int c = 0; c < 6; ++c) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        p += "qxzjv"[(seed >> 33) % 5];
      }
      f << p << "\n";
    }
  }
  std::error_code ec;
  std::filesystem::create_hard_link(list, dir + "/lists/names", ec);
  if (ec) std::filesystem::copy_file(list, dir + "/lists/names");
  std::ofstream(dir + "/cmds/names.default") << "$bench_blacklist_set\n";

  // Brings the capture into the page cache; not counted.
  pass_result warm{};
  (void)bench::run_forked<pass_result>([&](pass_result* r) { return pass(pcap, dir, false, r); },
                                       &warm);
  std::vector<double> plain, rules;
  pass_result last{};
  for (int i = 0; i < runs; ++i) {
    pass_result a{}, b{};
    if (bench::run_forked<pass_result>([&](pass_result* r) { return pass(pcap, dir, false, r); }, &a) < 0 ||
        bench::run_forked<pass_result>([&](pass_result* r) { return pass(pcap, dir, true, r); }, &b) < 0) {
      std::fprintf(stderr, "rules_match: a pass failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    std::fprintf(stderr, "match run %d: without rules %.4f s, with rules %.4f s\n", i + 1, a.seconds,
                 b.seconds);
    plain.push_back(a.seconds);
    rules.push_back(b.seconds);
    last = b;
  }
  std::filesystem::remove_all(dir);
  const double tp = bench::best(plain);
  const double tr = bench::best(rules);
  const double ratio = tr / tp;
  std::fprintf(stderr, "match: %u groups, %u blacklist names\n", last.groups, last.names);
  // The goal: a few patterns cost no more than 30 %, and ten thousand of
  // them, through the one automaton, no more than 50 %.
  const double goal = generated ? 1.5 : 1.3;
  char shape[64];
  if (generated)
    std::snprintf(shape, sizeof shape, "%d patterns in %d groups", n_groups * per_group, n_groups);
  else
    std::snprintf(shape, sizeof shape, "3×5 patterns");
  std::printf("| matching in the parse path: %.3g M responses, %s + %u names, best of %d "
              "| %.2f M/s (%.3f s) | %.2f M/s (%.3f s) without rules | %.2f | ≤ %.1f | %s |\n",
              responses / 1e6, shape, last.names, runs, responses / tr / 1e6, tr,
              responses / tp / 1e6, tp, ratio, goal, ratio <= goal ? "yes" : "no");
  return 0;
}
