// A private syslog for tests: the host has no syslog daemon and no /dev/log,
// so the code under test runs in a forked child that has a mount namespace
// of its own, a tmpfs on /dev and a datagram socket of ours bound at
// /dev/log. The child sends back every datagram that arrived there and what
// the code wrote to standard error; the parent makes the assertions.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct syslog_capture {
  std::string error;                   // why the child could not run the body; empty when it did
  std::vector<std::string> datagrams;  // in arrival order, exactly as received at /dev/log
  std::string stderr_text;             // everything the body wrote to standard error
};

namespace syslog_sink_detail {

inline void put(int fd, char kind, const std::string& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  std::string frame(1, kind);
  frame.append(reinterpret_cast<const char*>(&n), sizeof n);
  frame += data;
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(3);
    p += w;
    left -= static_cast<size_t>(w);
  }
}

[[noreturn]] inline void child(int out, const std::function<void()>& body) {
  auto fail = [out](const char* what) {
    put(out, 'E', std::string(what) + ": " + strerror(errno));
    _exit(2);
  };
  if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private /");
  if (mount("none", "/dev", "tmpfs", 0, nullptr) != 0) fail("mount tmpfs on /dev");
  const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sock < 0) fail("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, "/dev/log");
  if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind /dev/log");

  FILE* err = tmpfile();
  if (!err) fail("tmpfile");
  fflush(stderr);
  if (dup2(fileno(err), STDERR_FILENO) < 0) fail("dup2");

  // A datagram socket queues only a few messages; read them while the body
  // runs so that syslog() never blocks on a full queue.
  std::vector<std::string> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const bool last = done.load();
      pollfd p{sock, POLLIN, 0};
      if (poll(&p, 1, last ? 0 : 20) > 0) {
        const ssize_t r = recv(sock, buf, sizeof buf, 0);
        if (r >= 0) got.emplace_back(buf, static_cast<size_t>(r));
      } else if (last) {
        return;
      }
    }
  });

  closelog();
  openlog("namelens", 0, LOG_DAEMON);
  body();
  closelog();
  done.store(true);
  reader.join();

  fflush(stderr);
  std::string text;
  rewind(err);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, err)) > 0) text.append(buf, n);
  put(out, 'S', text);
  for (const auto& d : got) put(out, 'D', d);
  _exit(0);
}

}  // namespace syslog_sink_detail

// Runs body in a child as described above. The body must only call the code
// under test: it runs in another process, so test assertions there are lost.
inline syslog_capture run_with_syslog(const std::function<void()>& body) {
  syslog_capture cap;
  int p[2];
  if (pipe(p) != 0) {
    cap.error = "pipe failed";
    return cap;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    cap.error = "fork failed";
    close(p[0]);
    close(p[1]);
    return cap;
  }
  if (pid == 0) {
    close(p[0]);
    syslog_sink_detail::child(p[1], body);
  }
  close(p[1]);
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(p[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    all.append(buf, static_cast<size_t>(r));
  }
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  size_t pos = 0;
  while (all.size() - pos >= 5) {
    const char kind = all[pos];
    uint32_t n;
    memcpy(&n, all.data() + pos + 1, sizeof n);
    if (n > all.size() - pos - 5) break;
    std::string data = all.substr(pos + 5, n);
    pos += 5 + n;
    if (kind == 'E') cap.error = data;
    if (kind == 'S') cap.stderr_text = data;
    if (kind == 'D') cap.datagrams.push_back(std::move(data));
  }
  if (cap.error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    cap.error = "syslog child ended with status " + std::to_string(status);
  return cap;
}

// The message part of a datagram from openlog("namelens", 0, LOG_DAEMON):
// "<prio>Mmm dd hh:mm:ss namelens: " is cut off. Sets *prio to the priority
// value, or -1 when the datagram has another shape.
inline std::string syslog_message(const std::string& d, int* prio) {
  *prio = -1;
  const size_t gt = d.find('>');
  const size_t ident = d.find(" namelens: ");
  if (d.empty() || d[0] != '<' || gt == std::string::npos || ident == std::string::npos)
    return {};
  *prio = std::stoi(d.substr(1, gt - 1));
  return d.substr(ident + strlen(" namelens: "));
}
