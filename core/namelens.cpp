// Start-up, exit-time teardown and signal control of the daemon.
//
// namelens_main builds the process in a fixed order: environment, options,
// syslog, the main loop with its signal watchers, the context, the lookup
// socket, then (possibly detached) the loaders and the loop. Every way out
// goes through the normal process exit, so `cleanup`, registered first,
// sees every stage of start-up and must test each object before it releases
// it.
#include <resolv.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/capture.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/namelens.h"
#include "lookup/netio.h"
#include "lookup/server_cb.h"
#include "querylog/dblog.h"
#include "rules/blacklist.h"
#include "rules/exclude.h"
#include "rules/pattern.h"

#define LOG_MODULE "namelens"

namespace {

constexpr const char* VERSION_TEXT = NAMELENS_VERSION;
constexpr const char* COMPILE_TIME = __DATE__ " " __TIME__;

// Signals 2, 3 and 15 (SIGINT, SIGQUIT, SIGTERM) end the daemon. SIGQUIT is
// never watched, so it keeps its default action and never gets here.
constexpr unsigned EXIT_SIGNALS = 0x800C;

struct option_context_deleter {
  void operator()(GOptionContext* c) const { g_option_context_free(c); }
};
using option_context_ptr = std::unique_ptr<GOptionContext, option_context_deleter>;

void log_version() {
  LOG(LV_INFO, "Version: %s", VERSION_TEXT);
  LOG(LV_INFO, "Compile time: %s", COMPILE_TIME);
}

// Gives an unset path option its built-in value, as a copy owned by configs.
void set_default(char** field, const char* value) {
  if (!*field) *field = g_strdup(value);
}

// The socket file this process bound: only that file is removed at exit.
// Before the bind (-v, a bad command line, a refused path) the path is only
// a word on the command line, and whatever stands there is not ours; a file
// that replaced our socket later (another instance) is not ours either.
struct bound_socket {
  bool bound;
  dev_t dev;
  ino_t ino;
} socket_file{};

void remove_socket_file(const char* path) {
  struct stat st;
  if (socket_file.bound && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == socket_file.dev && st.st_ino == socket_file.ino)
    (void)unlink(path);
  socket_file.bound = false;
}

void toggle_syslog() {
  // The switch is turned on before its line and off after it, so that both
  // lines can still reach syslog.
  if (enable_syslog.load(std::memory_order_relaxed) < 0) {
    enable_syslog.store(1, std::memory_order_relaxed);
    LOG(LV_INFO, "enable syslog");
  } else {
    LOG(LV_INFO, "disable syslog");
    enable_syslog.store(-1, std::memory_order_relaxed);
  }
}

}  // namespace

void sniffdev_free() {
  if (!sniffdev) return;
  for (int i = 0; i < cnt_sniffdev; ++i) g_free(sniffdev[i]);
  g_free(sniffdev);
  sniffdev = nullptr;
  cnt_sniffdev = 0;
}

void cleanup() {
  // Before the loop goes: covers an exit that did not come through the
  // signal callback (the join below must never wait for a log thread nobody
  // told to stop), and once the stop is requested the log thread no longer
  // raises SIGINT, which would end the process once the loop's signal
  // handlers are gone.
  if (dblog_thread) dblog_stop();
  sniffdev_free();
  if (namelens.idle_packets) namelens_free(&namelens);
  // Only now: releasing captures and domains stops their watchers on loop.
  if (loop) {
    ev_loop_destroy(loop);
    loop = nullptr;
  }
  if (configs.usock_path) remove_socket_file(configs.usock_path);
  config_free(&configs);
  closelog();
  // The blacklist store: buffer, line array, name table and lists.
  blacklist_free();
  // Last: the log thread may still log while everything above goes away.
  if (dblog_thread) (void)pthread_join(dblog_thread, nullptr);
}

void cb_signal_handler(struct ev_loop* l, ev_signal* w, int revents) {
  (void)revents;
  const int sig = w->signum;
  // SIGRTMAX is a run-time value of the C library, not a constant.
  const int rtmax = SIGRTMAX;

  if (sig == rtmax) {
    toggle_syslog();
  } else if (sig == rtmax - 1) {
    scan_dev();
  } else if (sig == rtmax - 2) {
    state_dump();
  } else if (sig == rtmax - 3) {
    LOG(LV_DEBUG, "+------------------load pattern file------------------+");
    load_pattern_file();
    load_ipset_files(configs.default_ipset_dir);
    LOG(LV_DEBUG, "+------------------end------------------+");
  } else if (sig == rtmax - 4) {
    LOG(LV_DEBUG, "+------------------load exclusive ips------------------+");
    load_exclude_ip();
    LOG(LV_DEBUG, "+------------------end------------------+");
  } else if (sig >= 0 && sig < 16 && ((EXIT_SIGNALS >> sig) & 1u)) {
    LOG(LV_INFO, "exit");
    // SIGUSR1 to the log thread once it has set itself up; a stop flag when
    // it is still connecting to the database.
    dblog_stop();
    // Leave by breaking the loop: main returns 0 and cleanup runs at exit,
    // with no callback of this loop still on the stack.
    ev_break(l, EVBREAK_ALL);
  } else {
    LOG(LV_INFO, "catch signal %d(%s)", sig, strsignal(sig));
  }
}

