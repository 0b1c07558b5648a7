// Lookup benchmark: round trips per second through the real lookup service,
// against a plain blocking echo over the same kind of socket.
//
// The parent fills the cache by parsing the capture file, collects
// (client, address) pairs the cache knows (every cached address with one
// client from its domain's query_table), and then serves. Ours: the socket
// from unix_listen, made non-blocking, watched by namelens.server_io with
// cb_server_read on the default loop; replies leave through cb_server_write.
// Floor: a bound AF_UNIX datagram socket served by recvfrom then sendto of a
// reply as long as ours were on average in the same round. The clients are
// forked children, each bound to a path of its own, sending 8-byte requests
// for the pairs in turn and waiting for each reply with a blocking recv.
// Every process reads the same CLOCK_MONOTONIC window, so the warm-up is
// excluded and only round trips completed inside the window count.
//
// Cached domains are forgotten 30 s after they were created, so every round
// (ours and floor for each client count) starts from a freshly filled cache.
//
// Usage: bench_lookup FILE.pcap [--runs N] [--seconds S] [--warmup S]
// Details go to stderr, one markdown table row per client count to stdout.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/container_of.h"
#include "lookup/netio.h"
#include "lookup/server_cb.h"

namespace {

struct pair_req {
  uint8_t bytes[8];  // client address, answer address: the request as sent
};

// What one client reports after its window.
struct client_result {
  uint64_t round_trips;  // replies received inside the window
  uint64_t reply_bytes;  // their total length
  uint64_t empty;        // replies without a name (address not cached)
  uint64_t bad;          // replies that do not repeat the request's 8 bytes
  uint64_t errors;       // failed sends or receives (a receive timeout included)
};

struct window {
  double start;  // CLOCK_MONOTONIC: counting begins
  double end;    // sending stops
};

constexpr size_t REPLY_MAX = 1100;  // 8 address bytes, a name of up to 1024, its zero
constexpr int MAX_CLIENTS = 8;

// Socket files of a run, removed by the interrupt handler too, so that an
// interrupted benchmark leaves nothing in /tmp. Filled before the handler
// is installed; the handler only calls async-signal-safe functions.
char cleanup_paths[MAX_CLIENTS + 2][sizeof(sockaddr_un::sun_path)];
char cleanup_dir[sizeof(sockaddr_un::sun_path)];

void on_interrupt(int sig) {
  for (auto& path : cleanup_paths) unlink(path);
  rmdir(cleanup_dir);
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup(const std::string& dir) {
  snprintf(cleanup_dir, sizeof cleanup_dir, "%s", dir.c_str());
  snprintf(cleanup_paths[0], sizeof cleanup_paths[0], "%s/server", dir.c_str());
  snprintf(cleanup_paths[1], sizeof cleanup_paths[1], "%s/echo", dir.c_str());
  for (int i = 0; i < MAX_CLIENTS; ++i)
    snprintf(cleanup_paths[i + 2], sizeof cleanup_paths[i + 2], "%s/c%d", dir.c_str(), i);
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);
}

sockaddr_un unix_addr(const std::string& path) {
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// The client loop, in a child. Its socket is bound to its own path because
// the service replies to the sender's address.
[[noreturn]] void client_main(const std::string& self_path, const std::string& server_path,
                              const std::vector<pair_req>& pairs, size_t first, window w,
                              bool check_names, int result_fd) {
  client_result r{};
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un self = unix_addr(self_path);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) < 0) {
    perror("client socket");
    _exit(1);
  }
  // A lost reply must not hang the run; one second is far above any round trip.
  timeval tv{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_un server = unix_addr(server_path);
  uint8_t reply[REPLY_MAX];
  size_t k = first;
  for (;;) {
    if (bench::mono_now() >= w.end) break;
    const pair_req& q = pairs[k];
    if (++k == pairs.size()) k = 0;
    if (sendto(fd, q.bytes, sizeof q.bytes, 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server) != static_cast<ssize_t>(sizeof q.bytes)) {
      ++r.errors;
      continue;
    }
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      ++r.errors;
      continue;
    }
    const double t = bench::mono_now();
    if (t < w.start || t > w.end) continue;
    ++r.round_trips;
    r.reply_bytes += static_cast<uint64_t>(n);
    if (check_names) {
      if (n < 9 || memcmp(reply, q.bytes, 8) != 0) ++r.bad;
      else if (n == 9) ++r.empty;
    }
  }
  close(fd);
  unlink(self_path.c_str());
  const bool sent = write(result_fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  _exit(sent ? 0 : 1);
}

// The running clients of one round and what they reported.
struct client_set {
  std::vector<pid_t> pids;
  std::vector<client_result> results;
  int result_fd = -1;  // read end of the pipe every client reports into
  ev_io result_io;     // ours: watches result_fd on the default loop
  ev_timer guard;      // ours: ends a round whose clients do not report
};

int start_clients(client_set* cs, int n, const std::string& dir, const std::string& server_path,
                  const std::vector<pair_req>& pairs, window w, bool check_names) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    perror("pipe");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    const std::string self = dir + "/c" + std::to_string(i);
    const size_t first = pairs.size() * static_cast<size_t>(i) / static_cast<size_t>(n);
    const pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      break;
    }
    if (pid == 0) {
      // The parent removes the files; a client just ends.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      close(fds[0]);
      client_main(self, server_path, pairs, first, w, check_names, fds[1]);
    }
    cs->pids.push_back(pid);
  }
  close(fds[1]);
  cs->result_fd = fds[0];
  return static_cast<int>(cs->pids.size()) == n ? 0 : -1;
}

