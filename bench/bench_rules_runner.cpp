// Command runner benchmark: 10,000 distinct matched addresses (100 cached
// domains of 100 addresses, each domain checked once with a client, as its
// answer would be) through the blacklist's short form into a real kernel
// ipset, against a loop that runs the same command through posix_spawn of
// "/bin/sh -c" and waits for each. Both run in a network namespace of this
// process alone, each into a set of its own, and each set must end with all
// addresses. While ours runs, a thread sends a lookup of the first address
// to the daemon's lookup socket every millisecond; a lookup is answered when
// its reply holds the name, and the worst round trip is reported.
//
// The domains are made on the loop's clock brought up to date (their
// countdowns run from there) and are held by name only: each is looked up
// again for its check, since any turn of the loop may forget one.
//
// A second row: the same addresses through the short form with
// --ipset_native (in-process adds through libipset) into a set of its own,
// against the shell path's rate above.
//
// Needs root (the namespace and the ipsets) and an ipset tool at
// NAMELENS_IPSET_TOOL. Usage: bench_rules_runner [--runs N] [--addresses N]
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

#include "bench/bench_util.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "lookup/netio.h"
#include "lookup/server_cb.h"
#include "rules/blacklist.h"
#include "rules/pattern.h"
#include "rules/runner.h"

