// Parse benchmark: how fast parse_packet takes a gateway's forwarded DNS
// traffic, against the least work the same frames cost to deliver.
//
// Both passes read the same capture file through libpcap with the live
// capture's filter installed, and time one pcap_loop over the whole file
// (opening the file and compiling the filter are not timed). The floor's
// callback does nothing but count; ours is parse_packet itself, on a real
// default loop and context with the daemon's default log thresholds. The
// loop is not run: a live capture parses inside one callback too. Each pass
// runs in a child of its own so that every parse fills an empty cache, as
// after start-up. A first floor pass warms the page cache and is not counted.
//
// The figure is the best of N passes of each kind, run alternately.
//
// A third kind parses the same IPv4 UDP answers with --ipv6 and
// --tcp_answers on, under the filter those settings give (its IPv6 and TCP
// clauses): the second row is the cost of the settings to IPv4 answers,
// that pass over ours without them. On a shared machine one lucky pass
// would decide a best-of ratio, so this figure is the median, over the
// runs, of each run's ratio of the two passes' CPU times (run back to back).
//
// A second row gives the cache's memory after a pass: the growth of the
// process's anonymous resident memory over the pass (what the cache's
// records, names, sets, indexes and expiry heap took, with the allocator's
// own overhead), beside the lower bound of what the entries need: 4 bytes
// per address, each name's bytes with its terminating NUL, 4 bytes per
// (name, client) pair.
//
// Usage: bench_parse FILE.pcap [--runs N] [--responses N]
// Details go to stderr, one markdown table row to stdout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cache/addr6.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/context.h"

namespace {

struct pass_result {
  double seconds;
  uint64_t frames;    // frames the filter let through (floor only)
  uint32_t answers;   // addresses cached afterwards (ours only)
  uint32_t domains;   // domains cached afterwards (ours only)
  uint32_t answers6;  // IPv6 addresses cached afterwards (with --ipv6)
  double cpu_seconds; // CPU time of the pass (ours only)
  uint64_t pairs;     // (name, client) pairs cached afterwards (ours only)
  uint64_t name_bytes;  // the cached names' bytes with their NULs
  long anon_kib;      // growth of RssAnon over the pass
  uint64_t counted;   // bytes the cache counts on its own heap
};

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// RssAnon of this process in KiB, or -1.
long rss_anon_kib() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

void count_frame(u_char* user, const pcap_pkthdr*, const u_char*) {
  ++*reinterpret_cast<uint64_t*>(user);
}

bool floor_pass(const char* path, pass_result* r) {
  // The same start-up as ours, so that both install the same filter.
  if (!bench::daemon_state_init()) return false;
  pcap_ptr p = bench::open_filtered(path);
  if (!p) return false;
  uint64_t frames = 0;
  const double t0 = bench::mono_now();
  const int rc = pcap_loop(p.get(), -1, count_frame, reinterpret_cast<u_char*>(&frames));
  const double t1 = bench::mono_now();
  if (rc < 0) {
    std::fprintf(stderr, "pcap_loop: %s\n", pcap_geterr(p.get()));
    return false;
  }
  *r = {t1 - t0, frames, 0, 0, 0, 0, 0, 0, 0, 0};
  return true;
}

bool parse_pass(const char* path, pass_result* r, bool options = false) {
  if (!bench::daemon_state_init()) return false;
  std::string rule;
  if (options) {
    configs.ipv6 = TRUE;
    configs.tcp_answers = TRUE;
    rule = capture_filter();
  }
  pcap_ptr p = bench::open_filtered(path, options ? rule.c_str() : nullptr);
  if (!p) return false;
  // Timers of new domains are armed relative to the loop's clock.
  ev_now_update(loop);
  const long anon0 = rss_anon_kib();
  const double c0 = cpu_now();
  const double t0 = bench::mono_now();
  const int rc = pcap_loop(p.get(), -1, parse_packet, nullptr);
  const double t1 = bench::mono_now();
  const double c1 = cpu_now();
  const long anon1 = rss_anon_kib();
  if (rc < 0) {
    std::fprintf(stderr, "pcap_loop: %s\n", pcap_geterr(p.get()));
    return false;
  }
  uint64_t pairs = 0, name_bytes = 0;
  for (const domain* d = namelens.newest_domain; d; d = d->older) {
    pairs += d->query_table.count;
    name_bytes += std::strlen(d->name) + 1;
  }
  *r = {t1 - t0, 0, static_cast<unsigned>(ans_count()), static_cast<unsigned>(domain_count()),
        ans6_count(), c1 - c0, pairs, name_bytes, anon1 - anon0, dnsdata_heap_bytes()};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 1, "FILE.pcap [--runs N] [--responses N] [--a-only FILE.pcap]");
  const char* path = args.positional(0);
  const int runs = args.get_int("--runs", 5, 1);
  const double responses = args.get_double("--responses", 1e6, 1.0);
  // The settings' row is about IPv4 answers: on a capture of those alone
  // (gen_pcap.py's a_only), --ipv6 has no AAAA answers to learn, and what
  // is left is what the settings cost the answers every gateway sees.
  const std::string a_only = args.get_string("--a-only", "");
  args.done();
  const char* options_path = a_only.empty() ? path : a_only.c_str();

  auto floor_run = [path](pass_result* r) { return floor_pass(path, r); };
  auto parse_run = [path](pass_result* r) { return parse_pass(path, r); };
  auto options_run = [options_path](pass_result* r) { return parse_pass(options_path, r, true); };
  auto plain_run = [options_path](pass_result* r) { return parse_pass(options_path, r); };

  // Brings the file into the page cache; not counted.
  pass_result warm{};
  if (bench::run_forked<pass_result>(floor_run, &warm) < 0) {
    std::fprintf(stderr, "parse: floor pass failed\n");
    return 1;
  }

