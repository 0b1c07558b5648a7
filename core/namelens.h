// The main module: start-up (namelens_main), the context's set-up and
// teardown (namelens_init, namelens_free), the exit-time teardown
// (cleanup), the signal callback, the state dump and --check. It sits on
// top of every folder and wires them; nothing below it includes this
// header (the record itself is core/context.h).
//
// Everything here belongs to the main thread; only the main loop's callbacks
// touch it, so nothing is locked.
#pragma once

#include <ev.h>

#include <vector>

#include "core/context.h"
#include "core/stats.h"

namelens_context* namelens_init(namelens_context* ctx);
void namelens_free(namelens_context* ctx);
void cleanup();

void cb_signal_handler(struct ev_loop* l, ev_signal* w, int revents);

// SIGRTMAX-2: writes the counters, the cache, the pattern groups and the
// running commands to the log at INFO; changes nothing (core/namelens_dump.cpp). The cache is written
// in slices between the loop's events, from the loop's next turn on; a
// request while a dump is under way is dropped with a NOTICE.
void state_dump();
bool state_dump_running();
// Stops a dump under way (teardown).
void state_dump_cancel();

// --stats_file (core/namelens_stats.cpp): the figures of every folder
// gathered now, in their order in the file; the file written now (a failure
// is a WARNING, once until a write succeeds again); the first write and the
// timer of the later ones at start-up; the timer stopped (teardown, before
// the loop goes). Nothing is written without the setting.
std::vector<stats_metric> stats_collect();
void stats_file_write();
void stats_file_start();
void stats_file_stop();
// The counters at the head of the state dump: the file's sample lines at INFO.
void stats_dump_head();

// --check: reads and checks every file and setting the command line names
// (core/namelens_check.cpp), reports each problem as a WARNING or ERR line
// and prints a summary on standard output. 0 when no problem was found,
// else 1. Captures, binds and starts nothing.
int namelens_check();

// The process entry: start-up, then the loop. Returns the process status.
int namelens_main(int argc, char** argv);
