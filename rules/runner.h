// The command runner. Matching selects commands for a domain; foreach_ip
// turns each into one shell command per answer address (the exclude list
// permitting) and run_command starts it through "/bin/sh -c".
//
// What reaches the shell is only the command template from the rule files
// and the answer address in dotted-decimal form, put in place of the
// template's first "$IP". A blacklist command "$SETNAME" is the short form
// of NAMELENS_IPSET_TOOL " -A SETNAME $IP"; for it an ipset record goes to
// the query log before the command is started. With --ipset_native the short
// form adds the address in-process through libipset instead (the record is
// queued the same way); every other command still goes through the shell.
// Domain names never enter a command.
//
// A running command is a `child_set`: its pipe (the command's standard
// output, read and discarded) with a read watcher, and a child watcher that
// reaps the process on the main loop, so that nothing ever waits for a child.
// `namelens.child_table` maps a command's final text to its record from the
// start until the output ends or fails; while it is there the same text is
// not started again. At most RUNNER_MAX_CHILDREN commands run at once (a
// command counts until its output has ended and its process has been
// reaped); the others wait in order, deduplicated by their final text against
// the running and the waiting ones, and start as slots free. A start that
// fails for lack of descriptors, processes or memory stays at the head of the
// queue and is tried again.
//
// Records are released, and waiting commands started, at one point of the
// loop (a prepare watcher, before the loop waits), never inside the
// callbacks that still use them; at most RUNNER_STARTS_PER_TURN commands
// start per loop iteration. Main thread only; `loop` must be
// the default loop (child watchers live there).
#pragma once

#include <ev.h>
#include <sys/types.h>

#include <cstdint>

struct ans;
struct domain;

// One command that matching selected (borrowed from its group or list).
struct cmd_ref {
  int32_t from_blacklist;  // 1: a blacklist command line, 0: a group's command
  const char* command;
};

struct child_set {
  ev_io io;          // output pipe, cb_read_child
  ev_child exit;     // the process's end
  int fd;            // the pipe's read end; -1 once the output has ended
  pid_t pid;
  char* command;     // final text, owned; the child_table key while fd >= 0
  bool reaped;       // the process has ended
  child_set* next;   // link of the runner's list of records out of child_table
};

// Commands running at once, at most.
constexpr unsigned RUNNER_MAX_CHILDREN = 64;
// Commands started per loop iteration, at most, so that a burst of starts
// (each a process spawn) does not hold up captures and lookups for long.
constexpr unsigned RUNNER_STARTS_PER_TURN = 8;
// Seconds before a start that failed for lack of resources is tried again
// when no running command ends first.
constexpr double RUNNER_RETRY_SECONDS = 0.1;

// The per-address step of matching: one command for one answer address of
// domain d, asked by client (4 bytes, network order; null in a re-check).
void foreach_ip(const ans* a, const cmd_ref* ref, const domain* d, const void* client);

// Puts the address text in place of the template's first "$IP" and starts
// the result unless the same text runs or waits already.
void run_command(const char* command_template, const char* address);

void cb_read_child(struct ev_loop* l, ev_io* w, int revents);

// Stops both watchers, closes the pipe, frees the record. Never waits for
// the process: a command still running at exit runs on by itself. Value
// release routine of child_table.
void child_set_free(child_set* c);

// Exit-time teardown of what child_table does not hold: waiting commands,
// records whose output has ended while their process runs on, the runner's
// own watchers. Call after child_table is destroyed, before the loop.
void runner_free();

// A dry run: with a hook set, foreach_ip hands every final command text to
// it, with the answer's domain, the asking client (null in a re-check) and
// whether an ipset record would have been queued, and neither starts the
// command nor queues the record. Null ends the dry run.
using runner_dry_run_fn = void (*)(const char* command, const char* address,
                                   const char* domain_name, const void* client,
                                   bool ipset_record);
void runner_set_dry_run(runner_dry_run_fn fn);

// Commands counted against the cap, and commands waiting for a slot.
unsigned runner_running();
unsigned runner_waiting();
