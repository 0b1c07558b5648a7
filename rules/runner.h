// The command runner. Matching selects commands for a domain; foreach_ip
// turns each into one shell command per answer address (the exclude list
// permitting) and run_command starts it through "/bin/sh -c".
//
// What reaches the shell is only the command template from the rule files
// and the answer address in dotted-decimal form, put in place of the
// template's first "$IP". A blacklist command "$SETNAME" is the short form
// of NAMELENS_IPSET_TOOL " -A SETNAME $IP"; for it an ipset record goes to
// the query log before the command is started. By default the short form
// adds the address in-process through libipset instead (the record is
// queued the same way); --ipset_tool keeps the shell. A blacklist line or a
// group's command "@FAMILY TABLE SET" adds to that nftables set in-process
// (rules/nft_native.h), with the same record; every other command still
// goes through the shell. Domain names never enter a command.
//
// A running command is a `child_set`: two pipes (the command's standard
// output, read and discarded, and its standard error, passed on to the
// daemon's own), each with a read watcher, a child watcher that reaps the
// process on the main loop, so that nothing ever waits for a child, and a
// timer for its time limit. Each command leads a process group of its own;
// past configs.command_timeout seconds the group gets SIGTERM and, after
// RUNNER_KILL_GRACE seconds, SIGKILL, and pipes still held open (by an
// orphan that left the group) are closed. `namelens.child_table` maps a
// command's final text to its record from the start until both pipes have
// ended; while it is there the same text is not started again.
//
// At most RUNNER_MAX_CHILDREN commands run at once (a command counts until
// its pipes have ended and its process has been reaped). The others wait in
// one queue per command template (the text before "$IP" is replaced), in
// order and deduplicated by their final text against the running and the
// waiting ones; the queues with waiting commands are served in turn, and no
// template holds more than about 3/4 of the slots, so that commands of one
// template that hang cannot starve the others. The queues are bounded
// (RUNNER_TEMPLATE_QUEUE_CAP, RUNNER_QUEUE_CAP); a command refused by a
// full queue is counted, and the count is reported at most once a second.
//
// A start that fails for lack of descriptors, processes or memory stays at
// the head of its queue and is tried again. A shell that started but could
// not start its program (exit status 126 or 127, or status 2 with the
// shell's "Cannot fork" on its standard error) is a failed start too: the
// command goes back to the head of its queue and is tried again after a
// growing back-off, at most RUNNER_START_ATTEMPTS times in all. A failure
// for lack of resources (a refused spawn, the shell's failed fork) lowers
// the number of commands allowed at once to what runs; from
// RUNNER_THROTTLE_HOLD seconds later each command that ends otherwise lets
// it grow by one, back to the cap.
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

#include "core/ipbuf.h"

struct ans;
struct domain;
struct runner_template;

// One command that matching selected (borrowed from its group or list).
struct cmd_ref {
  int32_t from_blacklist;  // 1: a blacklist command line, 0: a group's command
  const char* command;
};

// Longest shell message of a failed fork, less one byte: what is kept of one
// read of standard error to find a message split across two reads.
constexpr unsigned RUNNER_ERR_TAIL = 37;

struct child_set {
  ev_io io;          // standard output, cb_read_child
  ev_io err_io;      // standard error, passed on to the daemon's
  ev_child exit;     // the process's end
  ev_timer limit;    // the time limit, then the grace before SIGKILL
  int fd;            // standard output's read end; -1 once it has ended
  int err_fd;        // standard error's read end; -1 once it has ended
  pid_t pid;         // also the id of the command's process group
  char* command;     // final text, owned; the child_table key while a pipe is open
  runner_template* tmpl;  // the template's queue; the runner's own
  unsigned attempts;      // failed starts of this text before this one
  int status;        // wait status, once reaped
  int limit_seconds; // the time limit it started with
  uint8_t stage;     // 0: within its time, 1: SIGTERM sent, 2: SIGKILL sent
  bool reaped;       // the process has ended
  bool retired;      // both pipes have ended: out of child_table, on the retired list
  bool shell_failed; // its standard error carried the shell's failed fork
  uint8_t err_tail_len;
  char err_tail[RUNNER_ERR_TAIL];  // the end of standard error read so far
  child_set* next;   // link of the runner's list of records out of child_table
};

