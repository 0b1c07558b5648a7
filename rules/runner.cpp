#define LOG_MODULE "namelens"

#include "rules/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cache/dnsdata.h"
#include "core/container_of.h"
#include "core/keyed_hash.h"
#include "core/log.h"
#include "core/namelens.h"
#include "lookup/netio.h"
#include "core/configs.h"
#include "querylog/dblog.h"
#include "rules/exclude.h"
#include "rules/ipset_native.h"

namespace {

constexpr const char* SHELL = "/bin/sh";
constexpr char BUILTIN_IPSET_PREFIX[] = NAMELENS_IPSET_TOOL " -A ";

// The runner's bookkeeping beside child_table. One instance, main thread.
struct runner_state {
  unsigned running = 0;               // records started and not yet released
  GQueue* waiting = nullptr;          // owned final texts, oldest first
  GHashTable* waiting_set = nullptr;  // the same texts, for deduplication (not owned)
  child_set* retired = nullptr;       // out of child_table, not yet released
  unsigned starts_in_turn = 0;        // starts since the release point last ran
  ev_prepare release_point;           // runs before the loop next waits
  ev_idle keep_awake;                 // keeps the loop from waiting while starts are due
  ev_timer retry;                     // a resource-starved start tried again
  bool watchers_ready = false;
  runner_dry_run_fn dry_run = nullptr;
  ipset_native* native = nullptr;     // --ipset_native: opened at first use
  bool native_failed = false;         // libipset would not start: the shell form serves
};
runner_state runner;

// The in-process ipset handle, or null when the shell form is to be used.
ipset_native* native_handle() {
  if (!configs.ipset_native || runner.native_failed) return nullptr;
  if (!runner.native) {
    // Adds are batched and sent before the loop next waits.
    runner.native = ipset_native_alloc(loop);
    if (!runner.native) {
      runner.native_failed = true;
      LOG(LV_ERR_NOERRNO,
          "--ipset_native: libipset did not start; \"$set\" lines run the ipset tool");
    }
  }
  return runner.native;
}

void cb_release_point(struct ev_loop* l, ev_prepare* w, int revents);
void cb_retry(struct ev_loop* l, ev_timer* w, int revents);

void ensure_state() {
  if (!runner.waiting) {
    runner.waiting = g_queue_new();
    runner.waiting_set = g_hash_table_new(keyed_str_hash, g_str_equal);
  }
  if (!runner.watchers_ready) {
    ev_prepare_init(&runner.release_point, cb_release_point);
    ev_idle_init(&runner.keep_awake, [](struct ev_loop*, ev_idle*, int) {});
    ev_timer_init(&runner.retry, cb_retry, RUNNER_RETRY_SECONDS, 0.0);
    runner.watchers_ready = true;
  }
}

// The safe point runs before the loop next waits for events.
void schedule_release_point() {
  if (!ev_is_active(&runner.release_point)) ev_prepare_start(loop, &runner.release_point);
}

// Failures that pass: descriptors, processes or memory run short for now.
bool lack_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
}

void cb_child_exit(struct ev_loop* l, ev_child* w, int revents) {
  child_set* c = CONTAINER_OF(w, child_set, exit);
  LOG_TRACE(0, revents);
  ev_child_stop(l, w);
  c->reaped = true;
  // Released at the safe point once its output has ended as well.
  schedule_release_point();
}

// The command's output has ended or failed: the record leaves child_table,
// so the same text may start again, and waits on the retired list until its
// process has ended too.
void output_ended(child_set* c) {
  ev_io_stop(loop, &c->io);
  close(c->fd);
  c->fd = -1;
  g_hash_table_steal(namelens.child_table, c->command);
  c->next = runner.retired;
  runner.retired = c;
  schedule_release_point();
}

// What a command starts with: its standard output on the pipe, no other
// descriptor of ours, no signal blocked and every signal at its default
// action, whatever the daemon's threads have set for themselves. error is 0
// or the error number of the step that failed.
struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  int error = 0;

  explicit spawn_setup(int output) {
    error = posix_spawn_file_actions_init(&actions);
    have_actions = error == 0;
    if (!error) error = posix_spawnattr_init(&attr);
    have_attr = have_actions && error == 0;
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    // Whatever descriptor some library forgot to mark close-on-exec stays ours.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (!error) error = posix_spawnattr_setsigmask(&attr, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attr, &all);
    if (!error)
      error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~spawn_setup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

// Starts the final text `command`; on success the record owns it. 0, or the
// error number of the step that failed (nothing is left behind then).
int start_child(char* command) {
  auto* c = static_cast<child_set*>(g_try_malloc0(sizeof(child_set)));
  if (!c) return ENOMEM;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    const int err = errno;
    g_free(c);
    return err;
  }
  // Only the daemon's end: the command's standard output stays blocking.
  if (set_nonblock(fds[0]) < 0) LOG(LV_ERR, "fcntl fail");

  spawn_setup setup(fds[1]);
  pid_t pid = -1;
  int rc = setup.error;
  if (rc == 0) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, command, nullptr};
    rc = posix_spawn(&pid, SHELL, &setup.actions, &setup.attr, argv, environ);
  }
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    g_free(c);
    return rc;
  }

  c->fd = fds[0];
  c->pid = pid;
  c->command = command;
  ev_io_init(&c->io, cb_read_child, fds[0], EV_READ);
  ev_io_start(loop, &c->io);
  // Started before control returns to the loop, which is where libev reaps:
  // a command that has ended already is still reported here.
  ev_child_init(&c->exit, cb_child_exit, pid, 0);
  ev_child_start(loop, &c->exit);
  g_hash_table_insert(namelens.child_table, c->command, c);
  ++runner.running;
  ++runner.starts_in_turn;
  // The release point renews the start budget before the loop waits.
  schedule_release_point();
  LOG(LV_DEBUG, "new child[fd=%d] for command = [%s]", fds[0], command);
  return 0;
}