namespace {

constexpr int PER_DOMAIN = 100;

std::string address_text(int i) {
  return "10." + std::to_string(64 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

int ipset(const std::string& args) {
  return std::system((std::string(NAMELENS_IPSET_TOOL) + " " + args + " >/dev/null 2>&1").c_str());
}

int set_size(const std::string& set) {
  const std::string cmd = std::string(NAMELENS_IPSET_TOOL) + " list " + set + " -t";
  FILE* p = popen(cmd.c_str(), "re");
  if (!p) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof line, p))
    if (sscanf(line, "Number of entries: %d", &n) == 1) break;
  pclose(p);
  return n;
}

// The floor: one command at a time, each waited for.
double floor_run(const std::string& set, int n) {
  const double t0 = bench::mono_now();
  for (int i = 0; i < n; ++i) {
    std::string cmd = std::string(NAMELENS_IPSET_TOOL) + " -A " + set + " " + address_text(i);
    char sh[] = "sh", c[] = "-c";
    char* argv[] = {sh, c, cmd.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return bench::mono_now() - t0;
}

struct lookup_stats {
  std::atomic<bool> go{false};  // the run has started: from now on a reply is due at once
  std::atomic<bool> stop{false};
  double worst = 0;
  long sent = 0, answered = 0;
};

// Sends one lookup per millisecond and waits up to a second for each reply.
void lookup_client(const std::string& server, const std::string& self, uint32_t answer,
                   lookup_stats* s) {
  // The children's SIGCHLD is the main thread's business.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un me{}, to{};
  me.sun_family = to.sun_family = AF_UNIX;
  strncpy(me.sun_path, self.c_str(), sizeof me.sun_path - 1);
  strncpy(to.sun_path, server.c_str(), sizeof to.sun_path - 1);
  unlink(self.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) return;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t req[8], reply[600];
  const uint32_t client = inet_addr("192.0.2.10");
  memcpy(req, &client, 4);
  memcpy(req + 4, &answer, 4);
  // A request sent before the loop runs would wait for it and count as slow.
  while (!s->go.load() && !s->stop.load()) usleep(100);
  while (!s->stop.load()) {
    const double t0 = bench::mono_now();
    ++s->sent;
    // Answered: the reply carries the name (an empty name is 9 bytes).
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 8 &&
        recv(fd, reply, sizeof reply, 0) > 9) {
      ++s->answered;
      s->worst = std::max(s->worst, bench::mono_now() - t0);
    }
    usleep(1000);
  }
  close(fd);
  unlink(self.c_str());
}

struct ours_result {
  double seconds;
  double worst_lookup;
  long sent, answered;
};

bool ours_run(const std::string& set, int n, const std::string& dir, ours_result* out) {
  // The blacklist: one list of the domains, the short form into the set.
  std::filesystem::create_directories(dir + "/lists");
  std::filesystem::create_directories(dir + "/cmds");
  const int domains = (n + PER_DOMAIN - 1) / PER_DOMAIN;
  {
    std::ofstream l(dir + "/lists/runner");
    for (int d = 0; d < domains; ++d) l << "d" << d << ".runner.test\n";
    std::ofstream(dir + "/cmds/runner.default") << "$" << set << "\n";
  }
  pat_list = load_pat_list((dir + "/lists").c_str(), (dir + "/cmds").c_str(), nullptr);
  if (!pat_list) return false;

  // The countdowns of the domains made below are armed on the loop's clock,
  // which stands where the last turn of the loop left it: behind by
  // everything run since (the floor's round, tens of seconds). Left stale,
  // the countdowns would fall due at the very next turn.
  ev_now_update(loop);
  // Names, not records: a turn of the loop may forget a domain (its timers
  // run there), so each is looked up again when it is checked.
  std::vector<std::string> names;
  for (int d = 0; d < domains; ++d) {
    names.push_back("d" + std::to_string(d) + ".runner.test");
    domain* dom = domain_create(names.back().c_str(), 300);
    if (!dom) return false;
    for (int k = d * PER_DOMAIN; k < std::min(n, (d + 1) * PER_DOMAIN); ++k) {
      const uint32_t addr = inet_addr(address_text(k).c_str());
      if (!ans_add(dom, &addr)) return false;
    }
  }

  const std::string sock = dir + "/s";
  const int fd = unix_listen(sock.c_str());
  if (fd < 0 || set_nonblock(fd) < 0) return false;
  ev_io_init(&namelens.server_io, cb_server_read, fd, EV_READ);
  ev_io_start(loop, &namelens.server_io);

  lookup_stats stats;
  std::thread client(lookup_client, sock, dir + "/c", inet_addr(address_text(0).c_str()), &stats);
  usleep(20000);
  const uint32_t asker = inet_addr("192.0.2.10");
  ev_timer tick;
  ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {}, 0.01, 0.01);
  ev_now_update(loop);
  ev_timer_start(loop, &tick);
  const double t0 = bench::mono_now();
  stats.go = true;
  bool all_cached = true;
  for (const std::string& name : names) {
    auto* d = domain_find(name.c_str());
    if (!d) {
      std::fprintf(stderr, "runner: %s left the cache before its check\n", name.c_str());
      all_cached = false;
      break;
    }
    domain_regex_check(d, &asker);
    ev_run(loop, EVRUN_NOWAIT);
  }
  while (runner_running() > 0 || runner_waiting() > 0) ev_run(loop, EVRUN_ONCE);
  const double t1 = bench::mono_now();
  ev_timer_stop(loop, &tick);
  stats.stop = true;
  client.join();
  ev_io_stop(loop, &namelens.server_io);
  close(fd);
  unlink(sock.c_str());
  *out = {t1 - t0, stats.worst, stats.sent, stats.answered};
  return all_cached;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--runs N] [--addresses N]");
  const int runs = args.get_int("--runs", 1, 1);
  const int n = args.get_int("--addresses", 10000, 1);
  args.done();
  const char* row = "| command runner: %d addresses into a kernel ipset (short form) | %s | | | |\n"
                    "| command runner: %d addresses into a kernel ipset (short form, "
                    "--ipset_native) | %s | | | |\n";
  // (The presized-set row is context only and is left out when nothing runs.)
  if (geteuid() != 0) {
    std::printf(row, n, "not run: needs root", n, "not run: needs root");
    return 0;
  }
  if (access(NAMELENS_IPSET_TOOL, X_OK) != 0) {
    std::printf(row, n, "not run: no ipset at " NAMELENS_IPSET_TOOL, n,
                "not run: no ipset at " NAMELENS_IPSET_TOOL);
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  std::vector<double> t_ours, t_floor, t_native, t_sized;
  double worst = 0, worst_native = 0;
  long sent = 0, answered = 0, sent_native = 0, answered_native = 0;
  for (int r = 0; r < runs; ++r) {
    const std::string s_ours = "bench_ours", s_floor = "bench_floor", s_native = "bench_native",
                      s_sized = "bench_sized";
    ipset("destroy " + s_ours);
    ipset("destroy " + s_floor);
    ipset("destroy " + s_native);
    ipset("destroy " + s_sized);
    if (ipset("create " + s_ours + " hash:ip maxelem 1000000") != 0 ||
        ipset("create " + s_floor + " hash:ip maxelem 1000000") != 0 ||
        ipset("create " + s_native + " hash:ip maxelem 1000000") != 0 ||
        ipset("create " + s_sized + " hash:ip maxelem 1000000 hashsize 16384") != 0) {
      std::fprintf(stderr, "runner: ipset create failed\n");
      return 1;
    }
    const double tf = floor_run(s_floor, n);
    char tmpl[] = "/tmp/nl-bench-run-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    ours_result o{};
    bench::daemon_state_init();
    // The shell path: the ipset tool, which --ipset_tool keeps.
    configs.ipset_tool = TRUE;
    const bool ok = ours_run(s_ours, n, tmpl, &o);
    std::filesystem::remove_all(tmpl);
    const int in_ours = set_size(s_ours), in_floor = set_size(s_floor);
    std::fprintf(stderr,
                 "runner run %d: ours %.3f s (%d in set), floor %.3f s (%d in set), worst lookup "
                 "%.1f ms, %ld of %ld lookups answered\n",
                 r + 1, o.seconds, in_ours, tf, in_floor, o.worst_lookup * 1e3, o.answered, o.sent);
    if (!ok || tf < 0 || in_ours != n || in_floor != n) {
      std::fprintf(stderr, "runner: a run failed or a set is short\n");
      return 1;
    }
    t_ours.push_back(o.seconds);
    t_floor.push_back(tf);
    worst = std::max(worst, o.worst_lookup);
    sent += o.sent;
    answered += o.answered;
    namelens_free(&namelens);
    blacklist_free();

    // The native path: the same addresses, no child at all. Once into a set
    // made like the others, and once into a set made large enough that the
    // kernel never grows it during the run: growing a hash set waits for an
    // RCU grace period inside the add (14-38 ms each here), a cost of the
    // kernel's that the shell path pays too, hidden in its seconds.
    const auto native_run = [&](const std::string& set, const char* label, ours_result* res) {
      char tmpl_native[] = "/tmp/nl-bench-run-XXXXXX";
      if (!mkdtemp(tmpl_native)) return false;
      bench::daemon_state_init();
      configs.ipset_native = TRUE;
      const bool ok_native = ours_run(set, n, tmpl_native, res);
      std::filesystem::remove_all(tmpl_native);
      const int in_native = set_size(set);
      std::fprintf(stderr,
                   "runner run %d: native%s %.3f s (%d in set), worst lookup %.1f ms, %ld of %ld "
                   "lookups answered\n",
                   r + 1, label, res->seconds, in_native, res->worst_lookup * 1e3, res->answered,
                   res->sent);
      namelens_free(&namelens);
      blacklist_free();
      if (!ok_native || in_native != n) {
        std::fprintf(stderr, "runner: the native run failed or its set is short\n");
        return false;
      }
      return true;
    };
    ours_result nat{}, sized{};
    if (!native_run(s_native, "", &nat) || !native_run(s_sized, " (presized set)", &sized))
      return 1;
    t_native.push_back(nat.seconds);
    worst_native = std::max(worst_native, nat.worst_lookup);
    sent_native += nat.sent;
    answered_native += nat.answered;
    t_sized.push_back(sized.seconds);
    ipset("destroy " + s_ours);
    ipset("destroy " + s_floor);
    ipset("destroy " + s_native);
    ipset("destroy " + s_sized);
  }
  const double to = bench::best(t_ours);
  const double tf = bench::best(t_floor);
  const double rate_ours = n / to, rate_floor = n / tf;
  const double ratio = rate_ours / rate_floor;
  std::printf("| command runner: %d addresses into a kernel ipset (short form, %u at once), best of "
              "%d; lookups answered %ld/%ld, worst %.1f ms | %.0f/s (%.2f s) | %.0f/s (%.2f s) "
              "posix_spawn + wait each | %.2f (rate) | rate ≥ 0.9 of floor, lookups answered | %s |\n",
              n, RUNNER_MAX_CHILDREN, runs, answered, sent, worst * 1e3, rate_ours, to, rate_floor,
              tf, ratio, ratio >= 0.9 && answered == sent ? "yes" : "no");
  // Against the shell path's best: the goal is what leaving out the child
  // per address must buy.
  const double tn = bench::best(t_native);
  const double rate_native = n / tn;
  const double ratio_native = rate_native / rate_ours;
  std::printf("| command runner: %d addresses into a kernel ipset (short form, --ipset_native: "
              "in-process libipset adds, all %d in the set), best of %d; lookups answered "
              "%ld/%ld, worst %.1f ms | %.0f/s (%.3f s) | %.0f/s (%.2f s) short form through "
              "the shell, row above | %.1f (rate) | rate ≥ 50x the shell path, lookups answered "
              "| %s |\n",
              n, n, runs, answered_native, sent_native, worst_native * 1e3, rate_native, tn,
              rate_ours, to, ratio_native,
              ratio_native >= 50 && answered_native == sent_native ? "yes" : "no");
  const double ts = bench::best(t_sized);
  std::printf("| command runner: the same through --ipset_native into a set made with hashsize "
              "16384 (the kernel never grows it), best of %d | %.0f/s (%.3f s) | %.0f/s (%.2f s) "
              "short form through the shell | %.1f (rate) | context | |\n",
              runs, n / ts, ts, rate_ours, to, (n / ts) / rate_ours);
  return 0;
}
