#define LOG_MODULE "namelens"

#include "rules/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cache/dnsdata.h"
#include "core/alloc.h"
#include "core/configs.h"
#include "core/container_of.h"
#include "core/context.h"
#include "core/ipbuf.h"
#include "core/keyed_hash.h"
#include "core/log.h"
#include "core/stats.h"
#include "lookup/netio.h"
#include "querylog/dblog.h"
#include "rules/exclude.h"
#include "rules/ipset_native.h"
#include "rules/nft_native.h"
#include "rules/rules.h"

// One command template's queue: its waiting commands in order (a command
// tried again goes back to the head) and the slots its commands hold.
struct runner_template {
  char* text;        // owned; the key of runner.templates
  GQueue waiting;    // pending*, oldest first
  unsigned running;  // its records not yet released
  bool in_ring;      // in runner.ring, the queues served in turn
};

namespace {

constexpr const char* SHELL = "/bin/sh";
constexpr char BUILTIN_IPSET_PREFIX[] = NAMELENS_IPSET_TOOL " -A ";

// What a shell writes when it cannot fork its program: dash (Debian's
// /bin/sh) and bash. Both end with exit status 2 (bash: 128 + errno at most).
constexpr const char* FORK_FAILURES[] = {"Cannot fork", "fork: Resource temporarily unavailable"};
static_assert(RUNNER_ERR_TAIL + 1 == sizeof "fork: Resource temporarily unavailable" - 1);

// Nanoseconds between the checks for the commands' ends at exit.
constexpr long EXIT_POLL_NS = 10 * 1000 * 1000;

// A command waiting for a slot.
struct pending {
  char* command;          // final text, owned
  runner_template* tmpl;  // the queue it waits in
  unsigned attempts;      // failed starts so far
  double not_before;      // loop time of its next start, at the earliest
};

}  // namespace

// The runner's bookkeeping beside child_table (declared in rules/rules.h).
// One instance, main thread.
struct runner_state {
  unsigned running = 0;                // records started and not yet released
  unsigned waiting = 0;                // pending commands in all the queues
  unsigned allowed = RUNNER_MAX_CHILDREN;  // lowered when starts fail for lack of resources
  double grow_after = 0;               // loop time from which `allowed` may grow again
  GHashTable* templates = nullptr;     // template text -> runner_template
  GHashTable* waiting_set = nullptr;   // final text -> pending, for deduplication
  GQueue ring = G_QUEUE_INIT;          // templates with waiting commands, in turn
  child_set* retired = nullptr;        // out of child_table, not yet released
  unsigned starts_in_turn = 0;         // starts since the release point last ran
  ev_prepare release_point;            // runs before the loop next waits
  ev_idle keep_awake;                  // keeps the loop from waiting while starts are due
  ev_timer retry;                      // a start tried again after a failure
  double retry_at = 0;                 // loop time the retry timer fires
  ev_timer drop_report;                // the drops of the last second, reported
  uint64_t drops_unreported = 0;
  double drops_reported_at = -1e9;
  runner_counters counters{};
  bool watchers_ready = false;
  runner_dry_run_fn dry_run = nullptr;
  ipset_native* native = nullptr;      // "$set" in-process: opened at first use
  bool native_failed = false;          // libipset would not start: the shell form serves
  nft_native* nft = nullptr;           // "@FAMILY TABLE SET": made at first use
  // --ipv6 on the shell path: each "$set" set's family as the ipset tool's
  // listing gave it (name -> GINT_TO_POINTER(4 or 6)), learnt once.
  GHashTable* tool_families = nullptr;
};
runner_state runner;

namespace {

// Shared by every read: the bytes are passed on or dropped at once.
char read_buffer[RUNNER_READ_CHUNK];

// The in-process ipset handle, or null when the shell form is to be used.
ipset_native* native_handle() {
  if (!configs.ipset_native || configs.ipset_tool || runner.native_failed) return nullptr;
  if (!runner.native) {
    // Adds are batched and sent before the loop next waits.
    runner.native = ipset_native_alloc(loop);
    if (!runner.native) {
      runner.native_failed = true;
      LOG(LV_ERR_NOERRNO,
          "libipset did not start: \"$set\" lines run the ipset tool");
    }
  }
  return runner.native;
}

void cb_release_point(struct ev_loop* l, ev_prepare* w, int revents);
void cb_retry(struct ev_loop* l, ev_timer* w, int revents);
void cb_drop_report(struct ev_loop* l, ev_timer* w, int revents);

void ensure_state() {
  if (!runner.waiting_set) {
    runner.waiting_set = g_hash_table_new(keyed_str_hash, g_str_equal);
    runner.templates = g_hash_table_new(keyed_str_hash, g_str_equal);
  }
  if (!runner.watchers_ready) {
    ev_prepare_init(&runner.release_point, cb_release_point);
    ev_idle_init(&runner.keep_awake, [](struct ev_loop*, ev_idle*, int) {});
    ev_timer_init(&runner.retry, cb_retry, RUNNER_RETRY_SECONDS, 0.0);
    ev_timer_init(&runner.drop_report, cb_drop_report, 1.0, 0.0);
    runner.watchers_ready = true;
  }
}

// The safe point runs before the loop next waits for events.
void schedule_release_point() {
  if (!ev_is_active(&runner.release_point)) ev_prepare_start(loop, &runner.release_point);
}

// The retry timer fires at loop time `at`, or earlier if it was due earlier.
void arm_retry(double at) {
  if (ev_is_active(&runner.retry)) {
    if (runner.retry_at <= at) return;
    ev_timer_stop(loop, &runner.retry);
  }
  ev_timer_set(&runner.retry, std::max(0.0, at - ev_now(loop)), 0.0);
  ev_timer_start(loop, &runner.retry);
  runner.retry_at = at;
}

// Failures that pass: descriptors, processes or memory run short for now.
bool lack_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
}