  std::vector<double> ours, floor, with_options, base, cpu_ratios;
  pass_result last_ours{}, last_floor{}, last_options{}, last_base{};
  for (int i = 0; i < runs; ++i) {
    pass_result f{}, o{}, w{}, b{};
    if (bench::run_forked<pass_result>(floor_run, &f) < 0 ||
        bench::run_forked<pass_result>(parse_run, &o) < 0 ||
        bench::run_forked<pass_result>(options_run, &w) < 0 ||
        (options_path != path && bench::run_forked<pass_result>(plain_run, &b) < 0)) {
      std::fprintf(stderr, "parse: a pass failed\n");
      return 1;
    }
    std::fprintf(stderr, "parse run %d: floor %.4f s, ours %.4f s, with --ipv6 --tcp_answers %.4f s\n",
                 i + 1, f.seconds, o.seconds, w.seconds);
    floor.push_back(f.seconds);
    ours.push_back(o.seconds);
    with_options.push_back(w.seconds);
    if (options_path == path) b = o;
    base.push_back(b.seconds);
    cpu_ratios.push_back(w.cpu_seconds / b.cpu_seconds);
    last_base = b;
    last_options = w;
    last_ours = o;
    last_floor = f;
  }

  // The work is the same in every pass, so anything above the fastest pass
  // is noise from the machine: the best pass of each kind is the figure.
  const double t_ours = bench::best(ours);
  const double t_floor = bench::best(floor);
  const double rate_ours = responses / t_ours;
  const double rate_floor = responses / t_floor;
  const double ratio = t_ours / t_floor;
  std::fprintf(stderr,
               "parse: %.0f responses, %llu frames through the filter, cache after a pass: "
               "%u addresses in %u domains\n",
               responses, static_cast<unsigned long long>(last_floor.frames), last_ours.answers,
               last_ours.domains);
  std::fprintf(stderr, "parse: best of %d: ours %.4f s, floor %.4f s (medians %.4f s, %.4f s)\n",
               runs, t_ours, t_floor, bench::median(ours), bench::median(floor));

  const bool rate_ok = rate_ours >= 1.5e6;
  const bool ratio_ok = ratio <= 1.8;
  const char* met = rate_ok && ratio_ok ? "yes" : !rate_ok && !ratio_ok ? "no (rate, ratio)"
                                                  : !rate_ok             ? "no (rate)"
                                                                         : "no (ratio)";
  std::printf("| parse: %.3g M DNS responses from a pcap, best of %d | %.2f M/s (%.3f s) | "
              "%.2f M/s (%.3f s) | %.2f | ≥ 1.5 M/s and ratio ≤ 1.8 | %s |\n",
              responses / 1e6, runs, rate_ours / 1e6, t_ours, rate_floor / 1e6, t_floor, ratio,
              met);

  // The settings must learn the same IPv4 addresses (and, with --ipv6, the
  // AAAA answers' too, under names of their own where no A answer named
  // them), at no more than a tenth more.
  const double t_options = bench::best(with_options);
  const double options_ratio = bench::median(cpu_ratios);
  const bool same = last_options.answers == last_base.answers;
  const double t_base = bench::best(base);
  std::fprintf(stderr,
               "parse: with --ipv6 --tcp_answers best %.4f s (median %.4f s), %u IPv4 and %u IPv6 "
               "addresses in %u domains\n",
               t_options, bench::median(with_options), last_options.answers,
               last_options.answers6, last_options.domains);
  std::printf("| parse: the same IPv4 answers with --ipv6 --tcp_answers%s, best of %d (ratio: "
              "median of the runs' CPU-time ratios) | %.2f M/s (%.3f s) | %.2f M/s (%.3f s) "
              "without | %.2f | ≤ 1.1, the same IPv4 addresses | %s |\n",
              options_path == path ? " (AAAA answers learned too)" : ", A answers only", runs,
              responses / t_options / 1e6, t_options, responses / t_base / 1e6, t_base,
              options_ratio,
              !same ? "no (cache)" : options_ratio <= 1.1 ? "yes" : "no");

  // Memory of the last pass: every pass fills the same cache.
  const double mib = 1024.0 * 1024.0;
  const double bound = (4.0 * last_ours.answers + static_cast<double>(last_ours.name_bytes) +
                        4.0 * static_cast<double>(last_ours.pairs)) / mib;
  const double grown = static_cast<double>(last_ours.anon_kib) / 1024.0;
  const double counted = static_cast<double>(last_ours.counted) / mib;
  const double mem_ratio = grown / bound;
  std::fprintf(stderr,
               "memory: %u addresses, %u names (%llu bytes), %llu (name, client) pairs; RssAnon "
               "grew %.2f MiB, the cache counts %.2f MiB; bound %.2f MiB; growth per name %.0f "
               "bytes\n",
               last_ours.answers, last_ours.domains,
               static_cast<unsigned long long>(last_ours.name_bytes),
               static_cast<unsigned long long>(last_ours.pairs), grown, counted, bound,
               grown * mib / last_ours.domains);
  std::printf("| cache memory after %.3g M DNS responses: %u addresses, %u names, %llu (name, "
              "client) pairs | %.2f MiB anonymous memory grown (%.2f MiB counted by the cache) | "
              "%.2f MiB lower bound (4 B per address, the names' bytes, 4 B per pair) | %.2f | "
              "≤ 4 | %s |\n",
              responses / 1e6, last_ours.answers, last_ours.domains,
              static_cast<unsigned long long>(last_ours.pairs), grown, counted, bound, mem_ratio,
              mem_ratio <= 4.0 ? "yes" : "no");
  return 0;
}
