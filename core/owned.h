// Owners for the C resources the daemon opens, so that every early return
// releases them, and the close-on-exec step that every descriptor a library
// opens without the flag needs before any command can start.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>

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

// Marks fd close-on-exec, so that commands the rules start never inherit
// it. False (errno set) when the flag could not be set.
inline bool set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}
