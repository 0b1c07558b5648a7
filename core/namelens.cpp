// Start-up, exit-time teardown and signal control of the daemon.
//
// namelens_main builds the process in a fixed order: environment, options,
// syslog, the main loop with its signal watchers, the context, the lookup
// socket, then (possibly detached) the loaders and the loop. Every way out
// goes through the normal process exit, so `cleanup`, registered first,
// sees every stage of start-up and must test each object before it releases
// it.
#include <fcntl.h>
#include <resolv.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/namelens.h"
#include "core/owned.h"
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

void reload_patterns() {
  LOG(LV_DEBUG, "+------------------load pattern file------------------+");
  load_pattern_file();
  load_ipset_files(configs.default_ipset_dir);
  LOG(LV_DEBUG, "+------------------end------------------+");
}

void reload_exclude_list() {
  LOG(LV_DEBUG, "+------------------load exclusive ips------------------+");
  load_exclude_ip();
  LOG(LV_DEBUG, "+------------------end------------------+");
}

// Seconds start-up waits for the query log's database before it reports
// ready all the same (a large table being widened can take minutes).
constexpr double READY_WAIT_SECONDS = 60.0;

// The write end of the pipe on which the detached child tells its launcher
// that it is ready; -1 in the foreground and once told.
int ready_pipe = -1;

bool under_notify_socket() {
  const char* s = getenv("NOTIFY_SOCKET");
  return s && *s;
}

// The launcher's side: waits for the child's word, or for its end, and
// leaves with 0 once it is ready or with the child's own status, so that
// whoever started the daemon learns of a failed start.
[[noreturn]] void await_child(pid_t child, int from) {
  char c;
  ssize_t n;
  do n = read(from, &c, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Forks; the parent never returns (await_child). The child leads a session
// of its own in "/", keeps its standard streams until it is ready (so that
// what goes wrong in set-up still reaches the launcher), and gets the pipe's
// write end, or -1 when the fork failed.
int detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid > 0) {
    close(fds[1]);
    await_child(pid, fds[0]);
  }
  close(fds[0]);
  (void)setsid();
  if (chdir("/") != 0) LOG(LV_WARNING, "cannot change to /");
  return fds[1];
}

// Set-up is done: the service manager hears READY=1, the launcher of a
// detached daemon its 0, and the standard streams go to /dev/null.
void announce_ready() {
  LOG(LV_INFO, "ready");
  if (under_notify_socket()) {
    char status[128];
    snprintf(status, sizeof status, "READY=1\nSTATUS=%u captures open, query log %s",
             namelens.devsniff_array->len, configs.no_query_log ? "off" : "on");
    (void)sd_notify(0, status);
  }
  if (ready_pipe < 0) return;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) (void)dup2(null, fd);
    close(null);
  }
  const char ok = 0;
  while (write(ready_pipe, &ok, 1) < 0 && errno == EINTR) {
  }
  close(ready_pipe);
  ready_pipe = -1;
}

// Start-up's wait for the query log's verdict, on the main loop.
struct readiness_state {
  ev_async verdict;   // woken by the log thread once it has one
  ev_timer patience;  // READY_WAIT_SECONDS, then ready without it
} readiness;

void stop_waiting_for_query_log() {
  if (ev_is_active(&readiness.verdict)) ev_async_stop(loop, &readiness.verdict);
  if (ev_is_active(&readiness.patience)) ev_timer_stop(loop, &readiness.patience);
}

void cb_query_log_verdict(struct ev_loop* l, ev_async* w, int revents) {
  (void)l;
  (void)w;
  LOG_TRACE(0, revents);
  const int verdict = dblog_wait_ready(0.0);
  if (verdict == 0) return;
  stop_waiting_for_query_log();
  if (verdict > 0) announce_ready();
}

void cb_query_log_patience(struct ev_loop* l, ev_timer* w, int revents) {
  (void)l;
  (void)w;
  LOG_TRACE(0, revents);
  stop_waiting_for_query_log();
  LOG(LV_WARNING, "the query log is still setting its database up after %.0f s: ready "
      "without it", READY_WAIT_SECONDS);
  announce_ready();
}

