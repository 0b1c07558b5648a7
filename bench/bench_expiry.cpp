// Expiry benchmark: how close to its deadline a cached name leaves, when a
// whole burst of names falls due at once.
//
// N names (two addresses and a client each, one in ten a TLS server's, whose
// ttl is set to fall due with the others) are made within one turn of a real
// default loop, so that every deadline is the same instant; the loop then
// runs until the cache is empty. Before each poll the loop reports how many
// names are gone: the expiry heap lets names go in the order of their
// deadlines, so the names gone since the last report are the next ones in
// that order, and each left at most `now - deadline` late. The figure is the
// share of names gone within 100 ms of their deadline (and the worst
// lateness); a name gone before its deadline fails the run. The countdown is
// shortened (--countdown, 1 s) so that the run does not wait 30 s; the work
// at expiry does not depend on it.
//
// Usage: bench_expiry [--names N] [--countdown SECONDS] [--runs N]
// Details go to stderr, one markdown table row to stdout.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cache/dnsdata.h"
#include "core/context.h"

namespace {

struct pass_result {
  double within;     // share gone within 100 ms of the deadline
  double worst;      // seconds late, at most
  double spread;     // seconds from the first to the last name gone
  bool early;        // a name went before its deadline
  bool complete;     // every name went
};

struct watch {
  std::vector<double> deadlines;  // sorted
  size_t gone = 0;
  size_t within = 0;
  double worst = 0;
  double first_gone = 0, last_gone = 0;
  bool early = false;
};
watch w;

void cb_prepare(struct ev_loop*, ev_prepare*, int) {
  const size_t made = w.deadlines.size();
  const size_t gone = made - domain_count();
  if (gone == w.gone) return;
  const double now = ev_time();
  if (w.gone == 0) w.first_gone = now;
  w.last_gone = now;
  for (size_t i = w.gone; i < gone; ++i) {
    const double late = now - w.deadlines[i];
    // The loop's clock and the wall clock agree to well under a millisecond
    // here; a name gone this much before its deadline went early.
    if (late < -0.001) w.early = true;
    if (late <= 0.1) ++w.within;
    w.worst = std::max(w.worst, late);
  }
  w.gone = gone;
}

bool expiry_pass(int names, double countdown, pass_result* r) {
  if (!bench::daemon_state_init()) return false;
  domain_countdown_seconds = countdown;
  w = watch{};
  ev_now_update(loop);
  const uint32_t client = inet_addr("10.0.0.7");
  for (int i = 0; i < names; ++i) {
    const std::string name = "n" + std::to_string(i) + ".expiry.bench";
    domain* d = domain_create(name.c_str(), 300);
    if (!d) return false;
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t addr = htonl(0x0A000000u + static_cast<uint32_t>(i) * 2 + k);
      if (!ans_add(d, &addr)) return false;
    }
    if (query_add(d, &client) < 0) return false;
    if (i % 10 == 0) {
      // A TLS server's name: it leaves by its ttl, set to fall due with the
      // countdowns of the others.
      const double at = d->countdown.at;
      domain_mark_ssl(d);
      d->ttl.at = at;
      domain_deadlines_changed(d);
      w.deadlines.push_back(at);
    } else {
      w.deadlines.push_back(d->countdown.at);
    }
  }
  std::sort(w.deadlines.begin(), w.deadlines.end());
  ev_prepare prepare;
  ev_prepare_init(&prepare, cb_prepare);
  ev_prepare_start(loop, &prepare);
  // Bounded: every name is due after the countdown; ten seconds more is a
  // failure, not a figure.
  const double give_up = ev_time() + countdown + 10.0;
  while (domain_count() > 0 && ev_time() < give_up) ev_run(loop, EVRUN_ONCE);
  cb_prepare(loop, &prepare, 0);
  ev_prepare_stop(loop, &prepare);
  *r = {static_cast<double>(w.within) / names, w.worst, w.last_gone - w.first_gone, w.early,
        domain_count() == 0};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--names N] [--countdown SECONDS] [--runs N]");
  const int names = args.get_int("--names", 100000, 1);
  const double countdown = args.get_double("--countdown", 1.0, 0.01);
  const int runs = args.get_int("--runs", 3, 1);
  args.done();

  double worst_share = 1.0, worst_late = 0, spread = 0;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    pass_result r{};
    if (bench::run_forked<pass_result>([&](pass_result* out) {
          return expiry_pass(names, countdown, out);
        }, &r) < 0) {
      std::fprintf(stderr, "expiry: a pass failed\n");
      return 1;
    }
    std::fprintf(stderr,
                 "expiry run %d: %.1f %% within 100 ms, worst %.1f ms late, all gone within "
                 "%.1f ms%s%s\n",
                 i + 1, 100.0 * r.within, 1e3 * r.worst, 1e3 * r.spread,
                 r.early ? ", SOME BEFORE THEIR DEADLINE" : "", r.complete ? "" : ", NOT ALL GONE");
    if (r.early || !r.complete) ok = false;
    worst_share = std::min(worst_share, r.within);
    worst_late = std::max(worst_late, r.worst);
    spread = std::max(spread, r.spread);
  }
  const bool met = ok && worst_share >= 1.0;
  std::printf("| expiry: %d names due at one instant (one in ten by its TLS ttl), share gone "
              "within 100 ms of the deadline, worst of %d | %.1f %% (worst %.1f ms late, the last "
              "gone %.1f ms after the first) | — | — | 100 %%, none early | %s |\n",
              names, runs, 100.0 * worst_share, 1e3 * worst_late, 1e3 * spread,
              met ? "yes" : "no");
  return ok ? 0 : 1;
}
