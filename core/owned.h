// Owners for the C resources the daemon opens, so that every early return
// releases them, and the close-on-exec step that every descriptor a library
// opens without the flag needs before any command can start.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later takes a standard stream's number: the
// lookup socket at descriptor 0 would be read as standard input by one
// part of a program, and replaced by /dev/null when the daemon detaches.
// False when /dev/null cannot be opened.
inline bool open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one.
    const int got = open("/dev/null", O_RDWR);
    if (got < 0) return false;
    if (got != fd) {
      close(got);
      return false;
    }
  }
  return true;
}

// Marks fd close-on-exec, so that commands the rules start never inherit
// it. False (errno set) when the flag could not be set.
inline bool set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}
