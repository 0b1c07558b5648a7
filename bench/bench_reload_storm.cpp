// Reload storm benchmark: how long lookups wait while the rules are reloaded
// over and over, against the same run without reloads.
//
// Each run is a child of its own with a freshly started daemon's state: the
// default loop, the context, three pattern groups of five patterns each read
// from a pattern directory made for the run (two of the groups hold a text
// that 10 % of the names contain), a blacklist list of cached names with its
// command file, and N cached names, each made by parse_packet from an answer
// frame (one name, one address, 250 clients in turn). The runner is in its
// dry run (runner_set_dry_run): a counting hook takes every command matching
// selects, so no process starts and the figure is what the loop itself is
// held for. On the loop:
//
//  - the eight signal watchers of namelens_main, with cb_signal_handler;
//  - the lookup socket (unix_listen, cb_server_read), as the daemon serves it;
//  - a 10 ms timer that hands parse_packet the answers due at 500 a second
//    (re-answers of matched names: each selects its group's command), as a
//    capture would after the loop was held: the backlog at once.
//
// A client thread sends lookups of cached (client, address) pairs, one at a
// time and each waited for, one per millisecond (the next at once after a
// reply that took longer), and takes each round trip. While a reload holds
// the loop, a lookup waits for it to end. In the storm run a second thread
// raises SIGRTMAX-3 (reload the rules) every 10 ms, which the daemon's own
// watcher serves. The quiet run is the same without the signals. Lookups
// sent inside the measured window count; the run fails when a reply is
// missing or has no name, when the storm run re-checked nothing, or when the
// quiet run re-checked anything.
//
// Figures: p50, p99 and the longest round trip of each run; the row gives
// the medians over the runs of each kind (the longest: the longest of all)
// and the ratio of the storm's p99 to the quiet one's.
//
// Usage: bench_reload_storm [--names N] [--seconds S] [--warmup S] [--runs R]
// Details go to stderr, one markdown table row to stdout.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_frames.h"
#include "bench/bench_util.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/container_of.h"
#include "core/namelens.h"
#include "lookup/netio.h"
#include "lookup/server_cb.h"
#include "rules/blacklist.h"
#include "rules/pattern.h"
#include "rules/runner.h"