// A start failed for lack of resources: no more commands at once than run
// now (at least one, so that the retry can start), so that a process limit
// is met by fewer starts rather than by lost commands.
void throttle() {
  runner.allowed = std::max(1u, std::min(runner.allowed, runner.running));
  runner.grow_after = ev_now(loop) + RUNNER_THROTTLE_HOLD;
}

// Slots one template may hold, out of those allowed now.
unsigned template_share() {
  return std::max(1u, runner.allowed * RUNNER_TEMPLATE_SHARE_NUM / RUNNER_TEMPLATE_SHARE_DEN);
}

// ---- templates and their queues ----------------------------------------

runner_template* template_of(const char* text) {
  auto* t = static_cast<runner_template*>(g_hash_table_lookup(runner.templates, text));
  if (t) return t;
  t = static_cast<runner_template*>(g_try_malloc0(sizeof(runner_template)));
  if (!t) return nullptr;
  t->text = try_strdup(text);
  if (!t->text) {
    g_free(t);
    return nullptr;
  }
  g_queue_init(&t->waiting);
  g_hash_table_insert(runner.templates, t->text, t);
  return t;
}

// A template with nothing running or waiting goes; the next command of it
// makes it again.
void forget_if_idle(runner_template* t) {
  if (t->running > 0 || !g_queue_is_empty(&t->waiting) || t->in_ring) return;
  g_hash_table_remove(runner.templates, t->text);
  g_free(t->text);
  g_free(t);
}

void join_ring(runner_template* t) {
  if (t->in_ring) return;
  g_queue_push_tail(&runner.ring, t);
  t->in_ring = true;
}

void leave_ring_if_empty(runner_template* t) {
  if (!t->in_ring || !g_queue_is_empty(&t->waiting)) return;
  // A template just served sits at the tail.
  if (runner.ring.tail && runner.ring.tail->data == t)
    g_queue_pop_tail(&runner.ring);
  else
    g_queue_remove(&runner.ring, t);
  t->in_ring = false;
}

void log_drops(uint64_t count) {
  LOG(LV_WARNING, "command queue full (%u commands, %u per template): %llu commands dropped",
      RUNNER_QUEUE_CAP, RUNNER_TEMPLATE_QUEUE_CAP, static_cast<unsigned long long>(count));
}

// Reports the drops not reported yet, at most once a second; the timer
// reports the last ones of a burst.
void report_drops() {
  if (runner.drops_unreported == 0) return;
  const double now = ev_now(loop);
  if (now - runner.drops_reported_at >= 1.0) {
    log_drops(runner.drops_unreported);
    ++runner.counters.drop_reports;
    runner.drops_unreported = 0;
    runner.drops_reported_at = now;
    return;
  }
  if (!ev_is_active(&runner.drop_report)) {
    ev_timer_set(&runner.drop_report, runner.drops_reported_at + 1.0 - now, 0.0);
    ev_timer_start(loop, &runner.drop_report);
  }
}

void cb_drop_report(struct ev_loop* l, ev_timer* w, int revents) {
  (void)l;
  (void)w;
  LOG_TRACE(0, revents);
  report_drops();
}

// Enters a waiting command (owned from here on) into its template's queue
// and the deduplication set.
void add_pending(runner_template* t, char* command, unsigned attempts, double not_before,
                 bool at_head) {
  auto* p = g_try_new0(pending, 1);
  if (!p) {
    // No memory for the entry: the command is dropped and counted, as a
    // full queue drops it.
    g_free(command);
    ++runner.counters.dropped;
    ++runner.drops_unreported;
    report_drops();
    forget_if_idle(t);
    return;
  }
  p->command = command;
  p->tmpl = t;
  p->attempts = attempts;
  p->not_before = not_before;
  if (at_head)
    g_queue_push_head(&t->waiting, p);
  else
    g_queue_push_tail(&t->waiting, p);
  g_hash_table_insert(runner.waiting_set, command, p);
  ++runner.waiting;
  join_ring(t);
}

// Queues `command` (owned) behind the template's waiting ones, unless a
// queue is full: then it is dropped and counted.
void enqueue(char* command, runner_template* t) {
  if (runner.waiting >= RUNNER_QUEUE_CAP || g_queue_get_length(&t->waiting) >= RUNNER_TEMPLATE_QUEUE_CAP) {
    g_free(command);
    ++runner.counters.dropped;
    ++runner.drops_unreported;
    report_drops();
    forget_if_idle(t);
    return;
  }
  add_pending(t, command, 0, 0.0, false);
}