void await_query_log() {
  ev_timer_init(&readiness.patience, cb_query_log_patience, READY_WAIT_SECONDS, 0.0);
  ev_timer_start(loop, &readiness.patience);
  // The verdict may be in already, its wake-up sent before the loop runs.
  ev_async_send(loop, &readiness.verdict);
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

void cleanup() {
  // Before the loop goes: covers an exit that did not come through the
  // signal callback (the join below must never wait for a log thread nobody
  // told to stop), and once the stop is requested the log thread no longer
  // raises SIGINT, which would end the process once the loop's signal
  // handlers are gone.
  if (dblog_thread) dblog_stop();
  // Every folder's state: the interface list, the cache, the lookup pool,
  // the rules and the blacklist store.
  if (namelens.idle_packets) namelens_free(&namelens);
  // The log thread must not wake a loop that is about to go.
  dblog_set_ready_hook(nullptr);
  if (loop) stop_waiting_for_query_log();
  stats_file_stop();
  // Only now: releasing captures and domains stops their watchers on loop.
  if (loop) {
    ev_loop_destroy(loop);
    loop = nullptr;
  }
  if (configs.usock_path) remove_socket_file(configs.usock_path);
  config_free(&configs);
  closelog();
  // Last: the log thread may still log while everything above goes away.
  if (dblog_thread) (void)pthread_join(dblog_thread, nullptr);
}

void cb_signal_handler(struct ev_loop* l, ev_signal* w, int revents) {
  (void)revents;
  const int sig = w->signum;
  // SIGRTMAX is a run-time value of the C library, not a constant.
  const int rtmax = SIGRTMAX;

  if (sig == SIGHUP) {
    // What an operator's "reload" means: everything the three reload
    // signals do, in the order of start-up.
    LOG(LV_INFO, "reload (SIGHUP): interfaces, exclude list, patterns and command files");
    scan_dev();
    reload_exclude_list();
    reload_patterns();
  } else if (sig == rtmax) {
    toggle_syslog();
  } else if (sig == rtmax - 1) {
    scan_dev();
  } else if (sig == rtmax - 2) {
    stats_file_write();
    state_dump();
  } else if (sig == rtmax - 3) {
    reload_patterns();
  } else if (sig == rtmax - 4) {
    reload_exclude_list();
  } else if (sig >= 0 && sig < 16 && ((EXIT_SIGNALS >> sig) & 1u)) {
    LOG(LV_INFO, "exit");
    if (under_notify_socket()) (void)sd_notify(0, "STOPPING=1");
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
  // Before anything opens a descriptor: started with a standard stream
  // closed, the lookup socket would take its number.
  if (open_standard_streams() < 0) return 1;
  // GLib then allocates with malloc and clears what it frees, which keeps
  // memory checkers meaningful; local time follows TZ everywhere.
  setenv("G_SLICE", "always_malloc", 1);
  setenv("G_DEBUG", "gc-friendly", 1);
  setenv("TZ", DEFAULT_TZ, 0);

  int debug_level = CONFIG_LEVEL_UNSET;
  int debug_syslog = CONFIG_LEVEL_UNSET;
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
  {
    // What the parser lets through but nothing could mean.
    const std::string wrong = config_check(&configs, debug_level, debug_syslog, argc, argv);
    if (!wrong.empty()) {
      errno = 0;
      LOG(LV_ERR, "%s", wrong.c_str());
      exit(1);
    }
  }
  // From here on the level rule's "not given".
  if (debug_level == CONFIG_LEVEL_UNSET) debug_level = -1;
  if (debug_syslog == CONFIG_LEVEL_UNSET) debug_syslog = -1;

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
  if (configs.check) {
    // Problems are WARNING and ERR lines: standard error shows at least
    // those, whatever -d says otherwise.
    if ((configs.debug.load() & 0x0f) < LV_WARNING)
      configs.debug.store(static_cast<uint8_t>((configs.debug.load() & 0xf0) | LV_WARNING));
    (void)trusted_resolvers_set(configs.trusted_resolvers);
    exit(namelens_check());
  }
  // A setting that does not parse is a bad command line: starting without
  // it would let every answer act on the rules.
  if (!trusted_resolvers_set(configs.trusted_resolvers)) exit(1);

  // Before any thread or child: the database password leaves the
  // environment here.
  db_settings_load();
  // Before the signal watchers: the client library sets SIGPIPE to be
  // ignored when it starts, which would replace the loop's handler.
  if (!configs.no_query_log) db_library_init();
  log_version();
  config_print(&configs);

  loop = ev_default_loop(0);
  if (!loop) {
    LOG(LV_CRIT, "ev_default_loop() fail");
    return -1;
  }

  // The watchers live as long as the process: cleanup destroys the loop
  // after namelens_main may already have returned.
  // SIGHUP too: its default action would end the daemon without its exit
  // path, and operators (and the unit's ExecReload) send it to reload.
  static ev_signal signal_watchers[9];
  const int watched[9] = {SIGINT,       SIGTERM,      SIGPIPE,      SIGRTMAX,    SIGRTMAX - 1,
                          SIGRTMAX - 2, SIGRTMAX - 3, SIGRTMAX - 4, SIGHUP};
  for (int i = 0; i < 9; ++i) {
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

  // Under a service manager that speaks the readiness protocol the process
  // it started is the daemon: no fork.
  if (!config_foreground(debug_level) && !under_notify_socket()) {
    // Only the child returns; the parent waits for its verdict and leaves
    // without exit handlers.
    ready_pipe = detach();
    if (ready_pipe < 0) {
      LOG(LV_ERR, "cannot detach");
      return -1;
    }
    // The loop's signal and wake-up descriptors must be renewed in the child.
    ev_loop_fork(loop);
  }

  scan_dev();
  link_watch_start();
  load_exclude_ip();
  load_pattern_file();
  load_blacklist();
  stats_file_start();

  // The log thread opens the database, its capture and the writer thread.
  // Started after daemonising, so that it belongs to the detached child.
  // Without the query log there is no thread, so no queue either: the ipset
  // records of the blacklists are dropped where they are offered.
  if (configs.no_query_log) {
    LOG(LV_INFO, "query log off (--no_query_log): no database, no capture on all interfaces");
  } else {
    ev_async_init(&readiness.verdict, cb_query_log_verdict);
    ev_async_start(loop, &readiness.verdict);
    dblog_set_ready_hook([] { ev_async_send(loop, &readiness.verdict); });
    pthread_t log_thread;
    if (pthread_create(&log_thread, nullptr, db_thread_run, nullptr) == 0)
      dblog_thread = log_thread;
  }

  // Ready once the database is open too. The loop runs meanwhile, so that
  // an exit signal is served at once; a failed set-up raises SIGINT, and
  // the loop takes the exit path with its status.
  if (dblog_thread)
    await_query_log();
  else
    announce_ready();

  ev_run(loop, 0);
  // Non-zero when the loop ended because the database could not be set up.
  return dblog_exit_status();
}
