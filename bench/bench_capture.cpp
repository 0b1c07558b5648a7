// Capture cost benchmark: what the daemon's live captures cost beside
// tcpdump on the same replay, in one run.
//
// In a network namespace of its own (gone with the process) a veth pair
// va/vb is made, and the daemon binary runs there with va in its interface
// file and the query log on (its database from the NAMELENS_DB_* settings,
// as the daemon reads them; bench/run and bench/smoke start a private
// MariaDB). Each measurement starts a fresh daemon (or tcpdump) and sends
// distinct DNS answers (one name, one address, 200 clients in turn) out of
// va through an AF_PACKET socket; both captures see them leave.
//
// 1. CPU per captured frame, all threads (/proc/PID/task/*/schedstat), at
//    50 k and 20 k frames/s paced one frame at a time, against tcpdump
//    --immediate-mode with the daemon's filter on the same replay; rounds
//    interleaved, the median of each.
// 2. The kernel ring each capture maps: the sizes of the packet-socket
//    mappings ("socket:[...]") in /proc/PID/smaps, the daemon's and
//    tcpdump's (its default 2 MiB block ring).
// 3. From an answer's receipt by the client (its send out of va returned:
//    the veth has handed it over) to the lookup socket answering with its
//    name: a client of the lookup socket asks for the pair right away and
//    again until the name comes; the median and the 99th percentile over
//    the probes, with nothing else on the wire and under 20 k answers/s
//    sent by a second thread (a working set of 20,000 answers, repeated).
// 4. From an answer's receipt by the client to its address in a kernel
//    ipset, through a blacklist whose command file holds the ipset short
//    form (in-process, --ipset_native): polled with libipset's "test".
// 5. A sender at top speed (sendmmsg, 64 at once): its rate with the
//    daemon capturing over its rate with nothing capturing (tcpdump's own
//    ratio beside it).
//
// Needs root, tcpdump and the ipset tool. Usage:
//   bench_capture NAMELENS_BIN [--frames N] [--runs R] [--probes N] [--top-frames N]
// Details go to stderr, markdown table rows to stdout.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libipset/ipset.h>
#include <libipset/types.h>

#include "bench/bench_frames.h"
#include "bench/bench_util.h"
#include "cache/capture.h"
#include "core/configs.h"

namespace {

constexpr int CLIENTS = 200;
constexpr double DRAIN_SECONDS = 0.5;  // after a replay, before the CPU is read again
constexpr double LOAD_RATE = 20000;

int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// Answers numbered from `first`: every number its own name and address.
std::vector<std::vector<uint8_t>> make_frames(uint32_t first, int n) {
  std::vector<std::vector<uint8_t>> v;
  v.reserve(static_cast<size_t>(n));
  const uint32_t server = bench::ipv4("10.77.255.254");
  const uint32_t first_addr = ntohl(bench::ipv4("100.64.0.0"));
  for (int i = 0; i < n; ++i) {
    const uint32_t k = first + static_cast<uint32_t>(i);
    char client[32];
    snprintf(client, sizeof client, "10.77.0.%u", 1 + k % CLIENTS);
    v.push_back(bench::dns_answer_frame(server, bench::ipv4(client), "c" + std::to_string(k) +
                                        ".capture.test", htonl(first_addr + k),
                                        static_cast<uint16_t>(k)));
  }
  return v;
}

// CPU time of each thread of the process, by thread id, and its name.
struct thread_cpu {
  std::string tid, name;
  uint64_t ns;
};
std::vector<thread_cpu> cpu_by_thread(pid_t pid) {
  std::vector<thread_cpu> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "schedstat"), c(e.path() / "comm");
    thread_cpu t{e.path().filename().string(), "", 0};
    std::getline(c, t.name);
    if (f >> t.ns) out.push_back(t);
  }
  return out;
}