int namelens_main(int argc, char** argv) {
  // GLib then allocates with malloc and clears what it frees, which keeps
  // memory checkers meaningful; local time follows TZ everywhere.
  setenv("G_SLICE", "always_malloc", 1);
  setenv("G_DEBUG", "gc-friendly", 1);
  setenv("TZ", DEFAULT_TZ, 0);

  int debug_level = -1;
  int debug_syslog = -1;
  gboolean version = FALSE;
  GOptionEntry entries[CONFIG_OPTION_COUNT + 1];
  config_option_entries(entries, &configs, &debug_level, &debug_syslog, &version);

  atexit(cleanup);

  config_init(&configs);
  namelens = namelens_context{};

  {
    option_context_ptr opts(g_option_context_new(nullptr));
    if (!opts) {
      LOG(LV_CRIT, "g_option_context_new() fail");
      exit(1);
    }
    g_option_context_add_main_entries(opts.get(), entries, nullptr);
    GError* error = nullptr;
    if (!g_option_context_parse(opts.get(), &argc, &argv, &error)) {
      // The parser's message is the whole line; a stale errno must not add
      // a system error text to it.
      errno = 0;
      LOG(LV_ERR, "%s", error ? error->message : "bad command line");
      if (error) g_error_free(error);
      opts.reset();
      exit(1);
    }
  }
  // A value the parser takes but the runner cannot: as bad a command line.
  if (configs.command_timeout < 1) {
    errno = 0;
    LOG(LV_ERR, "--command_timeout %d: a command's time limit is 1 second or more",
        configs.command_timeout);
    exit(1);
  }

  if (version) {
    log_version();
    exit(0);
  }

  openlog("namelens", 0, LOG_DAEMON);
  res_init();
  config_apply_levels(&configs, debug_level, debug_syslog);
  set_default(&configs.usock_path, DEFAULT_USOCK_PATH);
  set_default(&configs.default_pattern_dir, DEFAULT_PATTERN_DIR);
  set_default(&configs.default_ipset_dir, DEFAULT_IPSET_DIR);

  // Before any thread or child: the database password leaves the
  // environment here.
  db_settings_load();
  log_version();
  config_print(&configs);

  loop = ev_default_loop(0);
  if (!loop) {
    LOG(LV_CRIT, "ev_default_loop() fail");
    return -1;
  }

  // The watchers live as long as the process: cleanup destroys the loop
  // after namelens_main may already have returned.
  static ev_signal signal_watchers[8];
  const int watched[8] = {SIGINT,       SIGTERM,      SIGPIPE,      SIGRTMAX,
                          SIGRTMAX - 1, SIGRTMAX - 2, SIGRTMAX - 3, SIGRTMAX - 4};
  for (int i = 0; i < 8; ++i) {
    ev_signal_init(&signal_watchers[i], cb_signal_handler, watched[i]);
    ev_signal_start(loop, &signal_watchers[i]);
  }

  namelens_init(&namelens);

  const int fd = unix_listen(configs.usock_path);
  if (fd < 0) return -1;
  {
    struct stat st;
    if (lstat(configs.usock_path, &st) == 0) socket_file = bound_socket{true, st.st_dev, st.st_ino};
  }
  if (set_nonblock(fd) < 0) {
    LOG(LV_ERR, "fcntl fail");
    return -1;
  }
  ev_io_init(&namelens.server_io, cb_server_read, fd, EV_READ);
  ev_io_start(loop, &namelens.server_io);

  if (!config_foreground(debug_level)) {
    // Only the child returns; the parent leaves without exit handlers.
    const int detached = daemon(0, 0);
    (void)detached;
    // The loop's signal and wake-up descriptors must be renewed in the child.
    ev_loop_fork(loop);
  }

  scan_dev();
  load_exclude_ip();
  load_pattern_file();
  load_blacklist();

  // The log thread opens the database, its capture and the writer thread.
  // Started after daemonising, so that it belongs to the detached child.
  pthread_t log_thread;
  if (pthread_create(&log_thread, nullptr, db_thread_run, nullptr) == 0) dblog_thread = log_thread;

  ev_run(loop, 0);
  // Non-zero when the loop ended because the database could not be set up.
  return dblog_exit_status();
}