namespace {

constexpr int CLIENTS = 250;
constexpr double LOOKUP_INTERVAL = 0.001;  // one lookup per millisecond
constexpr double SIGNAL_INTERVAL = 0.010;  // one reload signal per 10 ms
constexpr double FEED_INTERVAL = 0.010;    // the answer feed's timer
constexpr double ANSWERS_PER_SECOND = 500;
constexpr int BLACKLIST_NAMES = 1000;

// One zone in ten is matched: name i lies in ZONES[i % 20].
const char* const ZONES[20] = {"news",  "mail",  "shop",  "video", "cdn",    "static",  "img",
                               "api",   "docs",  "wiki",  "games", "music",  "maps",    "cloud",
                               "photo", "blog",  "forum", "store", "adserv", "tracker"};
const int MATCHED_ZONES[2] = {18, 19};

// The first line of each group is its command; the others are patterns.
// "adserv" and "tracker" are each in one group; no name holds any other.
const char* const GROUPS[3][6] = {
    {"/bin/true $IP", "qqzx", "xjqv", "zzkq", "vvqjw", "adserv"},
    {"/bin/true $IP", "jjxq.", ".qxz", "wq9zq", "kkzzq", "tracker"},
    {"/bin/true $IP", "zqzq", "qvqv", "jzjz", "xqxqx", "zvzq"},
};

bool matched(int i) {
  const int z = i % 20;
  return z == MATCHED_ZONES[0] || z == MATCHED_ZONES[1];
}

std::string name_of(int i) { return "h" + std::to_string(i) + "." + ZONES[i % 20] + ".storm.test"; }
uint32_t client_of(int i) {
  return htonl(ntohl(bench::ipv4("10.0.0.1")) + static_cast<uint32_t>(i % CLIENTS));
}
uint32_t address_of(int i) {
  return htonl(ntohl(bench::ipv4("100.64.0.0")) + static_cast<uint32_t>(i));
}

// What the dry-run hook saw: commands of re-checks (no client) and of answers.
long rechecked = 0;
long answered = 0;

void count_command(const char*, const char*, const char*, const void* client, bool) {
  if (client)
    ++answered;
  else
    ++rechecked;
}

struct run_result {
  double p50, p99, max;  // round trips of the window's lookups, seconds
  long lookups;          // sent inside the window
  long missing;          // of those: no reply within a second
  long empty;            // of those: a reply without a name
  long signals;          // reload signals raised
  long rechecked;        // commands the reloads selected
  long answered;         // commands the fed answers selected
  long fed;              // answers fed during the window
  double seconds;        // the window
};

struct window {
  double start, end;
};

// The client: one lookup at a time, each waited for (a reply lost for a
// second counts as missing), the next one a millisecond after the last was
// due, or at once when that time has passed. A lookup's round trip is the
// time from its send to its reply; the lookups sent inside the window
// count. At the end the loop's async watcher ends the run.
struct client_state {
  std::string server, self;
  window w;
  int names;
  ev_async* done;
  std::vector<double> rtt;  // of the window's lookups that were answered
  long lookups = 0, missing = 0, empty = 0;
};

void block_signals() {
  // The reload signal and the rest are the main thread's, as in the daemon.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Sleeps until the CLOCK_MONOTONIC time t (bench::mono_now's clock).
void sleep_until(double t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t);
  ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void client_run(client_state* c, int fd, const sockaddr_un& to) {
  // Pairs in a stride through all names, so that lookups spread over the cache.
  const long stride = c->names % 7919 ? 7919 : 1;
  double next = bench::mono_now();
  for (long j = 0;; ++j) {
    sleep_until(next);
    const double t0 = bench::mono_now();
    if (t0 >= c->w.end) break;
    const int i = static_cast<int>((j * stride) % c->names);
    uint8_t req[8], reply[1100];
    const uint32_t client = client_of(i), address = address_of(i);
    memcpy(req, &client, 4);
    memcpy(req + 4, &address, 4);
    const bool sent =
        sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 8;
    ssize_t n = -1;
    // Only a reply to this request: one that came after a lost reply's
    // timeout would be for an earlier pair.
    while (sent && (n = recv(fd, reply, sizeof reply, 0)) >= 8 && memcmp(reply, req, 8) != 0) {
    }
    const double t1 = bench::mono_now();
    if (t0 >= c->w.start) {
      ++c->lookups;
      if (n < 8)
        ++c->missing;
      else if (n <= 9)
        ++c->empty;  // no name: the pair is not cached
      else
        c->rtt.push_back(t1 - t0);
    }
    next = std::max(next + LOOKUP_INTERVAL, t1);
  }
}

void client_main(client_state* c) {
  block_signals();
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un me{}, to{};
  me.sun_family = to.sun_family = AF_UNIX;
  strncpy(me.sun_path, c->self.c_str(), sizeof me.sun_path - 1);
  strncpy(to.sun_path, c->server.c_str(), sizeof to.sun_path - 1);
  unlink(c->self.c_str());
  timeval tv{1, 0};
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
    client_run(c, fd, to);
  } else {
    perror("storm: client socket");
    c->missing = -1;
  }
  if (fd >= 0) close(fd);
  unlink(c->self.c_str());
  ev_async_send(loop, c->done);
}

// SIGRTMAX-3 to the process every 10 ms through the window.
void storm_main(window w, std::atomic<long>* raised) {
  block_signals();
  const int sig = SIGRTMAX - 3;
  const pid_t self = getpid();
  for (double next = w.start; next < w.end; next += SIGNAL_INTERVAL) {
    sleep_until(next);
    kill(self, sig);
    ++*raised;
  }
}

// The answer feed: frames of matched names, handed to parse_packet at the
// rate due since the start, whatever time the loop was held for.
struct feed_state {
  ev_timer timer;
  const std::vector<uint8_t>* frames;  // every name's frame
  const int* matched;                  // indexes of the matched names' frames
  size_t matched_count;
  size_t next;
  double start;
  window w;
  long fed;            // since the start
  long fed_in_window;
};

void cb_feed(struct ev_loop*, ev_timer* t, int) {
  feed_state* f = CONTAINER_OF(t, feed_state, timer);
  const double now = bench::mono_now();
  const long due = static_cast<long>((now - f->start) * ANSWERS_PER_SECOND);
  for (; f->fed < due; ++f->fed) {
    const std::vector<uint8_t>& frame = f->frames[f->matched[f->next]];
    if (++f->next == f->matched_count) f->next = 0;
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
    parse_packet(nullptr, &h, frame.data());
    if (now >= f->w.start && now < f->w.end) ++f->fed_in_window;
  }
}

void cb_done(struct ev_loop* l, ev_async*, int) { ev_break(l, EVBREAK_ALL); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[at];
}

bool one_run(const std::string& dir, const std::vector<std::vector<uint8_t>>& frames, int names,
             bool storm, double warmup, double seconds, run_result* r) {
  if (!bench::daemon_state_init()) return false;
  // The rules as the daemon loads them at start-up, before any traffic.
  configs.pattern_dir = g_strdup((dir + "/patterns").c_str());
  configs.default_ipset_dir = g_strdup((dir + "/cmds").c_str());
  load_pattern_file();
  if (g_slist_length(namelens.regex_groups) != 3) {
    std::fprintf(stderr, "storm: the pattern groups did not load\n");
    return false;
  }
  pat_list = load_pat_list((dir + "/lists").c_str(), (dir + "/cmds").c_str(), nullptr);
  if (!pat_list) {
    std::fprintf(stderr, "storm: the blacklist did not load\n");
    return false;
  }
  runner_set_dry_run(count_command);

  // Domains' countdowns are armed on the loop's clock: bring it to now.
  ev_now_update(loop);
  for (const auto& f : frames) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    parse_packet(nullptr, &h, f.data());
  }
  if (static_cast<unsigned>(domain_count()) != static_cast<guint>(names)) {
    std::fprintf(stderr, "storm: %u names cached, %d made\n",
                 static_cast<unsigned>(domain_count()), names);
    return false;
  }

