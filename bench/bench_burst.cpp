// Burst benchmark: how many answers of one burst at top speed the capture of
// an interface delivers to the cache, against what tcpdump captures of the
// same burst on the same interface.
//
// In a network namespace of its own (gone with the process) a veth pair
// va/vb is made. A child runs the daemon's capture path as the daemon does:
// scan_dev on an interface file naming va, then the default loop, with
// cb_read_packet handing the frames to parse_packet. Beside it tcpdump
// captures outgoing frames on va with the same filter. Then N distinct
// answers (one name, one address, 200 clients in turn) made in memory are
// sent out of va through an AF_PACKET socket as fast as sendmmsg takes them;
// both captures see them as outgoing. After a pause the child drains its
// capture and counts the (client, address) pairs the cache knows under the
// asked name; tcpdump reports what it captured when it is stopped. The query
// log's own capture is not part of this: it is another ring on another
// thread.
//
// The goal is no fewer than tcpdump in every run. Needs root and tcpdump.
//
// Usage: bench_burst [--answers N] [--runs R]
// Details go to stderr, one markdown table row to stdout.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_frames.h"
#include "bench/bench_util.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/namelens.h"

namespace {

constexpr int CLIENTS = 200;
constexpr double SETTLE_SECONDS = 2.0;  // after the burst, before counting

struct answer {
  uint32_t client;
  uint32_t addr;
  std::string name;
};

struct daemon_result {
  uint32_t learned;   // pairs found under their name
  uint32_t captures;  // live captures after the scan (1 expected)
  uint32_t kernel_received;
  uint32_t kernel_dropped;
};

int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

std::vector<answer> make_answers(int n) {
  std::vector<answer> v;
  v.reserve(static_cast<size_t>(n));
  const uint32_t first_addr = ntohl(bench::ipv4("100.64.0.0"));
  for (int i = 0; i < n; ++i) {
    char client[32];
    snprintf(client, sizeof client, "10.77.0.%d", 1 + i % CLIENTS);
    v.push_back({bench::ipv4(client), htonl(first_addr + static_cast<uint32_t>(i)),
                 "b" + std::to_string(i) + ".burst.test"});
  }
  return v;
}

void cb_stop(struct ev_loop* l, ev_io* w, int) {
  ev_io_stop(l, w);
  ev_break(l, EVBREAK_ALL);
}

// The child: the daemon's capture path until the parent writes to ctl, then
// one last dispatch and the count. Never returns.
[[noreturn]] void run_daemon(const std::string& if_file, const std::vector<answer>& answers,
                             int ready_fd, int ctl_fd) {
  daemon_result r{};
  bench::daemon_state_init();
  // WARNING and worse on stderr: the kernel drop line shows.
  config_apply_levels(&configs, LV_WARNING, -1);
  configs.if_file = g_strdup(if_file.c_str());
  scan_dev();
  r.captures = namelens.devsniff_array->len;
  ev_io stop;
  ev_io_init(&stop, cb_stop, ctl_fd, EV_READ);
  ev_io_start(loop, &stop);
  const char ok = r.captures == 1 ? 'y' : 'n';
  if (write(ready_fd, &ok, 1) != 1) _exit(1);
  if (ok == 'y') {
    ev_run(loop, 0);
    // Frames still in the ring were captured, not lost: take them too. The
    // callback also looks at the drop count, more than a second after the
    // burst began. A capture that fails is dropped, record and all, by the
    // loop or by this call, so the record is looked up each time.
    ev_now_update(loop);
    if (namelens.devsniff_array->len == 1) {
      auto* first = static_cast<devsniff*>(g_ptr_array_index(namelens.devsniff_array, 0));
      cb_read_packet(loop, &first->io, EV_READ);
    }
    if (namelens.devsniff_array->len == 1) {
      auto* s = static_cast<devsniff*>(g_ptr_array_index(namelens.devsniff_array, 0));
      s->drops_checked_at = -1e9;  // a last look at the kernel's count, whenever the one before
      capture_check_drops(s, ev_now(loop));
      r.kernel_received = static_cast<uint32_t>(s->frames) + s->kernel_drops;
      r.kernel_dropped = s->kernel_drops;
    }
    for (const answer& a : answers) {
      const char* name = nullptr;
      if (domain_query(&a.client, &a.addr, &name) && name && a.name == name) ++r.learned;
    }
  }
  const bool sent = write(ready_fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  _exit(sent ? 0 : 1);
}

bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

struct tcpdump_proc {
  pid_t pid = -1;
  int err_fd = -1;   // its standard error
  std::string text;  // what it wrote there so far
};

// Reads tcpdump's standard error until `what` appears, it ends, or
// `seconds` pass.
bool read_until(tcpdump_proc* t, const char* what, double seconds) {
  const double end = bench::mono_now() + seconds;
  while (t->text.find(what) == std::string::npos) {
    const double left = end - bench::mono_now();
    if (left <= 0) return false;
    pollfd p{t->err_fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[4096];
    const ssize_t got = read(t->err_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    t->text.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool start_tcpdump(tcpdump_proc* t) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string rule = configs.sniffer_ssl ? filter_rule_ssl : filter_rule;
  std::vector<std::string> args = {"tcpdump", "-n", "-Q", "out", "-i", "va",
                                   "-w",      "/dev/null", rule};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&t->pid, "tcpdump", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(err[1]);
  t->err_fd = err[0];
  if (rc != 0) {
    fprintf(stderr, "burst: cannot start tcpdump: %s (scripts/deps installs it)\n", strerror(rc));
    t->pid = -1;
    return false;
  }
  if (!read_until(t, "listening on", 10)) {
    fprintf(stderr, "burst: tcpdump did not start listening:\n%s\n", t->text.c_str());
    return false;
  }
  return true;
}

// Stops tcpdump by its PID and returns the frames it captured, or -1.
long stop_tcpdump(tcpdump_proc* t) {
  if (t->pid <= 0) return -1;
  kill(t->pid, SIGINT);
  read_until(t, "dropped by kernel", 10);
  int status = 0;
  while (waitpid(t->pid, &status, 0) < 0 && errno == EINTR) {
  }
  t->pid = -1;
  close(t->err_fd);
  const size_t at = t->text.find(" packets captured");
  if (at == std::string::npos) return -1;
  size_t start = t->text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return std::atol(t->text.c_str() + start);
}

struct run_result {
  uint32_t learned;
  long captured;  // by tcpdump
  uint32_t kernel_dropped;
  long sent;
  double seconds;
};

bool one_run(const std::string& if_file, const std::vector<answer>& answers,
             const std::vector<std::vector<uint8_t>>& frames, int ifindex, run_result* out) {
  int ready[2], ctl[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(ctl, O_CLOEXEC) != 0) {
    perror("burst: pipe");
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("burst: fork");
    return false;
  }
  if (child == 0) {
    close(ready[0]);
    close(ctl[1]);
    run_daemon(if_file, answers, ready[1], ctl[0]);
  }
  close(ready[1]);
  close(ctl[0]);
  bool ok = false;
  char up = 0;
  tcpdump_proc td;
  daemon_result r{};
  if (!read_full(ready[0], &up, 1) || up != 'y') {
    fprintf(stderr, "burst: the capture on va did not open\n");
  } else if (start_tcpdump(&td)) {
    double seconds = 0;
    const long sent = bench::send_at_top_speed(ifindex, frames, &seconds);
    usleep(static_cast<useconds_t>(SETTLE_SECONDS * 1e6));
    if (write(ctl[1], "x", 1) == 1 && read_full(ready[0], &r, sizeof r)) {
      out->learned = r.learned;
      out->kernel_dropped = r.kernel_dropped;
      out->sent = sent;
      out->seconds = seconds;
      ok = sent >= 0;
    }
  }
  out->captured = stop_tcpdump(&td);
  if (out->captured < 0 && ok) {
    fprintf(stderr, "burst: no count from tcpdump:\n%s\n", td.text.c_str());
    ok = false;
  }
  close(ready[0]);
  close(ctl[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--answers N] [--runs R]");
  const int n = args.get_int("--answers", 20000, 1);
  const int runs = args.get_int("--runs", 3, 1);
  args.done();
  if (geteuid() != 0) {
    fprintf(stderr, "burst: needs root (a network namespace, live captures)\n");
    return 1;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    perror("burst: unshare(CLONE_NEWNET)");
    return 1;
  }
  if (sh("ip link set lo up") != 0 || sh("ip link add va type veth peer name vb") != 0 ||
      sh("ip link set va up") != 0 || sh("ip link set vb up") != 0) {
    fprintf(stderr, "burst: cannot make the veth pair (iproute2 is needed)\n");
    return 1;
  }
  const int ifindex = static_cast<int>(if_nametoindex("va"));

  char tmpl[] = "/tmp/nl-burst-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("burst: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string if_file = dir + "/interfaces";
  if (FILE* f = fopen(if_file.c_str(), "we")) {
    fputs("va\n", f);
    fclose(f);
  }

  config_init(&configs);  // the filter choice for tcpdump: the daemon's default
  const std::vector<answer> answers = make_answers(n);
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(answers.size());
  const uint32_t server = bench::ipv4("10.77.255.254");
  for (size_t i = 0; i < answers.size(); ++i)
    frames.push_back(bench::dns_answer_frame(server, answers[i].client, answers[i].name,
                                             answers[i].addr, static_cast<uint16_t>(i)));

  uint32_t worst_ours = UINT32_MAX;
  long worst_floor = -1;
  bool all_met = true;
  bool failed = false;
  for (int i = 0; i < runs; ++i) {
    run_result r{};
    if (!one_run(if_file, answers, frames, ifindex, &r)) {
      failed = true;
      break;
    }
    fprintf(stderr,
            "burst run %d: %ld frames sent in %.3f s (%.0f k/s); learned %u pairs "
            "(kernel dropped %u); tcpdump captured %ld\n",
            i + 1, r.sent, r.seconds, r.seconds > 0 ? r.sent / r.seconds / 1e3 : 0.0, r.learned,
            r.kernel_dropped, r.captured);
    if (r.learned < worst_ours) worst_ours = r.learned;
    if (worst_floor < 0 || r.captured < worst_floor) worst_floor = r.captured;
    if (static_cast<long>(r.learned) < r.captured) all_met = false;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (failed) {
    fprintf(stderr, "burst: a run failed\n");
    return 1;
  }
  const double ours = 100.0 * worst_ours / n;
  const double floor = 100.0 * static_cast<double>(worst_floor) / n;
  printf("| burst: %d distinct answers at top speed onto a veth, receive buffer %d MiB, worst of %d | "
         "%.1f %% learned | %.1f %% captured by tcpdump | %.2f | "
         "no fewer than tcpdump in every run | %s |\n",
         n, CAPTURE_RCVBUF_BYTES >> 20, runs, ours, floor, ours > 0 ? floor / ours : 0.0,
         all_met ? "yes" : "no");
  return 0;
}