// Commands running at once, at most.
constexpr unsigned RUNNER_MAX_CHILDREN = 64;
// Slots one template may hold while others wait, out of the commands
// allowed at once: 3/4 of them (48 of 64), at least 1.
constexpr unsigned RUNNER_TEMPLATE_SHARE_NUM = 3;
constexpr unsigned RUNNER_TEMPLATE_SHARE_DEN = 4;
// Commands started per loop iteration, at most, so that a burst of starts
// (each a process spawn) does not hold up captures and lookups for long.
constexpr unsigned RUNNER_STARTS_PER_TURN = 8;
// Seconds before a start that failed for lack of resources is tried again
// when no running command ends first; also the first back-off of a command
// whose shell could not start it, doubled for each further attempt.
constexpr double RUNNER_RETRY_SECONDS = 0.1;
// Starts of one command, in all, whose shell could not start it before the
// command is given up.
constexpr unsigned RUNNER_START_ATTEMPTS = 6;
// Seconds after a start failed for lack of resources before the number of
// commands allowed at once grows again: a process limit is probed about
// once per hold, not once per command.
constexpr double RUNNER_THROTTLE_HOLD = 1.0;
// Seconds between SIGTERM and SIGKILL to a command's process group, past
// its time limit and at exit.
constexpr double RUNNER_KILL_GRACE = 1.0;
// Waiting commands, at most, of one template and in all. A burst of one
// set's addresses (a reload's re-check of the cache) fits in a template's
// share; a waiting command costs about 150 bytes.
constexpr unsigned RUNNER_TEMPLATE_QUEUE_CAP = 16384;
constexpr unsigned RUNNER_QUEUE_CAP = 32768;
// Output is read in chunks of this size, at most this many per callback,
// so that one command that prints without end cannot hold the loop.
constexpr size_t RUNNER_READ_CHUNK = 64 * 1024;
constexpr unsigned RUNNER_READS_PER_CALLBACK = 4;

// The per-address step of matching: one command for one answer address of
// domain d, asked by client (4 bytes, network order; null in a re-check).
void foreach_ip(const ans* a, const cmd_ref* ref, const domain* d, const void* client);

// The same step with --ipv6, for an address and a client (null in a
// re-check) of either family. An IPv4 address takes a template's first
// "$IP" that is not "$IP6" (a template whose only placeholders are "$IP6"
// does not run for it); an IPv6 address takes the first "$IP6" and runs
// only templates that have one. "$set" adds an address only to a set of
// its own family (inet, inet6), learnt once per set; "@FAMILY TABLE SET"
// only to a set whose type holds the family.
void foreach_addr(const ip_addr* addr, const cmd_ref* ref, const domain* d, const ip_addr* client);

// Puts the address text in place of the template's first "$IP" and starts
// the result unless the same text runs or waits already. The template is
// also the queue the command waits in.
void run_command(const char* command_template, const char* address);

// Readable standard output: read in chunks and discarded; at its end or on
// a read error the pipe is closed (the record may leave child_table).
void cb_read_child(struct ev_loop* l, ev_io* w, int revents);

// Stops every watcher and the timer, closes the pipes, frees the record.
// Never signals or waits for the process. Value release routine of
// child_table.
void child_set_free(child_set* c);

// Exit-time teardown: every command whose process group may still have
// members gets SIGTERM, then, after at most RUNNER_KILL_GRACE seconds in
// which the runner reaps what ends, SIGKILL, and its process is reaped (for
// at most another RUNNER_KILL_GRACE seconds). Then every record (those in
// child_table too), the waiting commands and the runner's watchers are
// released. Call before child_table is destroyed; the loop must still exist.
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

// What the runner has counted since it was set up (runner_free clears it).
struct runner_counters {
  uint64_t dropped;       // commands refused by a full wait queue
  uint64_t drop_reports;  // the lines that reported them
  uint64_t timed_out;     // process groups ended for their time limit
  uint64_t retried;       // failed starts put back to be tried again
  uint64_t given_up;      // commands given up after RUNNER_START_ATTEMPTS failed starts
  uint64_t reads;         // reads of a command's pipes that returned bytes
  uint64_t read_bytes;    // the bytes they returned
  unsigned allowed;       // commands allowed at once now (RUNNER_MAX_CHILDREN unless throttled)
};
runner_counters runner_get_counters();
