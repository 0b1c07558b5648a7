// Flood benchmark: what 20,000 names that share one GLib g_str_hash value
// cost the cache, beside 20,000 ordinary names of the same length.
//
// g_str_hash is djb2 (h = h * 33 + c from 5381, 32 bits), public and
// unkeyed. The two-character blocks "Az" and "BY" add the same amount to
// it ('A' * 33 + 'z' == 'B' * 33 + 'Y'), so every label made of 15 such
// blocks has one hash; under the same suffix the names all collide. Anyone
// who can make a client resolve names (a web page will do) can send these.
// The ordinary names are 30 pseudo-random lower-case letters under the same
// suffix.
//
// Each set is one answer frame per name (made in memory, each name with an
// address and a client of its own) handed to parse_packet, as a capture
// would, on a real default loop and context in a forked child, so that
// every pass fills an empty cache. The figure is the best of N passes of
// each kind, run alternately; the goal is that colliding names cost no more
// than twice the ordinary ones.
//
// Usage: bench_flood [--names N] [--runs R]
// Details go to stderr, one markdown table row to stdout.
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_frames.h"
#include "bench/bench_util.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"

namespace {

constexpr const char* SUFFIX = ".flood.test";
constexpr int BLOCKS = 15;  // 2^15 = 32,768 names at most

// The i-th name whose label is BLOCKS blocks of "Az" or "BY".
std::string colliding_name(uint32_t i) {
  std::string s;
  for (int b = 0; b < BLOCKS; ++b) s += (i >> b) & 1 ? "BY" : "Az";
  return s + SUFFIX;
}

std::string ordinary_name(uint32_t i) {
  // A fixed linear congruential sequence: the same names in every run.
  uint32_t x = i * 2654435761u + 12345u;
  std::string s;
  for (int k = 0; k < 2 * BLOCKS; ++k) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s + SUFFIX;
}

std::vector<std::vector<uint8_t>> frames_for(const std::vector<std::string>& names) {
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(names.size());
  const uint32_t server = bench::ipv4("192.0.2.53");
  const uint32_t first_addr = ntohl(bench::ipv4("100.64.0.0"));
  for (size_t i = 0; i < names.size(); ++i) {
    const uint32_t client = htonl(ntohl(bench::ipv4("10.0.0.1")) + static_cast<uint32_t>(i % 250));
    frames.push_back(bench::dns_answer_frame(server, client, names[i],
                                             htonl(first_addr + static_cast<uint32_t>(i)),
                                             static_cast<uint16_t>(i)));
  }
  return frames;
}

struct pass_result {
  double seconds;
  uint32_t domains;  // cached afterwards
};

bool parse_pass(const std::vector<std::vector<uint8_t>>& frames, pass_result* r) {
  if (!bench::daemon_state_init()) return false;
  ev_now_update(loop);
  const double t0 = bench::mono_now();
  for (const auto& f : frames) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    parse_packet(nullptr, &h, f.data());
  }
  const double t1 = bench::mono_now();
  *r = {t1 - t0, static_cast<unsigned>(domain_count())};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--names N] [--runs R]");
  // BLOCKS two-way choices make 2^BLOCKS distinct colliding names at most.
  const int n = args.get_int("--names", 20000, 1, 1 << BLOCKS);
  const int runs = args.get_int("--runs", 5, 1);
  args.done();

  std::vector<std::string> colliding, ordinary;
  for (int i = 0; i < n; ++i) {
    colliding.push_back(colliding_name(static_cast<uint32_t>(i)));
    ordinary.push_back(ordinary_name(static_cast<uint32_t>(i)));
  }
  // The premise: one g_str_hash value for the whole colliding set.
  const guint h0 = g_str_hash(colliding[0].c_str());
  for (const auto& s : colliding)
    if (g_str_hash(s.c_str()) != h0) {
      fprintf(stderr, "flood: %s does not collide under g_str_hash\n", s.c_str());
      return 1;
    }
  const auto colliding_frames = frames_for(colliding);
  const auto ordinary_frames = frames_for(ordinary);

  auto colliding_run = [&](pass_result* r) { return parse_pass(colliding_frames, r); };
  auto ordinary_run = [&](pass_result* r) { return parse_pass(ordinary_frames, r); };

  std::vector<double> tc, to;
  pass_result last_c{}, last_o{};
  for (int i = 0; i < runs; ++i) {
    pass_result c{}, o{};
    if (bench::run_forked<pass_result>(ordinary_run, &o) < 0 ||
        bench::run_forked<pass_result>(colliding_run, &c) < 0) {
      fprintf(stderr, "flood: a pass failed\n");
      return 1;
    }
    fprintf(stderr, "flood run %d: colliding %.4f s, ordinary %.4f s\n", i + 1, c.seconds,
            o.seconds);
    tc.push_back(c.seconds);
    to.push_back(o.seconds);
    last_c = c;
    last_o = o;
  }
  if (last_c.domains != static_cast<uint32_t>(n) || last_o.domains != static_cast<uint32_t>(n)) {
    fprintf(stderr, "flood: %u and %u domains cached, %d expected\n", last_c.domains,
            last_o.domains, n);
    return 1;
  }
  const double c = bench::best(tc);
  const double o = bench::best(to);
  const double ratio = c / o;
  fprintf(stderr, "flood: best of %d: colliding %.4f s, ordinary %.4f s (medians %.4f s, %.4f s)\n",
          runs, c, o, bench::median(tc), bench::median(to));
  printf("| flood: %d names of one g_str_hash value vs %d ordinary names, best of %d | "
         "%.4f s | %.4f s | %.2f | ratio ≤ 2 | %s |\n",
         n, n, runs, c, o, ratio, ratio <= 2.0 ? "yes" : "no");
  return 0;
}
