// Shared pieces of the benchmark programs: a monotonic clock, the median of
// repeated measurements and the best of them, the command line of a
// benchmark's main, one measurement run in a forked child (so that each
// run starts from the state a freshly started daemon has), and the daemon's
// own start-up state for the parts a benchmark drives: default log
// thresholds, the default loop, the context, and a capture file opened with
// the filter that a live capture installs.
//
// Header-only: each benchmark is one translation unit.
#pragma once

#include <errno.h>
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/capture.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/namelens.h"

namespace bench {

inline double mono_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Median of the values; the mean of the two middle ones for an even count.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The fastest (smallest) of repeated measurements of the same work: anything
// above it is noise from the machine. The caller has at least one, as every
// benchmark runs at least once (flags::get_int with min 1).
template <class T>
T best(const std::vector<T>& v) {
  return *std::min_element(v.begin(), v.end());
}

// A benchmark's command line: a fixed number of positional arguments first,
// then "--name value" pairs. Anything it cannot take (a missing positional
// argument, an unknown or repeated flag, a flag without a value, a value that
// is not a number or out of range) prints the problem and the usage line to
// stderr and exits with status 2, so that a mistyped flag in bench/run stops
// the run instead of measuring with a default nobody asked for.
//
// Ask for every flag the program takes with get_int/get_double, then call
// done(): only it knows that the remaining flags are unknown.
class flags {
 public:
  // usage: the arguments part of the usage line, e.g. "FILE.pcap [--runs N]".
  flags(int argc, char** argv, int positional, const char* usage)
      : prog_(argc > 0 ? argv[0] : "bench"), usage_(usage) {
    if (argc - 1 < positional) fail("missing arguments");
    for (int i = 1; i <= positional; ++i) {
      if (!std::strncmp(argv[i], "--", 2)) fail("missing arguments");
      positional_.push_back(argv[i]);
    }
    for (int i = positional + 1; i < argc; i += 2) {
      const char* name = argv[i];
      if (std::strncmp(name, "--", 2) != 0 || !name[2])
        fail(std::string("unexpected argument ") + name);
      if (i + 1 >= argc) fail(std::string(name) + " needs a value");
      for (const auto& f : flags_)
        if (!std::strcmp(f.name, name)) fail(std::string(name) + " given twice");
      flags_.push_back({name, argv[i + 1], false});
    }
  }

  const char* positional(int i) const { return positional_.at(static_cast<size_t>(i)); }

  // The value of the flag called name ("--runs"), def when it is absent (def
  // is not checked against the bounds).
  int get_int(const char* name, int def, int min, int max = INT_MAX) {
    const char* v = take(name);
    if (!v) return def;
    char* end;
    errno = 0;
    const long x = std::strtol(v, &end, 10);
    if (end == v || *end) fail(std::string(name) + " takes a whole number, not \"" + v + "\"");
    if (errno == ERANGE || x < min || x > max) fail(std::string(name) + " " + v + " is out of range " + range(min, max));
    return static_cast<int>(x);
  }

  double get_double(const char* name, double def, double min) {
    const char* v = take(name);
    if (!v) return def;
    char* end;
    errno = 0;
    const double x = std::strtod(v, &end);
    if (end == v || *end || errno == ERANGE || !std::isfinite(x))
      fail(std::string(name) + " takes a number, not \"" + v + "\"");
    if (x < min) {
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", min);
      fail(std::string(name) + " " + v + " is below " + bound);
    }
    return x;
  }

  // A flag's text as given (a path, say), or def.
  std::string get_string(const char* name, const char* def) {
    const char* v = take(name);
    if (!v) return def;
    if (!*v) fail(std::string(name) + " takes a value");
    return v;
  }

  // Rejects any flag that no get_int/get_double/get_string asked for.
  void done() const {
    for (const auto& f : flags_)
      if (!f.taken) fail(std::string("unknown flag ") + f.name);
  }

  // For a program's own checks of its arguments (e.g. of two flags together).
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", prog_, why.c_str(), prog_, usage_);
    std::exit(2);
  }

 private:
  struct flag {
    const char* name;
    const char* value;
    bool taken;
  };

  const char* take(const char* name) {
    for (auto& f : flags_)
      if (!std::strcmp(f.name, name)) {
        f.taken = true;
        return f.value;
      }
    return nullptr;
  }

  static std::string range(int min, int max) {
    return max == INT_MAX ? "(at least " + std::to_string(min) + ")"
                          : std::to_string(min) + ".." + std::to_string(max);
  }

  const char* prog_;
  const char* usage_;
  std::vector<const char*> positional_;
  std::vector<flag> flags_;
};

// Runs body() in a child process and hands its result (a trivially copyable
// record) back through a pipe. Returns 0, or -1 when the child failed or
// died; the child's own failure is body() returning false.
template <class Result, class Body>
int run_forked(Body body, Result* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    perror("pipe2");
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    Result r{};
    const bool ok = body(&r);
    const bool sent = ok && write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    // _exit: the child's teardown (a cache of a million records) is not the
    // work being measured and would only slow the runs down.
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Result r{};
  ssize_t got;
  do {
    got = read(fds[0], &r, sizeof r);
  } while (got < 0 && errno == EINTR);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  *out = r;
  return 0;
}

// Opens a capture file with the filter a live capture of the daemon installs
// (the TLS variant while sniffer_ssl is on, as it is by default), compiled
// the same way: no optimisation, netmask unknown. Null on failure (printed).
inline pcap_ptr open_filtered(const char* path, const char* own_rule = nullptr) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_ptr p(pcap_open_offline(path, err));
  if (!p) {
    std::fprintf(stderr, "pcap_open_offline %s: %s\n", path, err);
    return nullptr;
  }
  const char* rule = own_rule ? own_rule : configs.sniffer_ssl ? filter_rule_ssl : filter_rule;
  bpf_program prog;
  if (pcap_compile(p.get(), &prog, rule, 0, PCAP_NETMASK_UNKNOWN) < 0) {
    std::fprintf(stderr, "pcap_compile: %s\n", pcap_geterr(p.get()));
    return nullptr;
  }
  const int rc = pcap_setfilter(p.get(), &prog);
  pcap_freecode(&prog);
  if (rc < 0) {
    std::fprintf(stderr, "pcap_setfilter: %s\n", pcap_geterr(p.get()));
    return nullptr;
  }
  return p;
}

// The state a daemon started without -d and -D has when its captures begin:
// initial configuration folded to the default thresholds (stderr level 0
// only, syslog off), the default loop, an initialised context.
inline bool daemon_state_init() {
  config_init(&configs);
  config_apply_levels(&configs, -1, -1);
  enable_syslog.store(-1, std::memory_order_relaxed);
  loop = ev_default_loop(0);
  if (!loop) {
    std::fprintf(stderr, "ev_default_loop failed\n");
    return false;
  }
  namelens_init(&namelens);
  return true;
}

}  // namespace bench
