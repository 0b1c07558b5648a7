// Owners for the C resources the daemon's C++ code holds, so that every
// early return releases them: one deleter struct per kind of handle (a
// struct rather than a function pointer, so that the owner stays one
// pointer wide), named after what it calls, and the owner type beside it.
// Every deleter of the project is here. Also the close-on-exec step that
// every descriptor a library opens without the flag needs before any
// command can start.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <ifaddrs.h>
#include <mysql.h>
#include <netdb.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct file_closer {
  void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct g_freer {
  void operator()(void* p) const { g_free(p); }
};
using gchar_ptr = std::unique_ptr<char, g_freer>;

// What getline and the C library's other allocators hand out.
struct malloc_freer {
  void operator()(void* p) const { free(p); }
};

struct option_context_freer {
  void operator()(GOptionContext* c) const { g_option_context_free(c); }
};
using option_context_ptr = std::unique_ptr<GOptionContext, option_context_freer>;

struct addrinfo_freer {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_freer>;

struct ifaddrs_freer {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using ifaddrs_ptr = std::unique_ptr<ifaddrs, ifaddrs_freer>;

struct pcap_closer {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using pcap_ptr = std::unique_ptr<pcap_t, pcap_closer>;
// Points at a compiled program on the caller's stack; only its instructions
// are released.
struct bpf_code_freer {
  void operator()(bpf_program* p) const { pcap_freecode(p); }
};
using bpf_code_ptr = std::unique_ptr<bpf_program, bpf_code_freer>;

struct mysql_closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using mysql_ptr = std::unique_ptr<MYSQL, mysql_closer>;
struct mysql_result_freer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using result_ptr = std::unique_ptr<MYSQL_RES, mysql_result_freer>;

// A descriptor that closes itself unless released (into a stream, say).
struct fd_guard {
  int fd = -1;
  explicit fd_guard(int f) : fd(f) {}
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later takes a standard stream's number: the
// lookup socket at descriptor 0 would be read as standard input by one
// part of a program, and replaced by /dev/null when the daemon detaches.
// 0, or -1 when /dev/null cannot be opened. Logs nothing: standard error
// may be the very stream that is missing.
//
// The descriptor helpers of the project (these two and those of
// lookup/netio.h) share one convention: 0 (or the new descriptor) on
// success, -1 with errno set on failure. netio's log their failure
// themselves; these two do not, and their callers say what failed once.
inline int open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one.
    const int got = open("/dev/null", O_RDWR);
    if (got < 0) return -1;
    if (got != fd) {
      close(got);
      errno = EBADF;
      return -1;
    }
  }
  return 0;
}

// Marks fd close-on-exec, so that commands the rules start never inherit
// it. 0, or -1 (errno set) when the flag could not be set.
inline int set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  if (flags & FD_CLOEXEC) return 0;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : -1;
}