// A command to try again: at the head of its queue, past the bounds (it
// held a slot a moment ago), not before its back-off has passed.
void requeue_at_head(char* command, runner_template* t, unsigned attempts, double not_before) {
  add_pending(t, command, attempts, not_before, true);
}

// ---- one running command -----------------------------------------------

// Something still holds the pipe's write end (or poll cannot tell).
bool pipe_held(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) < 0 || !(p.revents & (POLLHUP | POLLERR));
}

// The process group may still have members: its leader has not been
// reaped, or something (an orphan of the command) holds a pipe open. Once
// neither holds, the group's number may belong to someone else.
bool group_may_live(const child_set* c) {
  return !c->reaped || pipe_held(c->fd) || pipe_held(c->err_fd);
}

// Both pipes have ended: the record leaves child_table, so the same text
// may start again, and waits on the retired list until its process has
// ended too.
void retire_if_done(child_set* c) {
  if (c->retired || c->fd >= 0 || c->err_fd >= 0) return;
  c->retired = true;
  g_hash_table_steal(namelens.child_table, c->command);
  c->next = runner.retired;
  runner.retired = c;
  schedule_release_point();
}

void close_pipe(ev_io* w, int* fd) {
  if (*fd < 0) return;
  ev_io_stop(loop, w);
  close(*fd);
  *fd = -1;
}

void cb_child_exit(struct ev_loop* l, ev_child* w, int revents) {
  child_set* c = CONTAINER_OF(w, child_set, exit);
  LOG_TRACE(0, revents);
  ev_child_stop(l, w);
  c->reaped = true;
  c->status = w->rstatus;
  // Released at the safe point once its pipes have ended as well.
  schedule_release_point();
}

// The time limit: SIGTERM to the group, then SIGKILL after the grace, and
// the pipes closed, so that an orphan holding them cannot keep the slot.
void cb_time_limit(struct ev_loop* l, ev_timer* w, int revents) {
  child_set* c = CONTAINER_OF(w, child_set, limit);
  LOG_TRACE(0, revents);
  // It ended meanwhile and only waits for the safe point.
  if (!group_may_live(c)) return;
  if (c->stage == 0) {
    c->stage = 1;
    ++runner.counters.timed_out;
    LOG(LV_WARNING, "command [%s] still running after %d s: ending its process group",
        c->command, c->limit_seconds);
    (void)kill(-c->pid, SIGTERM);
    ev_timer_set(w, RUNNER_KILL_GRACE, 0.0);
    ev_timer_start(l, w);
    return;
  }
  c->stage = 2;
  LOG(LV_DEBUG, "command [%s] outlived SIGTERM: killing its process group", c->command);
  (void)kill(-c->pid, SIGKILL);
  close_pipe(&c->io, &c->fd);
  close_pipe(&c->err_io, &c->err_fd);
  // Last use of c here: the release point owns its end.
  retire_if_done(c);
}

// Writes all of data to the daemon's standard error, as far as it takes it.
void pass_on(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = write(STDERR_FILENO, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    data += k;
    n -= static_cast<size_t>(k);
  }
}

bool has_fork_failure(const char* data, size_t n) {
  for (const char* needle : FORK_FAILURES)
    if (memmem(data, n, needle, strlen(needle))) return true;
  return false;
}

// Looks for the shell's failed fork in standard error, also where one
// message is split across two reads.
void scan_error_output(child_set* c, const char* data, size_t n) {
  if (c->shell_failed) return;
  char window[2 * RUNNER_ERR_TAIL];
  const size_t head = std::min<size_t>(n, RUNNER_ERR_TAIL);
  memcpy(window, c->err_tail, c->err_tail_len);
  memcpy(window + c->err_tail_len, data, head);
  if (has_fork_failure(window, c->err_tail_len + head) || has_fork_failure(data, n)) {
    c->shell_failed = true;
    return;
  }
  if (n >= RUNNER_ERR_TAIL) {
    memcpy(c->err_tail, data + n - RUNNER_ERR_TAIL, RUNNER_ERR_TAIL);
    c->err_tail_len = RUNNER_ERR_TAIL;
    return;
  }
  const size_t keep = std::min<size_t>(c->err_tail_len, RUNNER_ERR_TAIL - n);
  memmove(c->err_tail, c->err_tail + c->err_tail_len - keep, keep);
  memcpy(c->err_tail + keep, data, n);
  c->err_tail_len = static_cast<uint8_t>(keep + n);
}

