// The context record `namelens`: the main thread's long-lived containers,
// each filled and released by the folder named beside it, and the two
// handles every folder's watchers need: the main loop `loop` and the log
// thread `dblog_thread`. Data only: the main module (core/namelens.h) sets
// the record up and tears it down by calling each folder's pair of state
// functions; the folders above the base read and change their own fields.
//
// Main thread only, except `dblog_thread`, which the main thread writes
// once before any other thread may read it.
#pragma once

#include <ev.h>
#include <glib.h>
#include <pthread.h>

// A queue of the lookup service's packets (lookup/packet.h).
using packets = GQueue;

struct reply_drops;
struct domain;
struct domain_walk;
struct ans_index;
struct name_index;

struct namelens_context {
  // lookup/ (lookup/lookup.h)
  ev_io server_io;               // read watcher of the lookup socket
  packets* idle_packets;         // rewound datagram buffers ready for reuse
  packets* busy_packets;         // buffers being read or whose reply waits
  // cache/ (cache/cache.h)
  GPtrArray* devsniff_array;     // devsniff*: the live captures, in open order
  ans_index* ans_table;          // address -> domain (cache/dnsdata.cpp)
  name_index* domain_table;      // name -> domain, owns every domain, and the expiry heap
  // rules/ (rules/rules.h)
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