// The sizes in KiB of the process's packet-ring mappings.
std::vector<long> ring_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<long> out;
  std::string line;
  bool ring = false;
  while (std::getline(f, line)) {
    if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') != std::string::npos &&
        line.rfind("Size:", 0) != 0) {
      ring = line.find("socket:[") != std::string::npos;
    } else if (ring && line.rfind("Size:", 0) == 0) {
      out.push_back(std::atol(line.c_str() + 5));
      ring = false;
    }
  }
  return out;
}

struct child {
  pid_t pid = -1;
  std::string log;  // its standard error, in a file
};

bool log_has(const std::string& path, const char* what) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str().find(what) != std::string::npos;
}

bool wait_log(const child& c, const char* what, double seconds) {
  const double end = bench::mono_now() + seconds;
  while (bench::mono_now() < end) {
    if (log_has(c.log, what)) return true;
    int status;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) return false;
    usleep(20000);
  }
  return false;
}

bool spawn(child* c, std::vector<std::string> args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&c->pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  c->log = log;
  if (rc != 0) {
    fprintf(stderr, "capture: cannot start %s: %s\n", argv[0], strerror(rc));
    c->pid = -1;
    return false;
  }
  return true;
}

void stop(child* c, int sig) {
  if (c->pid <= 0) return;
  kill(c->pid, sig);
  int status = 0;
  while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  c->pid = -1;
}

struct setup {
  std::string bin, dir;
  int ifindex;
};

bool start_daemon(const setup& s, child* c, bool blacklist = false) {
  const std::string log = s.dir + "/daemon.log";
  std::vector<std::string> args = {s.bin, "-d", "4", "-u", s.dir + "/lookup.sock", "-i",
                                   s.dir + "/interfaces"};
  if (blacklist)
    args.insert(args.end(), {"--ipset_native", "--default_pattern_dir", s.dir + "/lists",
                             "--default_ipset_dir", s.dir + "/cmds"});
  if (!spawn(c, args, log)) return false;
  // WARNING and worse in the log; "ready sniff" is an INFO line, so the
  // lookup socket and a first answer tell that the capture runs.
  for (int i = 0; i < 250; ++i) {
    struct stat st;
    if (stat((s.dir + "/lookup.sock").c_str(), &st) == 0) break;
    usleep(20000);
  }
  usleep(500000);  // the log thread: its database and its capture on "any"
  int status;
  if (waitpid(c->pid, &status, WNOHANG) == c->pid) {
    std::ifstream f(log);
    std::stringstream t;
    t << f.rdbuf();
    fprintf(stderr, "capture: the daemon ended at start:\n%s\n", t.str().c_str());
    c->pid = -1;
    return false;
  }
  return true;
}

bool start_tcpdump(const setup& s, child* c, bool immediate) {
  std::vector<std::string> args = {"tcpdump", "-n", "-Q", "out", "-i", "va"};
  if (immediate) args.push_back("--immediate-mode");
  args.insert(args.end(), {"-w", "/dev/null", filter_rule_ssl});
  if (!spawn(c, args, s.dir + "/tcpdump.log")) return false;
  if (!wait_log(*c, "listening on", 10)) {
    fprintf(stderr, "capture: tcpdump did not start listening\n");
    stop(c, SIGINT);
    return false;
  }
  return true;
}