// Reads whatever reports are waiting; false at end of file or on error.
bool read_results(client_set* cs) {
  client_result r;
  for (;;) {
    const ssize_t got = read(cs->result_fd, &r, sizeof r);
    if (got == static_cast<ssize_t>(sizeof r)) {
      cs->results.push_back(r);
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
}

void stop_clients(client_set* cs, const std::string& dir) {
  // Only a round that failed leaves clients running; they are ours to end.
  if (cs->results.size() < cs->pids.size())
    for (pid_t pid : cs->pids) kill(pid, SIGKILL);
  for (pid_t pid : cs->pids) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (size_t i = 0; i < cs->pids.size(); ++i) unlink((dir + "/c" + std::to_string(i)).c_str());
  if (cs->result_fd >= 0) close(cs->result_fd);
  cs->result_fd = -1;
}

void cb_results(struct ev_loop* l, ev_io* w, int) {
  client_set* cs = CONTAINER_OF(w, client_set, result_io);
  if (!read_results(cs) || cs->results.size() == cs->pids.size()) ev_break(l, EVBREAK_ALL);
}

void cb_guard(struct ev_loop* l, ev_timer*, int) {
  std::fprintf(stderr, "lookup: clients did not report in time\n");
  ev_break(l, EVBREAK_ALL);
}

struct round_result {
  bool ok;
  double rate;  // round trips per second, all clients together
  double avg_reply;
  uint64_t empty, bad, errors;
};

round_result sum_up(const client_set& cs, const window& w) {
  round_result rr{cs.results.size() == cs.pids.size(), 0, 0, 0, 0, 0};
  uint64_t trips = 0, bytes = 0;
  for (const client_result& r : cs.results) {
    trips += r.round_trips;
    bytes += r.reply_bytes;
    rr.empty += r.empty;
    rr.bad += r.bad;
    rr.errors += r.errors;
  }
  rr.rate = static_cast<double>(trips) / (w.end - w.start);
  rr.avg_reply = trips ? static_cast<double>(bytes) / static_cast<double>(trips) : 0;
  if (!trips) rr.ok = false;
  return rr;
}

window make_window(double warmup, double seconds) {
  const double t0 = bench::mono_now();
  return {t0 + warmup, t0 + warmup + seconds};
}

round_result run_ours(int nclients, const std::string& dir, const std::vector<pair_req>& pairs,
                      double warmup, double seconds) {
  const std::string path = dir + "/server";
  const int fd = unix_listen(path.c_str());
  if (fd < 0 || set_nonblock(fd) < 0) {
    std::fprintf(stderr, "lookup: service socket set-up failed\n");
    if (fd >= 0) close(fd);
    return {};
  }
  ev_io_init(&namelens.server_io, cb_server_read, fd, EV_READ);
  ev_io_start(loop, &namelens.server_io);

  client_set cs;
  const window w = make_window(warmup, seconds);
  round_result rr{};
  if (start_clients(&cs, nclients, dir, path, pairs, w, true) == 0) {
    (void)fcntl(cs.result_fd, F_SETFL, O_NONBLOCK);
    ev_io_init(&cs.result_io, cb_results, cs.result_fd, EV_READ);
    ev_io_start(loop, &cs.result_io);
    // The loop's clock stands where its last turn left it (before the
    // floor's round); the guard counts from now.
    ev_now_update(loop);
    ev_timer_init(&cs.guard, cb_guard, w.end - bench::mono_now() + 10.0, 0.0);
    ev_timer_start(loop, &cs.guard);
    ev_run(loop, 0);
    ev_timer_stop(loop, &cs.guard);
    ev_io_stop(loop, &cs.result_io);
    rr = sum_up(cs, w);
  }
  stop_clients(&cs, dir);
  ev_io_stop(loop, &namelens.server_io);
  close(fd);
  unlink(path.c_str());
  return rr;
}

round_result run_floor(int nclients, const std::string& dir, const std::vector<pair_req>& pairs,
                       size_t reply_size, double warmup, double seconds) {
  const std::string path = dir + "/echo";
  const sockaddr_un addr = unix_addr(path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
      chmod(path.c_str(), 0666) < 0) {
    perror("echo socket");
    if (fd >= 0) close(fd);
    return {};
  }
  // Wakes the echo loop once the clients have gone quiet, to collect reports.
  timeval tv{0, 50000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  client_set cs;
  const window w = make_window(warmup, seconds);
  round_result rr{};
  if (start_clients(&cs, nclients, dir, path, pairs, w, false) == 0) {
    (void)fcntl(cs.result_fd, F_SETFL, O_NONBLOCK);
    std::vector<uint8_t> buf(std::max(reply_size, REPLY_MAX), 0);
    bool open = true;
    while (open && cs.results.size() < cs.pids.size()) {
      sockaddr_un from;
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 0) {
        (void)sendto(fd, buf.data(), reply_size, 0, reinterpret_cast<const sockaddr*>(&from),
                     from_len);
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) {
        perror("echo recvfrom");
        break;
      }
      open = read_results(&cs);
      if (bench::mono_now() > w.end + 10.0) {
        std::fprintf(stderr, "lookup: clients did not report in time\n");
        break;
      }
    }
    rr = sum_up(cs, w);
  }
  stop_clients(&cs, dir);
  close(fd);
  unlink(path.c_str());
  return rr;
}

// Parses the capture file into a fresh cache and collects the pairs.
bool fill_cache(const char* pcap_path, std::vector<pair_req>* pairs) {
  namelens_free(&namelens);
  namelens_init(&namelens);
  pcap_ptr p = bench::open_filtered(pcap_path);
  if (!p) return false;
  // New domains' timers count from now, not from the end of the last round.
  ev_now_update(loop);
  if (pcap_loop(p.get(), -1, parse_packet, nullptr) < 0) {
    std::fprintf(stderr, "pcap_loop: %s\n", pcap_geterr(p.get()));
    return false;
  }
  pairs->clear();
  for (domain* d = namelens.newest_domain; d; d = d->older) {
    if (!d->query_table.count) continue;
    uint32_t c = 0;
    bool first = true;
    key_set_each(d->query_table, [&](addr4 k) {
      if (first) c = k;
      first = false;
    });
    key_set_each(d->ans_table, [&](addr4 a) {
      pair_req q;
      memcpy(q.bytes, &c, 4);
      memcpy(q.bytes + 4, &a, 4);
      pairs->push_back(q);
    });
  }
  return !pairs->empty();
}

struct series {
  std::vector<double> ours, floor;
};

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 1, "FILE.pcap [--runs N] [--seconds S] [--warmup S]");
  const char* pcap_path = args.positional(0);
  const int runs = args.get_int("--runs", 3, 1);
  const double seconds = args.get_double("--seconds", 3.0, 0.0);
  const double warmup = args.get_double("--warmup", 0.5, 0.0);
  args.done();
  const int counts[] = {1, 4, MAX_CLIENTS};
  constexpr int kinds = sizeof counts / sizeof counts[0];
  // Every round of ours and of the floor after a fill must end well within the
  // 30 s after which the round's cache begins to expire.
  if (seconds <= 0 || 2 * kinds * (seconds + warmup) > 25.0)
    args.fail("--seconds and --warmup must keep a round under 25 s");
  signal(SIGPIPE, SIG_IGN);
  if (!bench::daemon_state_init()) return 1;

  char dir_template[] = "/tmp/namelens-bench-XXXXXX";
  if (!mkdtemp(dir_template)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  install_cleanup(dir);

  series s[kinds];
  bool ok = true;
  std::vector<pair_req> pairs;
  for (int run = 0; ok && run < runs; ++run) {
    if (!fill_cache(pcap_path, &pairs)) {
      std::fprintf(stderr, "lookup: filling the cache failed\n");
      ok = false;
      break;
    }
    std::fprintf(stderr, "lookup round %d: %zu cached (client, address) pairs\n", run + 1,
                 pairs.size());
    for (int c = 0; ok && c < kinds; ++c) {
      const round_result o = run_ours(counts[c], dir, pairs, warmup, seconds);
      if (!o.ok || o.bad || o.empty) {
        std::fprintf(stderr,
                     "lookup: ours with %d clients failed (%llu bad, %llu empty replies)\n",
                     counts[c], static_cast<unsigned long long>(o.bad),
                     static_cast<unsigned long long>(o.empty));
        ok = false;
        break;
      }
      const size_t reply_size = static_cast<size_t>(std::lround(o.avg_reply));
      const round_result f = run_floor(counts[c], dir, pairs, reply_size, warmup, seconds);
      if (!f.ok) {
        std::fprintf(stderr, "lookup: floor with %d clients failed\n", counts[c]);
        ok = false;
        break;
      }
      std::fprintf(stderr,
                   "lookup round %d, %d client(s): ours %.0f/s (average reply %.1f bytes, "
                   "%llu errors), floor %.0f/s (%zu-byte replies, %llu errors)\n",
                   run + 1, counts[c], o.rate, o.avg_reply,
                   static_cast<unsigned long long>(o.errors), f.rate, reply_size,
                   static_cast<unsigned long long>(f.errors));
      s[c].ours.push_back(o.rate);
      s[c].floor.push_back(f.rate);
    }
  }
  rmdir(dir.c_str());
  if (!ok) return 1;

  for (int c = 0; c < kinds; ++c) {
    const double ours = bench::median(s[c].ours);
    const double floor = bench::median(s[c].floor);
    const double share = ours / floor;
    std::printf("| lookup: %d client%s, %g s, median of %d | %.1f k/s | %.1f k/s | %.2f | "
                "≤ 1.15 | %s |\n",
                counts[c], counts[c] == 1 ? "" : "s", seconds, runs, ours / 1e3, floor / 1e3,
                floor / ours, share >= 1 / 1.15 ? "yes" : "no");
  }
  return 0;
}