void enqueue(char* command) {
  g_queue_push_tail(runner.waiting, command);
  g_hash_table_add(runner.waiting_set, command);
}

// Starts waiting commands in order while slots and this turn's budget last.
void pump() {
  while (runner.running < RUNNER_MAX_CHILDREN && runner.starts_in_turn < RUNNER_STARTS_PER_TURN &&
         !g_queue_is_empty(runner.waiting)) {
    auto* command = static_cast<char*>(g_queue_peek_head(runner.waiting));
    g_hash_table_remove(runner.waiting_set, command);
    const int rc = start_child(command);
    if (rc == 0) {
      g_queue_pop_head(runner.waiting);
      continue;
    }
    if (lack_of_resources(rc)) {
      g_hash_table_add(runner.waiting_set, command);
      if (!ev_is_active(&runner.retry)) ev_timer_start(loop, &runner.retry);
      return;
    }
    g_queue_pop_head(runner.waiting);
    errno = rc;
    LOG(LV_ERR, "cannot start [%s]", command);
    g_free(command);
  }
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
    child_set_free(c);
    --runner.running;
  }
  pump();
  // Starts still due go on in the next iteration, without waiting for events.
  const bool more = runner.running < RUNNER_MAX_CHILDREN && !g_queue_is_empty(runner.waiting) &&
                    !ev_is_active(&runner.retry);
  if (more) {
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
char* expand(const char* command_template, const char* address) {
  const size_t tlen = strlen(command_template);
  const size_t alen = strlen(address);
  auto* out = static_cast<char*>(g_try_malloc(tlen + alen + 1));
  if (!out) return nullptr;
  memcpy(out, command_template, tlen + 1);
  if (char* at = strstr(out, "$IP")) {
    const size_t head = static_cast<size_t>(at - out);
    memmove(at + alen, at + 3, tlen - head - 3 + 1);
    memcpy(at, address, alen);
  }
  return out;
}

}  // namespace

void run_command(const char* command_template, const char* address) {
  char* command = expand(command_template, address);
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
  // Behind any that wait already, in order; it starts now if a slot and
  // this turn's budget allow.
  enqueue(command);
  pump();
  // A slot may be free while commands wait (this turn's budget is spent);
  // the release point starts what fits. A start waiting for resources is
  // the retry timer's.
  if (!g_queue_is_empty(runner.waiting) && runner.running < RUNNER_MAX_CHILDREN &&
      !ev_is_active(&runner.retry))
    schedule_release_point();
}

void runner_set_dry_run(runner_dry_run_fn fn) { runner.dry_run = fn; }

void foreach_ip(const ans* a, const cmd_ref* ref, const domain* d, const void* client) {
  if (exclude_ip_match(&a->addr)) return;
  char address[16];
  ip_format(&a->addr, address);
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
  char scratch[128];
  const ssize_t n = read(w->fd, scratch, sizeof scratch);
  if (n > 0) return;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0)
    LOG(LV_ERR, "read error");
  else
    LOG(LV_DEBUG, "read done");
  // Last use of c here: from now on the release point owns its end.
  output_ended(c);
}

void child_set_free(child_set* c) {
  if (loop) {
    if (ev_is_active(&c->io)) ev_io_stop(loop, &c->io);
    if (ev_is_active(&c->exit)) ev_child_stop(loop, &c->exit);
  }
  if (c->fd >= 0) close(c->fd);
  g_free(c->command);
  g_free(c);
}

void runner_free() {
  while (child_set* c = runner.retired) {
    runner.retired = c->next;
    child_set_free(c);
  }
  if (runner.waiting) {
    g_queue_free_full(runner.waiting, g_free);
    g_hash_table_destroy(runner.waiting_set);
    runner.waiting = nullptr;
    runner.waiting_set = nullptr;
  }
  if (runner.watchers_ready && loop) {
    ev_prepare_stop(loop, &runner.release_point);
    ev_idle_stop(loop, &runner.keep_awake);
    ev_timer_stop(loop, &runner.retry);
  }
  ipset_native_free(runner.native);
  runner.native = nullptr;
  runner.native_failed = false;
  runner.watchers_ready = false;
  runner.running = 0;
  runner.starts_in_turn = 0;
}

unsigned runner_running() { return runner.running; }
unsigned runner_waiting() { return runner.waiting ? g_queue_get_length(runner.waiting) : 0; }