  static ev_signal signal_watchers[8];
  const int watched[8] = {SIGINT,       SIGTERM,      SIGPIPE,      SIGRTMAX,
                          SIGRTMAX - 1, SIGRTMAX - 2, SIGRTMAX - 3, SIGRTMAX - 4};
  for (int i = 0; i < 8; ++i) {
    ev_signal_init(&signal_watchers[i], cb_signal_handler, watched[i]);
    ev_signal_start(loop, &signal_watchers[i]);
  }
  const std::string sock = dir + "/s";
  const int fd = unix_listen(sock.c_str());
  if (fd < 0 || set_nonblock(fd) < 0) return false;
  ev_io_init(&namelens.server_io, cb_server_read, fd, EV_READ);
  ev_io_start(loop, &namelens.server_io);
  ev_async done;
  ev_async_init(&done, cb_done);
  ev_async_start(loop, &done);

  const double t0 = bench::mono_now();
  const window w{t0 + warmup, t0 + warmup + seconds};
  std::vector<int> matched_names;
  for (int i = 0; i < names; ++i)
    if (matched(i)) matched_names.push_back(i);
  feed_state feed{};
  feed.frames = frames.data();
  feed.matched = matched_names.data();
  feed.matched_count = matched_names.size();
  feed.start = t0;
  feed.w = w;
  ev_now_update(loop);
  ev_timer_init(&feed.timer, cb_feed, FEED_INTERVAL, FEED_INTERVAL);
  ev_timer_start(loop, &feed.timer);

  rechecked = answered = 0;
  client_state cs;
  cs.server = sock;
  cs.self = dir + "/c";
  cs.w = w;
  cs.names = names;
  cs.done = &done;
  std::atomic<long> raised{0};
  std::thread client(client_main, &cs);
  std::thread storm_thread;
  if (storm) storm_thread = std::thread(storm_main, w, &raised);
  ev_run(loop, 0);
  client.join();
  if (storm_thread.joinable()) storm_thread.join();
  // Signals raised at the very end are served before the counts are taken.
  ev_run(loop, EVRUN_NOWAIT);
  ev_timer_stop(loop, &feed.timer);
  ev_async_stop(loop, &done);
  ev_io_stop(loop, &namelens.server_io);
  for (auto& s : signal_watchers) ev_signal_stop(loop, &s);
  close(fd);
  unlink(sock.c_str());
  runner_set_dry_run(nullptr);

  *r = {quantile(cs.rtt, 0.5), quantile(cs.rtt, 0.99),
        cs.rtt.empty() ? 0 : *std::max_element(cs.rtt.begin(), cs.rtt.end()),
        cs.lookups, cs.missing, cs.empty, raised.load(), rechecked, answered,
        feed.fed_in_window, seconds};
  if (cs.missing != 0 || cs.empty != 0 || cs.lookups == 0) {
    std::fprintf(stderr, "storm: %ld of %ld lookups unanswered, %ld without the name\n",
                 cs.missing, cs.lookups, cs.empty);
    return false;
  }
  if (storm ? rechecked == 0 : rechecked != 0) {
    std::fprintf(stderr, "storm: %ld commands re-checked in the %s run\n", rechecked,
                 storm ? "storm" : "quiet");
    return false;
  }
  return true;
}

