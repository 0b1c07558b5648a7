// namelens --check: every file and setting the command line names is read
// and checked the way start-up would use it, and each problem is reported
// as a WARNING or ERR line; then a summary, and the status tells whether
// all is well. Nothing is captured, bound, started or written.
#define LOG_MODULE "namelens"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/capture.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/namelens.h"
#include "querylog/dblog.h"
#include "rules/blacklist.h"
#include "rules/exclude.h"
#include "rules/pattern.h"

namespace {

// The lookup socket's path as start-up would bind it.
void check_socket_path(const char* path) {
  sockaddr_un addr{};
  if (strlen(path) >= sizeof addr.sun_path) {
    LOG(LV_ERR_NOERRNO, "socket path [%s] is longer than %zu bytes", path,
        sizeof addr.sun_path - 1);
    return;
  }
  const std::string dir = [&] {
    const char* slash = strrchr(path, '/');
    if (!slash) return std::string(".");
    if (slash == path) return std::string("/");
    return std::string(path, static_cast<size_t>(slash - path));
  }();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LOG(LV_ERR_NOERRNO, "the directory of the socket [%s] does not exist", path);
    return;
  }
  if (lstat(path, &st) != 0) return;  // nothing there: the bind makes it
  if (!S_ISSOCK(st.st_mode)) {
    LOG(LV_ERR_NOERRNO, "[%s] exists and is not a socket: refusing to replace it", path);
    return;
  }
  memcpy(addr.sun_path, path, strlen(path) + 1);
  addr.sun_family = AF_UNIX;
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  // A daemon running there is what a reload's check finds: no problem of
  // the configuration.
  if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    LOG(LV_INFO, "[%s] is the socket of a running process (a namelens serving it?)", path);
  close(probe);
}

// A blacklist directory left at its built-in default and missing is no
// problem: the operator asked for no blacklist.
bool default_and_missing(const char* path, const char* builtin) {
  struct stat st;
  return strcmp(path, builtin) == 0 && stat(path, &st) != 0 && errno == ENOENT;
}

}  // namespace

int namelens_check() {
  const unsigned before = log_problems.load();

  check_socket_path(configs.usock_path);
  check_interfaces();
  load_exclude_ip();
  load_pattern_file();
  if (default_and_missing(configs.default_pattern_dir, DEFAULT_PATTERN_DIR) &&
      default_and_missing(configs.default_ipset_dir, DEFAULT_IPSET_DIR))
    LOG(LV_INFO, "no blacklist directories: no blacklist");
  else
    load_blacklist();
  if (configs.no_query_log)
    LOG(LV_INFO, "--no_query_log: the database is not needed");
  else
    (void)db_check();

  const unsigned problems = log_problems.load() - before;
  if (problems == 0)
    printf("namelens --check: no problem found\n");
  else
    printf("namelens --check: %u problem%s found (the lines above)\n", problems,
           problems == 1 ? "" : "s");
  fflush(stdout);
  return problems == 0 ? 0 : 1;
}