// A few chunks from a readable pipe; standard error is passed on and
// scanned. 0 while the pipe stays open, 1 at its end, -1 on a read error
// (errno set).
int drain(child_set* c, int fd, bool error_output) {
  for (unsigned i = 0; i < RUNNER_READS_PER_CALLBACK; ++i) {
    const ssize_t n = read(fd, read_buffer, sizeof read_buffer);
    if (n > 0) {
      ++runner.counters.reads;
      runner.counters.read_bytes += static_cast<uint64_t>(n);
      if (error_output) {
        pass_on(read_buffer, static_cast<size_t>(n));
        scan_error_output(c, read_buffer, static_cast<size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    return n == 0 ? 1 : -1;
  }
  return 0;
}

void cb_read_child_error(struct ev_loop* l, ev_io* w, int revents) {
  (void)l;
  child_set* c = CONTAINER_OF(w, child_set, err_io);
  LOG_TRACE(w->fd, revents);
  const int rc = drain(c, w->fd, true);
  if (rc == 0) return;
  if (rc < 0) LOG(LV_ERR, "read error");
  close_pipe(&c->err_io, &c->err_fd);
  // Last use of c here: from now on the release point may own its end.
  retire_if_done(c);
}

// What a command starts with: standard input from /dev/null, its standard
// output and error on our pipes, no other descriptor of ours, a process
// group of its own, no signal blocked and every signal at its default
// action, whatever the daemon's threads have set for themselves. error is 0
// or the error number of the step that failed.
struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  int error = 0;

  spawn_setup(int output, int error_output) {
    error = posix_spawn_file_actions_init(&actions);
    have_actions = error == 0;
    if (!error) error = posix_spawnattr_init(&attr);
    have_attr = have_actions && error == 0;
    // In a group of its own a command must not read the terminal (it would
    // be stopped there).
    if (!error)
      error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
    // Whatever descriptor some library forgot to mark close-on-exec stays ours.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (!error) error = posix_spawnattr_setsigmask(&attr, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attr, &all);
    // The command leads a group of its own: its time limit and the exit end
    // it with everything it started.
    if (!error) error = posix_spawnattr_setpgroup(&attr, 0);
    if (!error)
      error = posix_spawnattr_setflags(
          &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~spawn_setup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

// The two ends of a pipe, closed unless handed on.
struct pipe_pair {
  int fd[2] = {-1, -1};
  int open() { return pipe2(fd, O_CLOEXEC) < 0 ? errno : 0; }
  int release_read() {
    const int r = fd[0];
    fd[0] = -1;
    return r;
  }
  ~pipe_pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_write() {
    close(fd[1]);
    fd[1] = -1;
  }
};

// Starts the final text `command`; on success the record owns it. 0, or the
// error number of the step that failed (nothing is left behind then).
int start_child(char* command, runner_template* t, unsigned attempts) {
  pipe_pair out, err;
  if (const int e = out.open()) return e;
  if (const int e = err.open()) return e;
  // Only the daemon's ends: the command's own stay blocking.
  if (set_nonblock(out.fd[0]) < 0 || set_nonblock(err.fd[0]) < 0) LOG(LV_ERR, "fcntl fail");
  auto* c = static_cast<child_set*>(g_try_malloc0(sizeof(child_set)));
  if (!c) return ENOMEM;

  pid_t pid = -1;
  int rc;
  {
    spawn_setup setup(out.fd[1], err.fd[1]);
    rc = setup.error;
    if (rc == 0) {
      char sh[] = "sh";
      char dash_c[] = "-c";
      char* argv[] = {sh, dash_c, command, nullptr};
      rc = posix_spawn(&pid, SHELL, &setup.actions, &setup.attr, argv, environ);
    }
  }
  if (rc != 0) {
    g_free(c);
    return rc;
  }
  out.close_write();
  err.close_write();

  c->fd = out.release_read();
  c->err_fd = err.release_read();
  c->pid = pid;
  c->command = command;
  c->tmpl = t;
  c->attempts = attempts;
  c->limit_seconds = std::max(1, configs.command_timeout);
  ev_io_init(&c->io, cb_read_child, c->fd, EV_READ);
  ev_io_start(loop, &c->io);
  ev_io_init(&c->err_io, cb_read_child_error, c->err_fd, EV_READ);
  ev_io_start(loop, &c->err_io);
  // Started before control returns to the loop, which is where libev reaps:
  // a command that has ended already is still reported here.
  ev_child_init(&c->exit, cb_child_exit, pid, 0);
  ev_child_start(loop, &c->exit);
  ev_timer_init(&c->limit, cb_time_limit, c->limit_seconds, 0.0);
  ev_timer_start(loop, &c->limit);
  g_hash_table_insert(namelens.child_table, c->command, c);
  ++runner.running;
  ++t->running;
  ++runner.starts_in_turn;
  stats_add(&stats.commands_started);
  // The release point renews the start budget before the loop waits.
  schedule_release_point();
  LOG(LV_DEBUG, "new child[fd=%d] for command = [%s]", c->fd, command);
  return 0;
}

// The shell started but could not start the command's program.
bool failed_start(const child_set* c) {
  if (c->stage != 0 || !WIFEXITED(c->status)) return false;
  const int code = WEXITSTATUS(c->status);
  return code == 126 || code == 127 || (code == 2 && c->shell_failed);
}

// A record whose pipes have ended and whose process has been reaped. A
// failed start goes back to its queue, or is given up; any other end lets
// one more command run at once, back to the cap, once RUNNER_THROTTLE_HOLD
// has passed since the last failure. A command the time limit ended is
// neither.
void release(child_set* c) {
  runner_template* t = c->tmpl;
  --runner.running;
  --t->running;
  if (c->stage != 0 || !WIFEXITED(c->status) || WEXITSTATUS(c->status) != 0)
    stats_add(&stats.commands_failed);
  if (failed_start(c)) {
    const unsigned attempts = c->attempts + 1;
    // A fork the process limit refused; a program that is missing or may
    // not run says nothing about resources.
    if (c->shell_failed) throttle();
    if (attempts >= RUNNER_START_ATTEMPTS) {
      ++runner.counters.given_up;
      LOG(LV_ERR_NOERRNO, "command [%s] given up after %u attempts: the shell could not start it",
          c->command, attempts);
    } else if (!g_hash_table_contains(namelens.child_table, c->command) &&
               !g_hash_table_contains(runner.waiting_set, c->command)) {
      // (Asked for again meanwhile, it runs or waits already.)
      const double backoff = RUNNER_RETRY_SECONDS * static_cast<double>(1u << (attempts - 1));
      ++runner.counters.retried;
      LOG(LV_DEBUG, "command [%s] did not start (attempt %u of %u): tried again in %.1f s",
          c->command, attempts, RUNNER_START_ATTEMPTS, backoff);
      requeue_at_head(c->command, t, attempts, ev_now(loop) + backoff);
      c->command = nullptr;
    }
  } else if (c->stage == 0 && runner.allowed < RUNNER_MAX_CHILDREN &&
             ev_now(loop) >= runner.grow_after) {
    ++runner.allowed;
  }
  child_set_free(c);
  forget_if_idle(t);
}

// The next template whose head may start now, served in turn; null when
// none may. `earliest` gets the loop time a head in back-off may start.
runner_template* next_to_serve(double now, double* earliest) {
  const unsigned share = template_share();
  for (guint n = g_queue_get_length(&runner.ring); n > 0; --n) {
    auto* t = static_cast<runner_template*>(g_queue_pop_head(&runner.ring));
    g_queue_push_tail(&runner.ring, t);
    if (t->running >= share) continue;
    const auto* p = static_cast<const pending*>(g_queue_peek_head(&t->waiting));
    if (p->not_before > now) {
      if (*earliest == 0 || p->not_before < *earliest) *earliest = p->not_before;
      continue;
    }
    return t;
  }
  return nullptr;
}

// Starts waiting commands, a template at a time in turn, while slots and
// this turn's budget last. True when the budget ran out with commands still
// able to start.
bool pump() {
  const double now = ev_now(loop);
  double earliest = 0;
  while (runner.running < runner.allowed && !g_queue_is_empty(&runner.ring)) {
    if (runner.starts_in_turn >= RUNNER_STARTS_PER_TURN) return true;
    runner_template* t = next_to_serve(now, &earliest);
    if (!t) break;
    auto* p = static_cast<pending*>(g_queue_peek_head(&t->waiting));
    g_hash_table_remove(runner.waiting_set, p->command);
    const int rc = start_child(p->command, t, p->attempts);
    if (rc != 0 && lack_of_resources(rc)) {
      g_hash_table_insert(runner.waiting_set, p->command, p);
      // It keeps its turn: the first to start once resources return.
      g_queue_remove(&runner.ring, t);
      g_queue_push_head(&runner.ring, t);
      throttle();
      arm_retry(now + RUNNER_RETRY_SECONDS);
      return false;
    }
    g_queue_pop_head(&t->waiting);
    --runner.waiting;
    if (rc != 0) {
      errno = rc;
      LOG(LV_ERR, "cannot start [%s]", p->command);
      g_free(p->command);
    }
    g_free(p);
    leave_ring_if_empty(t);
    if (rc != 0) forget_if_idle(t);
  }
  if (earliest > 0 && runner.running < runner.allowed) arm_retry(earliest);
  return false;
}

void cb_release_point(struct ev_loop* l, ev_prepare* w, int revents) {
  (void)revents;
  runner.starts_in_turn = 0;
  for (child_set** link = &runner.retired; *link;) {
    child_set* c = *link;
    if (!c->reaped) {
      link = &c->next;
      continue;
    }
    *link = c->next;
    release(c);
  }
  // Starts still due go on in the next iteration, without waiting for events.
  if (pump()) {
    if (!ev_is_active(&runner.keep_awake)) ev_idle_start(l, &runner.keep_awake);
    return;
  }
  if (ev_is_active(&runner.keep_awake)) ev_idle_stop(l, &runner.keep_awake);
  ev_prepare_stop(l, w);
}

void cb_retry(struct ev_loop* l, ev_timer* w, int revents) {
  (void)l;
  (void)w;
  LOG_TRACE(0, revents);
  schedule_release_point();
}

// The template with its first "$IP" replaced by the address; g_free.
// Which placeholder a command's address takes: the first "$IP" whatever
// follows (without --ipv6, as always), the first "$IP" not followed by '6'
// (an IPv4 address with --ipv6), or the first "$IP6" (an IPv6 address).
enum placeholder_kind { PLACEHOLDER_ANY, PLACEHOLDER_IP4, PLACEHOLDER_IP6 };

// The placeholder of that kind in text, or null.
const char* find_placeholder(const char* text, placeholder_kind kind) {
  for (const char* at = strstr(text, "$IP"); at; at = strstr(at + 1, "$IP")) {
    if (kind == PLACEHOLDER_ANY) return at;
    if ((at[3] == '6') == (kind == PLACEHOLDER_IP6)) return at;
  }
  return nullptr;
}

char* expand(const char* command_template, const char* address,
             placeholder_kind kind = PLACEHOLDER_ANY) {
  const size_t tlen = strlen(command_template);
  const size_t alen = strlen(address);
  auto* out = static_cast<char*>(g_try_malloc(tlen + alen + 1));
  if (!out) return nullptr;
  memcpy(out, command_template, tlen + 1);
  if (const char* found = find_placeholder(out, kind)) {
    char* at = out + (found - out);
    const size_t plen = kind == PLACEHOLDER_IP6 ? 4 : 3;
    const size_t head = static_cast<size_t>(at - out);
    memmove(at + alen, at + plen, tlen - head - plen + 1);
    memcpy(at, address, alen);
  }
  return out;
}

// ---- exit ----------------------------------------------------------------

// Reaps the records' processes that have ended, without waiting. True when
// none is left unreaped.
bool reap_ended(const std::vector<child_set*>& all) {
  bool done = true;
  for (child_set* c : all) {
    if (c->reaped) continue;
    int status;
    const pid_t r = waitpid(c->pid, &status, WNOHANG);
    // ECHILD: the loop reaped it already, its watcher has not run.
    if (r == c->pid || (r < 0 && errno == ECHILD)) {
      c->reaped = true;
      continue;
    }
    done = false;
  }
  return done;
}

// Waits for up to `seconds` for every record's process to end.
bool reap_for(const std::vector<child_set*>& all, double seconds) {
  const double until = ev_time() + seconds;
  while (!reap_ended(all)) {
    if (ev_time() >= until) return false;
    const timespec pause{0, EXIT_POLL_NS};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// Every command still running, and those whose pipes an orphan holds, is
// ended with its process group, and its process reaped as far as it ends
// in time.
void end_every_group(std::vector<child_set*>& all) {
  std::vector<child_set*> live;
  for (child_set* c : all)
    if (group_may_live(c)) live.push_back(c);
  if (live.empty()) return;
  LOG(LV_DEBUG, "ending %zu running commands", live.size());
  for (child_set* c : live) (void)kill(-c->pid, SIGTERM);
  (void)reap_for(live, RUNNER_KILL_GRACE);
  unsigned killed = 0;
  for (child_set* c : live)
    if (group_may_live(c)) {
      (void)kill(-c->pid, SIGKILL);
      ++killed;
    }
  if (killed == 0) return;
  if (!reap_for(live, RUNNER_KILL_GRACE))
    LOG(LV_WARNING, "commands still running at exit after SIGKILL to their process groups");
}

// The native nftables form "@FAMILY TABLE SET", of a group or a blacklist
// line: an in-process add and the same ipset record as the short form; no
// shell. A line that does not parse was reported at load and is skipped.
void run_nft_form(const ans* a, const cmd_ref* ref, const domain* d, const void* client,
                  const char* address) {
  if (runner.dry_run) {
    nft_form f;
    if (!nft_form_parse(ref->command, &f, nullptr)) return;
    runner.dry_run(nft_form_command(f, address).c_str(), address, d->name, client, client);
    return;
  }
  // Adds are batched and sent before the loop next waits.
  if (!runner.nft) runner.nft = nft_native_alloc(loop);
  const char* set = nft_native_set_text(runner.nft, ref->command);
  if (!set) return;
  if (client) db_queue_push_ipset(4, client, d->name, set);
  nft_native_add(runner.nft, ref->command, AF_INET, &a->addr);
}

}  // namespace

namespace {
void run_command_kind(const char* command_template, const char* address, placeholder_kind kind);
}  // namespace

void run_command(const char* command_template, const char* address) {
  run_command_kind(command_template, address, PLACEHOLDER_ANY);
}

namespace {
void run_command_kind(const char* command_template, const char* address, placeholder_kind kind) {
  char* command = expand(command_template, address, kind);
  if (!command) return;
  LOG(LV_DEBUGV, "command = [%s]", command);
  if (!namelens.child_table || !loop) {
    g_free(command);
    return;
  }
  ensure_state();
  if (g_hash_table_contains(namelens.child_table, command) ||
      g_hash_table_contains(runner.waiting_set, command)) {
    g_free(command);
    return;
  }
  runner_template* t = template_of(command_template);
  if (!t) {
    g_free(command);
    return;
  }
  // Behind any of its template that wait already, in order; it starts now
  // if a slot, its template's share and this turn's budget allow.
  enqueue(command, t);
  // Past this turn's budget the release point starts what fits.
  if (pump()) schedule_release_point();
}

// The family of a "$set" set on the shell path (--ipv6 with --ipset_tool):
// the header of the ipset tool's "list -t", asked once per set and
// without a shell (the name is one argument). 4 or 6; 0 while it cannot
// be told (no such set yet, the tool failed), asked again next time.
int tool_set_family(const char* set) {
  if (!runner.tool_families)
    runner.tool_families = g_hash_table_new_full(keyed_str_hash, g_str_equal, g_free, nullptr);
  if (gpointer f = g_hash_table_lookup(runner.tool_families, set)) return GPOINTER_TO_INT(f);
  if (set[0] == '-') return 0;  // the tool would read it as an option
  char prog[] = NAMELENS_IPSET_TOOL, list[] = "list", terse[] = "-t";
  char* name = g_strdup(set);
  char* argv[] = {prog, list, terse, name, nullptr};
  gchar* out = nullptr;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                    nullptr, &out, nullptr, nullptr, &error);
  g_free(name);
  int family = 0;
  if (!ran) {
    LOG(LV_ERR_NOERRNO, "%s list -t %s: %s", NAMELENS_IPSET_TOOL, set, error->message);
    g_error_free(error);
  } else if (out) {
    // "Header: family inet6 hashsize ..." or "family inet".
    if (strstr(out, "family inet6"))
      family = 6;
    else if (strstr(out, "family inet"))
      family = 4;
  }
  g_free(out);
  if (family) g_hash_table_insert(runner.tool_families, g_strdup(set), GINT_TO_POINTER(family));
  LOG(LV_DEBUG, "set [%s] family %d", set, family);
  return family;
}

// A "$set" set's family (4, 6; 0 unknown), through libipset or the tool.
int set_family(const char* set) {
  if (ipset_native* n = native_handle()) return ipset_native_family(n, set);
  return tool_set_family(set);
}

// Whether a template runs for an address of the kind: one with "$IP6"
// for IPv6 addresses; for IPv4 ones every template but those whose only
// placeholders are "$IP6".
bool template_takes(const char* text, placeholder_kind kind) {
  if (kind == PLACEHOLDER_IP6) return find_placeholder(text, PLACEHOLDER_IP6) != nullptr;
  return find_placeholder(text, PLACEHOLDER_IP4) || !find_placeholder(text, PLACEHOLDER_IP6);
}

}  // namespace

void runner_set_dry_run(runner_dry_run_fn fn) { runner.dry_run = fn; }

void foreach_addr(const ip_addr* addr, const cmd_ref* ref, const domain* d,
                  const ip_addr* client) {
  const bool v6 = addr->family == 6;
  if (v6 ? exclude_ip6_match(addr->bytes) : exclude_ip_match(addr->bytes)) return;
  char address[IP6_TEXT_SIZE];
  ip_addr_format(addr, address);
  // The dry run's hook shows IPv4 clients; an IPv6 one is shown as none.
  const void* client4 = client && client->family == 4 ? client->bytes : nullptr;
  if (nft_form_line(ref->command)) {
    nft_form f;
    if (runner.dry_run) {
      if (!nft_form_parse(ref->command, &f, nullptr)) return;
      runner.dry_run(nft_form_command(f, address).c_str(), address, d->name, client4, client);
      return;
    }
    if (!runner.nft) runner.nft = nft_native_alloc(loop);
    const char* set = nft_native_set_text(runner.nft, ref->command);
    if (!set) return;
    // An address only for a set that can hold its family: ip and ip6
    // tables hold one family each; an inet set tells its type once learnt.
    if (!nft_native_takes(runner.nft, ref->command, v6 ? AF_INET6 : AF_INET)) return;
    if (client) db_queue_push_ipset(client->family, client->bytes, d->name, set);
    nft_native_add(runner.nft, ref->command, v6 ? AF_INET6 : AF_INET, addr->bytes);
    return;
  }
  const bool short_form = ref->from_blacklist == 1 && ref->command[0] == '$';
  const char* setname = short_form ? ref->command + 1 : nullptr;
  if (short_form) {
    // Never across families: an inet6 set takes IPv6 answers only, an inet
    // set IPv4 ones; a set whose family cannot be told takes IPv4 ones, as
    // without --ipv6, where the tool or the kernel then says what is wrong.
    const int family = runner.dry_run ? 0 : set_family(setname);
    if (v6 ? family != 6 : family == 6) return;
    if (!runner.dry_run) {
      if (client) db_queue_push_ipset(client->family, client->bytes, d->name, setname);
      if (ipset_native* n = native_handle()) {
        if (v6)
          ipset_native_add6(n, setname, addr->bytes);
        else
          ipset_native_add(n, setname, addr->bytes);
        return;
      }
    }
  }
  const placeholder_kind kind = v6 ? PLACEHOLDER_IP6 : PLACEHOLDER_IP4;
  std::string builtin;
  if (short_form) builtin = std::string(BUILTIN_IPSET_PREFIX) + setname + (v6 ? " $IP6" : " $IP");
  const char* command_template = short_form ? builtin.c_str() : ref->command;
  if (!template_takes(command_template, kind)) return;
  if (runner.dry_run) {
    char* command = expand(command_template, address, kind);
    if (!command) return;
    runner.dry_run(command, address, d->name, client4, short_form && client);
    g_free(command);
    return;
  }
  run_command_kind(command_template, address, kind);
}

void foreach_ip(const ans* a, const cmd_ref* ref, const domain* d, const void* client) {
  if (exclude_ip_match(&a->addr)) return;
  char address[16];
  ip_format(&a->addr, address);
  if (nft_form_line(ref->command)) {
    run_nft_form(a, ref, d, client, address);
    return;
  }
  const bool short_form = ref->from_blacklist == 1 && ref->command[0] == '$';
  const char* setname = short_form ? ref->command + 1 : nullptr;
  if (short_form && !runner.dry_run) {
    // Queued whether or not the command then starts.
    if (client) db_queue_push_ipset(4, client, d->name, setname);
    if (ipset_native* n = native_handle()) {
      ipset_native_add(n, setname, &a->addr);
      return;
    }
  }
  // The short form stands for the built-in ipset command.
  std::string builtin;
  if (short_form) builtin = std::string(BUILTIN_IPSET_PREFIX) + setname + " $IP";
  const char* command_template = short_form ? builtin.c_str() : ref->command;
  if (runner.dry_run) {
    char* command = expand(command_template, address);
    if (!command) return;
    runner.dry_run(command, address, d->name, client, short_form && client);
    g_free(command);
    return;
  }
  run_command(command_template, address);
}

void cb_read_child(struct ev_loop* l, ev_io* w, int revents) {
  (void)l;
  child_set* c = CONTAINER_OF(w, child_set, io);
  LOG_TRACE(w->fd, revents);
  LOG(LV_DEBUG, "command = '%s'", c->command);
  const int rc = drain(c, w->fd, false);
  if (rc == 0) return;
  if (rc < 0)
    LOG(LV_ERR, "read error");
  else
    LOG(LV_DEBUG, "read done");
  close_pipe(&c->io, &c->fd);
  // Last use of c here: from now on the release point may own its end.
  retire_if_done(c);
}

void child_set_free(child_set* c) {
  if (loop) {
    if (ev_is_active(&c->io)) ev_io_stop(loop, &c->io);
    if (ev_is_active(&c->err_io)) ev_io_stop(loop, &c->err_io);
    if (ev_is_active(&c->exit)) ev_child_stop(loop, &c->exit);
    if (ev_is_active(&c->limit)) ev_timer_stop(loop, &c->limit);
  }
  if (c->fd >= 0) close(c->fd);
  if (c->err_fd >= 0) close(c->err_fd);
  g_free(c->command);
  g_free(c);
}

void runner_free() {
  // Every record: those whose pipes are open (in child_table) and those
  // waiting for their process or the safe point.
  std::vector<child_set*> all;
  if (namelens.child_table) {
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, namelens.child_table);
    while (g_hash_table_iter_next(&it, nullptr, &value)) all.push_back(static_cast<child_set*>(value));
    g_hash_table_steal_all(namelens.child_table);
  }
  for (child_set* c = runner.retired; c; c = c->next) all.push_back(c);
  runner.retired = nullptr;
  end_every_group(all);
  for (child_set* c : all) child_set_free(c);

  while (auto* t = static_cast<runner_template*>(g_queue_pop_head(&runner.ring))) t->in_ring = false;
  if (runner.templates) {
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, runner.templates);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
      auto* t = static_cast<runner_template*>(value);
      while (auto* p = static_cast<pending*>(g_queue_pop_head(&t->waiting))) {
        g_free(p->command);
        g_free(p);
      }
      g_free(t->text);
      g_free(t);
    }
    g_hash_table_destroy(runner.templates);
    g_hash_table_destroy(runner.waiting_set);
    runner.templates = nullptr;
    runner.waiting_set = nullptr;
  }
  if (runner.watchers_ready && loop) {
    ev_prepare_stop(loop, &runner.release_point);
    ev_idle_stop(loop, &runner.keep_awake);
    ev_timer_stop(loop, &runner.retry);
    ev_timer_stop(loop, &runner.drop_report);
  }
  ipset_native_free(runner.native);
  runner.native = nullptr;
  nft_native_free(runner.nft);
  runner.nft = nullptr;
  if (runner.tool_families) g_hash_table_destroy(runner.tool_families);
  runner.tool_families = nullptr;
  runner.native_failed = false;
  runner.watchers_ready = false;
  runner.running = 0;
  runner.waiting = 0;
  runner.allowed = RUNNER_MAX_CHILDREN;
  runner.grow_after = 0;
  runner.starts_in_turn = 0;
  runner.drops_unreported = 0;
  runner.drops_reported_at = -1e9;
  runner.counters = runner_counters{};
}

unsigned runner_running() { return runner.running; }
unsigned runner_waiting() { return runner.waiting; }

runner_counters runner_get_counters() {
  runner_counters c = runner.counters;
  c.allowed = runner.allowed;
  return c;
}
