// The daemon's spine: the context record `namelens` that holds every
// long-lived container of the main thread, the main loop `loop`, the
// interface name list, the shared address text buffer, start-up
// (namelens_main), the exit-time teardown (cleanup) and the signal callback.
//
// Everything here belongs to the main thread; only the main loop's callbacks
// touch it, so nothing is locked.
#pragma once

#include <ev.h>
#include <glib.h>
#include <pthread.h>

#include "lookup/packet.h"

struct reply_drops;
struct domain;
struct domain_walk;

struct namelens_context {
  ev_io server_io;               // read watcher of the lookup socket
  packets* idle_packets;         // rewound datagram buffers ready for reuse
  packets* busy_packets;         // buffers being read or whose reply waits
  GPtrArray* devsniff_array;     // devsniff*: the live captures, in open order
  GHashTable* ans_table;         // address -> ans (owns every ans)
  GHashTable* domain_table;      // name -> domain (owns every domain)
  GSList* regex_groups;          // pattern groups
  GHashTable* child_table;       // command text -> running command
  GSList* exclude_ips;           // exclude-list entries
  reply_drops* dropped_replies;  // replies dropped per lookup peer, not yet reported
  domain* newest_domain;         // head of the cache's list of domains, newest first
  domain_walk* domain_walks;     // walks over that list under way
};

extern namelens_context namelens;
extern struct ev_loop* loop;
extern pthread_t dblog_thread;

// Interface names to capture on: separately allocated texts and their count.
extern char** sniffdev;
extern int cnt_sniffdev;

// One IPv4 address in dotted form; lasts until the next use. Main thread only.
extern char ipbuf[16];

// Formats a 4-byte network-order address into ipbuf and returns ipbuf.
const char* ipbuf_format(const void* addr);
// Formats a 4-byte network-order address into buf (16 bytes) and returns buf.
const char* ip_format(const void* addr, char buf[16]);

namelens_context* namelens_init(namelens_context* ctx);
void namelens_free(namelens_context* ctx);
void sniffdev_free();
void cleanup();

void cb_signal_handler(struct ev_loop* l, ev_signal* w, int revents);

// SIGRTMAX-2: writes the cache, the pattern groups and the running commands
// to the log; changes nothing (core/namelens_dump.cpp). The cache is written
// in slices between the loop's events, from the loop's next turn on; a
// request while a dump is under way is dropped with a NOTICE.
void state_dump();
bool state_dump_running();
// Stops a dump under way (teardown).
void state_dump_cancel();

// --check: reads and checks every file and setting the command line names
// (core/namelens_check.cpp), reports each problem as a WARNING or ERR line
// and prints a summary on standard output. 0 when no problem was found,
// else 1. Captures, binds and starts nothing.
int namelens_check();

// The process entry: start-up, then the loop. Returns the process status.
int namelens_main(int argc, char** argv);