// Sends each frame when its time comes, `rate` frames a second, spinning
// in between; returns false when a send fails.
bool paced_send(int ifindex, const std::vector<std::vector<uint8_t>>& frames, double rate,
                const std::atomic<bool>* stop_flag = nullptr) {
  sockaddr_ll to;
  const int s = bench::frame_socket(ifindex, &to);
  if (s < 0) return false;
  const double t0 = bench::mono_now();
  bool ok = true;
  for (size_t i = 0; i < frames.size() && ok; ++i) {
    if (stop_flag && stop_flag->load(std::memory_order_relaxed)) break;
    // Slept, not spun, for the same reason as the probes' pauses.
    const double due = t0 + static_cast<double>(i) / rate;
    const timespec at{static_cast<time_t>(due), static_cast<long>((due - std::floor(due)) * 1e9)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const auto& f = frames[i];
    for (int tries = 0; tries < 100; ++tries) {
      if (sendto(s, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(f.size()))
        break;
      if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
        perror("capture: sendto");
        ok = false;
        break;
      }
    }
  }
  close(s);
  return ok;
}

// Frames per second of a sender at top speed.
double top_speed(int ifindex, const std::vector<std::vector<uint8_t>>& frames) {
  double t = 0;
  const long sent = bench::send_at_top_speed(ifindex, frames, &t);
  return sent > 0 && t > 0 ? static_cast<double>(sent) / t : 0;
}

// CPU of all the process's threads per frame of a paced replay.
double cpu_per_frame(pid_t pid, int ifindex, const std::vector<std::vector<uint8_t>>& frames,
                     double rate, bool* ok) {
  const auto before = cpu_by_thread(pid);
  *ok = paced_send(ifindex, frames, rate) && *ok;
  usleep(static_cast<useconds_t>(DRAIN_SECONDS * 1e6));
  const auto after = cpu_by_thread(pid);
  const double per = 1e3 * static_cast<double>(frames.size());
  uint64_t sum = 0;
  std::string each;
  for (const auto& a : after) {
    uint64_t was = 0;
    for (const auto& b : before)
      if (b.tid == a.tid) was = b.ns;
    sum += a.ns - was;
    char line[96];
    snprintf(line, sizeof line, " %s %.2f", a.name.c_str(), static_cast<double>(a.ns - was) / per);
    each += line;
  }
  fprintf(stderr, "  per thread (us/frame):%s\n", each.c_str());
  return static_cast<double>(sum) / per;
}

// A client of the lookup socket bound to a path of its own.
struct lookup_client {
  int fd = -1;
  sockaddr_un srv{};
  bool open(const std::string& dir) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    snprintf(me.sun_path, sizeof me.sun_path, "%s/probe", dir.c_str());
    unlink(me.sun_path);
    srv.sun_family = AF_UNIX;
    snprintf(srv.sun_path, sizeof srv.sun_path, "%s/lookup.sock", dir.c_str());
    timeval tv{0, 50000};
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }
  ~lookup_client() {
    if (fd >= 0) close(fd);
  }
  // True when the reply names the pair.
  bool known(const uint8_t req[8]) {
    if (sendto(fd, req, 8, 0, reinterpret_cast<const sockaddr*>(&srv), sizeof srv) != 8)
      return false;
    char reply[1200];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    return n > 9;
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1);
  return v[at];
}

// Sends the frames one by one, each a few milliseconds after the one
// before, and takes the time from each send to the first seen(i) that holds
// (polled for up to 0.2 s); empty, with `never` and the probe's number on
// stderr, when one is never seen.
template <class Seen>
std::vector<double> time_probes(int ifindex, const std::vector<std::vector<uint8_t>>& frames,
                                const char* never, Seen seen) {
  std::vector<double> lat;
  sockaddr_ll to;
  const int sock = bench::frame_socket(ifindex, &to);
  if (sock < 0) return lat;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (sendto(sock, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(f.size()))
      continue;
    const double t0 = bench::mono_now();
    bool found = false;
    while (!found && bench::mono_now() - t0 < 0.2) found = seen(i);
    if (!found) {
      fprintf(stderr, "capture: %s %zu\n", never, i);
      lat.clear();
      break;
    }
    lat.push_back(bench::mono_now() - t0);
    usleep(2000 + static_cast<useconds_t>(i % 7) * 150);
  }
  close(sock);
  return lat;
}

// Receipt-to-lookup latencies of `probes` answers sent one by one; empty
// when a name never came.
std::vector<double> probe_latency(const setup& s, uint32_t first, int probes) {
  lookup_client lc;
  if (!lc.open(s.dir)) {
    perror("capture: lookup client");
    return {};
  }
  const uint32_t first_addr = ntohl(bench::ipv4("100.64.0.0"));
  return time_probes(s.ifindex, make_frames(first, probes), "never named: probe", [&](size_t i) {
    const uint32_t k = first + static_cast<uint32_t>(i);
    char client[32];
    snprintf(client, sizeof client, "10.77.0.%u", 1 + k % CLIENTS);
    uint8_t req[8];
    const uint32_t c = bench::ipv4(client), a = htonl(first_addr + k);
    memcpy(req, &c, 4);
    memcpy(req + 4, &a, 4);
    return lc.known(req);
  });
}

