// Socket helpers: the lookup socket, non-blocking mode, zero linger.
#define LOG_MODULE "netio"

#include "lookup/netio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

int unix_listen(const char* path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A longer path would be bound cut short, and the socket file would then
  // outlive every exit (the full path is the one removed).
  if (strlen(path) >= sizeof addr.sun_path) {
    LOG(LV_ERR_NOERRNO, "socket path [%s] is longer than %zu bytes", path,
        sizeof addr.sun_path - 1);
    return -1;
  }
  memcpy(addr.sun_path, path, strlen(path) + 1);

  // A socket file left by an earlier run would make the bind fail; anything
  // else at the path is not ours to delete (the daemon runs as root, and a
  // mistyped path must not cost a file).
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      LOG(LV_ERR_NOERRNO, "[%s] exists and is not a socket: refusing to replace it", path);
      return -1;
    }
    // A socket someone still listens on belongs to a live process, most
    // likely another namelens: taking its path would leave two daemons
    // capturing and running every command twice. Only a socket nobody is
    // bound to any more refuses a connect (ECONNREFUSED).
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      LOG(LV_ERR, "socket() fail");
      return -1;
    }
    const int answered = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int probe_errno = errno;
    close(probe);
    if (answered == 0) {
      LOG(LV_ERR_NOERRNO, "[%s] is the socket of a running process (another namelens?): "
          "refusing to replace it", path);
      return -1;
    }
    if (probe_errno != ECONNREFUSED) {
      errno = probe_errno;
      LOG(LV_ERR, "cannot tell whether [%s] is in use: refusing to replace it", path);
      return -1;
    }
    if (unlink(path) < 0) {
      LOG(LV_ERR, "cannot remove the old socket [%s]", path);
      return -1;
    }
  } else if (errno != ENOENT) {
    LOG(LV_ERR, "cannot examine [%s]", path);
    return -1;
  }

  // Close-on-exec: the commands the daemon starts must not inherit it.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(LV_ERR, "socket() fail");
    return -1;
  }
  // Every local program, whatever its user, is a client of the service: the
  // file is made with mode 0666 by the bind itself. A chmod by path after
  // the bind would follow whatever link someone placed at the path meanwhile
  // (in /tmp anyone can), and hand that link's target mode 0666. Only the
  // main thread runs at this point, so the umask changes for nobody else.
  const mode_t old_mask = umask(0111);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  umask(old_mask);
  if (bound < 0) {
    errno = bind_errno;
    LOG(LV_ERR, "bind() fail");
    close(fd);
    return -1;
  }
  LOG(LV_INFO, "bind on [%s]", path);
  return fd;
}

int set_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    LOG(LV_ERR, "fcntl() failed");
    return -1;
  }
  return 0;
}

int set_options(int fd) {
  linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) {
    LOG(LV_ERR, "SO_LINGER");
    return -1;
  }
  return 0;
}
