// The rules folder's process-wide state, all of it declared here, and the
// pair of functions with which the main module sets it up and tears it
// down. Main thread only: matching runs from the parser's answer step and
// the re-check pass, the runner's watchers and the reloads on the main
// loop. (The query-log record of an ipset action is handed to the log
// thread's queue, rules/runner.cpp; nothing here is shared.)
//
// In the context record (core/context.h): `regex_groups` (pattern.cpp),
// `child_table` (runner.cpp: the running commands), `exclude_ips`
// (exclude.cpp).
#pragma once

#include <glib.h>

#include "core/context.h"

// blacklist.cpp: the blacklist store (rules/blacklist.h says how its parts
// relate), loaded once at start-up.
extern char** pat_list;        // line starts, closed by null; owns nothing read after loading
extern char* pat_buffer;       // the pattern buffer, by its own start
extern GHashTable* pat_table;  // line text -> GUINT_TO_POINTER(line number); no release routines
extern GPtrArray* pat_group;   // pat_node*, owned, buffer order

// pattern.cpp: the re-check of every cached domain after a reload, and the
// automaton over the loaded groups' patterns (rules/pattern_automaton.h;
// null before a load, or when it found no memory).
struct recheck_state;
extern recheck_state pattern_recheck;
struct pattern_automaton;
extern pattern_automaton* group_automaton;

// runner.cpp: the commands waiting for a slot, the records out of
// child_table, the runner's watchers, counters and the dry-run hook.
struct runner_state;
extern runner_state runner;

// Creates the running commands' table (a keyed hash: commands carry answer
// addresses) and leaves the groups and the exclude list empty.
void rules_init(namelens_context* ctx);
// Releases everything of the rules, in this order: the re-check pass, the
// pattern groups, the running commands (ended with their process groups
// and reaped, runner_free) and their table, the exclude list, the
// blacklist store. The loop must still exist. Harmless on what was never
// set up.
void rules_free(namelens_context* ctx);

// The rules' part of the state dump: every group's command and patterns,
// then every running command.
void rules_dump();