constexpr char LAT_SET[] = "nl_capture_lat";

int quiet_error(struct ipset*, void*, int, const char*, ...) { return -1; }
int quiet_standard_error(struct ipset*, void*) { return -1; }
int quiet_print(struct ipset_session*, void*, const char*, ...) { return 0; }

// Answer to address in the set: the answers numbered from `first` are those
// of the blacklist; each is sent alone and the set polled until it holds
// the address.
std::vector<double> set_latency(const setup& s, uint32_t first, int probes) {
  ipset_load_types();
  struct ipset* h = ipset_init();
  if (!h) {
    fprintf(stderr, "capture: libipset does not start\n");
    return {};
  }
  ipset_custom_printf(h, quiet_error, quiet_standard_error, quiet_print, nullptr);
  const uint32_t first_addr = ntohl(bench::ipv4("100.64.0.0"));
  auto lat = time_probes(s.ifindex, make_frames(first, probes), "never in the set: probe",
                         [&](size_t i) {
    const uint32_t a = first_addr + first + static_cast<uint32_t>(i);
    char line[128];
    snprintf(line, sizeof line, "test %s %u.%u.%u.%u", LAT_SET, a >> 24, (a >> 16) & 255,
             (a >> 8) & 255, a & 255);
    if (ipset_parse_line(h, line) == 0) return true;
    // A pause between polls that gives the CPU up: a poller that spins
    // keeps the daemon, woken on this CPU by the answer just sent, from
    // running for a scheduler slice (about 5 ms here).
    usleep(20);
    return false;
  });
  ipset_fini(h);
  return lat;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 1, "NAMELENS_BIN [--frames N] [--runs R] [--probes N] [--top-frames N]");
  const std::string bin = args.positional(0);
  const int n = args.get_int("--frames", 100000, 100);
  const int runs = args.get_int("--runs", 3, 1);
  const int probes = args.get_int("--probes", 1000, 10);
  const int top_frames = args.get_int("--top-frames", 200000, 1000);
  args.done();
  if (geteuid() != 0) {
    fprintf(stderr, "capture: needs root (a network namespace, live captures)\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_TIMERSLACK, 1UL);  // the pauses and the pacing as asked, not 50 µs later
  if (unshare(CLONE_NEWNET) != 0) {
    perror("capture: unshare(CLONE_NEWNET)");
    return 1;
  }
  if (sh("ip link set lo up") != 0 || sh("ip link add va type veth peer name vb") != 0 ||
      sh("ip link set va up") != 0 || sh("ip link set vb up") != 0) {
    fprintf(stderr, "capture: cannot make the veth pair (iproute2 is needed)\n");
    return 1;
  }
  char tmpl[] = "/tmp/nl-capture-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("capture: mkdtemp");
    return 1;
  }
  setup s{bin, tmpl, static_cast<int>(if_nametoindex("va"))};
  if (FILE* f = fopen((s.dir + "/interfaces").c_str(), "we")) {
    fputs("va\n", f);
    fclose(f);
  }

  // Every replay its own answers: numbers never repeat within the run.
  uint32_t next = 0;
  auto fresh = [&next](int count) {
    auto v = make_frames(next, count);
    next += static_cast<uint32_t>(count);
    return v;
  };
  const double rates[] = {50000, 20000};
  std::vector<double> ours[2], floor[2];
  std::vector<long> our_rings, tcpdump_rings;
  bool ok = true;
  for (int r = 0; ok && r < runs; ++r) {
    for (int k = 0; ok && k < 2; ++k) {
      child d;
      ok = start_daemon(s, &d);
      if (!ok) break;
      const double o = cpu_per_frame(d.pid, s.ifindex, fresh(n), rates[k], &ok);
      if (r == 0 && k == 0) our_rings = ring_kib(d.pid);
      const bool drops = log_has(d.log, "kernel dropped");
      stop(&d, SIGTERM);
      child t;
      ok = ok && start_tcpdump(s, &t, true);
      if (!ok) break;
      const double f = cpu_per_frame(t.pid, s.ifindex, fresh(n), rates[k], &ok);
      stop(&t, SIGINT);
      fprintf(stderr, "capture run %d, %.0f k/s: ours %.2f us/frame%s, tcpdump --immediate-mode "
              "%.2f us/frame\n", r + 1, rates[k] / 1e3, o, drops ? " (kernel drops logged)" : "",
              f);
      ours[k].push_back(o);
      floor[k].push_back(f);
    }
  }
  if (ok) {
    child t;
    ok = start_tcpdump(s, &t, false);
    if (ok) tcpdump_rings = ring_kib(t.pid);
    stop(&t, SIGINT);
  }

  // Top speed: nothing capturing, the daemon, tcpdump; the median of each.
  std::vector<double> alone, with_ours, with_tcpdump;
  for (int r = 0; ok && r < runs; ++r) {
    alone.push_back(top_speed(s.ifindex, fresh(top_frames)));
    child d;
    ok = start_daemon(s, &d);
    if (!ok) break;
    with_ours.push_back(top_speed(s.ifindex, fresh(top_frames)));
    stop(&d, SIGTERM);
    child t;
    ok = start_tcpdump(s, &t, false);
    if (!ok) break;
    with_tcpdump.push_back(top_speed(s.ifindex, fresh(top_frames)));
    stop(&t, SIGINT);
    fprintf(stderr, "top speed run %d: alone %.0f k/s, daemon capturing %.0f k/s, tcpdump %.0f k/s\n",
            r + 1, alone.back() / 1e3, with_ours.back() / 1e3, with_tcpdump.back() / 1e3);
  }

  // Latency, idle and under load, with one daemon; then answer to set.
  std::vector<double> idle, loaded, to_set;
  const uint32_t set_first = next;
  next += static_cast<uint32_t>(probes);
  std::filesystem::create_directories(s.dir + "/lists");
  std::filesystem::create_directories(s.dir + "/cmds");
  {
    std::ofstream names(s.dir + "/lists/lat");
    for (int i = 0; i < probes; ++i)
      names << "c" << set_first + static_cast<uint32_t>(i) << ".capture.test\n";
    std::ofstream(s.dir + "/cmds/lat.default") << "$" << LAT_SET << "\n";
  }
  if (ok && sh(std::string("ipset create ") + LAT_SET + " hash:ip hashsize 16384") != 0) {
    fprintf(stderr, "capture: ipset create failed (scripts/deps installs ipset)\n");
    ok = false;
  }
  if (ok) {
    child d;
    ok = start_daemon(s, &d, true);
    if (ok) {
      to_set = set_latency(s, set_first, probes);
      idle = probe_latency(s, next, probes);
      next += static_cast<uint32_t>(probes);
      // The load: a working set of 20,000 answers (a second's worth) sent
      // again and again, as a gateway's clients ask for the same names; new
      // names all the time would measure the cache's growth instead.
      const auto working_set = fresh(static_cast<int>(LOAD_RATE));
      std::vector<std::vector<uint8_t>> load;
      const size_t total = static_cast<size_t>(LOAD_RATE * (probes * 0.004 + 2));
      for (size_t i = 0; i < total; ++i) load.push_back(working_set[i % working_set.size()]);
      std::atomic<bool> done{false};
      std::thread sender([&] { paced_send(s.ifindex, load, LOAD_RATE, &done); });
      usleep(300000);
      loaded = probe_latency(s, next, probes);
      next += static_cast<uint32_t>(probes);
      done = true;
      sender.join();
      stop(&d, SIGTERM);
      ok = !idle.empty() && !loaded.empty() && !to_set.empty();
    }
  }
  for (const auto* v : {&idle, &loaded, &to_set})
    fprintf(stderr, "latency %s: median %.3f ms, p90 %.3f, p95 %.3f, p99 %.3f, max %.3f\n",
            v == &idle ? "idle" : v == &loaded ? "under load" : "to the set", bench::median(*v) * 1e3, percentile(*v, 0.9) * 1e3,
            percentile(*v, 0.95) * 1e3, percentile(*v, 0.99) * 1e3, percentile(*v, 1.0) * 1e3);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  if (!ok) {
    fprintf(stderr, "capture: a run failed\n");
    return 1;
  }

  const double o50 = bench::median(ours[0]), f50 = bench::median(floor[0]);
  const double o20 = bench::median(ours[1]), f20 = bench::median(floor[1]);
  printf("| capture: CPU per captured frame, all threads, %d answers at 50 k/s with the query "
         "log on, median of %d | %.2f µs | %.2f µs tcpdump --immediate-mode | %.2f | ≤ 0.5x "
         "tcpdump --immediate-mode | %s |\n",
         n, runs, o50, f50, f50 > 0 ? o50 / f50 : 0, o50 <= 0.5 * f50 ? "yes" : "no");
  printf("| capture: the same at 20 k/s | %.2f µs | %.2f µs tcpdump --immediate-mode | %.2f | "
         "≤ 3 µs | %s |\n",
         o20, f20, f20 > 0 ? o20 / f20 : 0, o20 <= 3.0 ? "yes" : "no");
  long our_max = 0, td_max = 0;
  std::string our_list;
  for (long k : our_rings) {
    our_max = std::max(our_max, k);
    char b[32];
    snprintf(b, sizeof b, "%s%.1f", our_list.empty() ? "" : ", ", k / 1024.0);
    our_list += b;
  }
  for (long k : tcpdump_rings) td_max = std::max(td_max, k);
  printf("| capture: kernel ring mapped per capture (/proc/PID/smaps) | %s MiB (\"any\"; the "
         "interface capture maps none: a packet socket with a receive buffer of %d MiB) | "
         "%.1f MiB tcpdump | | ≤ 8 MiB each | %s |\n",
         our_list.empty() ? "none" : our_list.c_str(), CAPTURE_RCVBUF_BYTES >> 20, td_max / 1024.0,
         our_max <= 8 * 1024 ? "yes" : "no");
  const double ip99 = percentile(idle, 0.99), lp99 = percentile(loaded, 0.99);
  printf("| capture: answer received by the client to its name on the lookup socket, %d answers, "
         "p99 (median), idle / under 20 k answers/s of a 20,000-answer working set | %.3f ms (%.3f) / %.3f ms (%.3f) | | | "
         "≤ 0.5 ms p99 in both | %s |\n",
         probes, ip99 * 1e3, bench::median(idle) * 1e3, lp99 * 1e3, bench::median(loaded) * 1e3,
         ip99 <= 5e-4 && lp99 <= 5e-4 ? "yes" : "no");
  const double smed = bench::median(to_set), sp99 = percentile(to_set, 0.99);
  printf("| capture: answer received by the client to its address in a kernel ipset "
         "(blacklist, ipset short form, --ipset_native), %d answers, median / p99 | %.3f ms / "
         "%.3f ms | | | ≤ 1 ms / ≤ 3 ms | %s |\n",
         probes, smed * 1e3, sp99 * 1e3, smed <= 1e-3 && sp99 <= 3e-3 ? "yes" : "no");
  const double a = bench::median(alone), wo = bench::median(with_ours),
               wt = bench::median(with_tcpdump);
  printf("| capture: top-speed sender with the daemon capturing over nothing capturing, %d "
         "frames, median of %d | %.2f (%.0f k/s over %.0f k/s) | %.2f with tcpdump | | ≥ 0.85 | "
         "%s |\n",
         top_frames, runs, a > 0 ? wo / a : 0, wo / 1e3, a / 1e3, a > 0 ? wt / a : 0,
         a > 0 && wo / a >= 0.85 ? "yes" : "no");
  return 0;
}