bool write_rules(const std::string& dir, int names) {
  std::error_code ec;
  for (const char* sub : {"/patterns", "/lists", "/cmds"})
    if (!std::filesystem::create_directories(dir + sub, ec) || ec) return false;
  for (int g = 0; g < 3; ++g) {
    std::ofstream f(dir + "/patterns/group" + std::to_string(g));
    for (const char* line : GROUPS[g]) f << line << "\n";
    if (!f) return false;
  }
  // The blacklist: cached names of one matched zone.
  std::ofstream l(dir + "/lists/storm");
  for (int i = MATCHED_ZONES[1], n = 0; i < names && n < BLACKLIST_NAMES; i += 20, ++n)
    l << name_of(i) << "\n";
  std::ofstream c(dir + "/cmds/storm.default");
  c << "$bench_storm_set\n";
  return static_cast<bool>(l) && static_cast<bool>(c);
}

struct summary {
  std::vector<double> p50, p99;
  double max = 0;
  void add(const run_result& r) {
    p50.push_back(r.p50);
    p99.push_back(r.p99);
    max = std::max(max, r.max);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--names N] [--seconds S] [--warmup S] [--runs R]");
  const int names = args.get_int("--names", 100000, 20, 1000000);
  const double seconds = args.get_double("--seconds", 3.0, 0.0);
  const double warmup = args.get_double("--warmup", 0.3, 0.0);
  const int runs = args.get_int("--runs", 3, 1);
  args.done();
  // Every lookup must find its pair: the run ends well inside the 30 s after
  // which the cached names are forgotten.
  if (seconds <= 0 || seconds + warmup > 20.0)
    args.fail("--seconds and --warmup must keep a run above 0 and under 20 s");
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/nl-bench-storm-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  if (!write_rules(dir, names)) {
    std::fprintf(stderr, "storm: cannot write the rules under %s\n", dir.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(static_cast<size_t>(names));
  const uint32_t server = bench::ipv4("192.0.2.53");
  for (int i = 0; i < names; ++i)
    frames.push_back(bench::dns_answer_frame(server, client_of(i), name_of(i), address_of(i),
                                             static_cast<uint16_t>(i)));

  summary quiet, storm;
  bool ok = true;
  for (int i = 0; ok && i < runs; ++i) {
    run_result q{}, s{};
    ok = bench::run_forked<run_result>(
             [&](run_result* r) { return one_run(dir, frames, names, false, warmup, seconds, r); },
             &q) == 0 &&
         bench::run_forked<run_result>(
             [&](run_result* r) { return one_run(dir, frames, names, true, warmup, seconds, r); },
             &s) == 0;
    if (!ok) break;
    for (const run_result* r : {&q, &s})
      std::fprintf(stderr,
                   "storm run %d, %s: %ld lookups, p50 %.3f ms, p99 %.3f ms, max %.3f ms; %ld "
                   "reload signals, %ld commands re-checked; %ld answers fed (%.0f/s), %ld "
                   "commands from answers\n",
                   i + 1, r == &q ? "quiet" : "storm", r->lookups, r->p50 * 1e3, r->p99 * 1e3,
                   r->max * 1e3, r->signals, r->rechecked, r->fed, r->fed / r->seconds,
                   r->answered);
    quiet.add(q);
    storm.add(s);
  }
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "storm: a run failed\n");
    return 1;
  }
  const double sp99 = bench::median(storm.p99), qp99 = bench::median(quiet.p99);
  const double ratio = sp99 / qp99;
  std::printf("| lookups during a reload storm: SIGRTMAX-3 every 10 ms, %d cached names (10 %% "
              "matched by 3×5 patterns), %.0f matched answers/s, 1 lookup/ms, %g s, median of "
              "%d | p99 %.2f ms (p50 %.2f ms, max %.1f ms) | p99 %.2f ms (p50 %.2f ms, max %.1f "
              "ms) without reloads | %.1f | ratio ≤ 2 | %s |\n",
              names, ANSWERS_PER_SECOND, seconds, runs, sp99 * 1e3, bench::median(storm.p50) * 1e3,
              storm.max * 1e3, qp99 * 1e3, bench::median(quiet.p50) * 1e3, quiet.max * 1e3, ratio,
              ratio <= 2.0 ? "yes" : "no");
  return 0;
}
