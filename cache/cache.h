// The cache folder's process-wide state, all of it declared here, and the
// pair of functions with which the main module sets it up and tears it
// down. Main thread only: the captures' callbacks, the domains' timers,
// the lookup service and the rules' passes all run on the main loop. (The
// log thread uses devsniff_alloc and devsniff_free on a record of its own,
// and capture_start on it; none of the state below.)
//
// In the context record (core/context.h): `devsniff_array` (capture.cpp),
// `ans_table` and `domain_table` (dnsdata.cpp), `newest_domain` and
// `domain_walks` (dnsdata.cpp: the list of every cached domain and the
// walks over it).
#pragma once

#include <ev.h>
#include <pcap/pcap.h>

#include <cstdint>

#include "cache/addr6.h"
#include "cache/dnsparse.h"
#include "cache/ipfrag.h"
#include "cache/tcpdns.h"
#include "core/context.h"

// capture.cpp: the interface names to capture on, separately allocated
// texts and their count (rebuilt by each scan), and the libpcap error text
// of the main thread's captures.
extern char** sniffdev;
extern int cnt_sniffdev;
extern char errbuf[PCAP_ERRBUF_SIZE];

// The networks of --trusted_resolvers; none: every answer. An IPv4 entry
// in host order (net, mask), an IPv6 one (--ipv6 answers) as its 16 bytes
// with the prefix length.
struct resolver_net {
  uint32_t net;
  uint32_t mask;
  bool v6;
  uint8_t net6[16];
  uint8_t prefix6;
};
struct trusted_list {
  resolver_net nets[TRUSTED_RESOLVERS_MAX];
  unsigned count;
};

// The kernel's link events and the rescan they lead to.
struct link_watch_state {
  ev_io io;
  ev_timer settle;  // one rescan after a burst of events
  bool started;
};

struct cache_state {
  // dnsparse.cpp
  answer_cached_fn answer_cached;  // the rules' step after an answer was cached
  answer_cached6_fn answer_cached6;  // the same for the answers --ipv6 adds
  trusted_list trusted;            // whose answers are taken in
  // capture.cpp
  link_watch_state links;
  // ipfrag.cpp: fragments of answers being put together
  ipfrag_state frags;
  // tcpdns.cpp: connections whose DNS answers are being read
  tcpdns_state tcp;
  // addr6.cpp: the IPv6 answer addresses (--ipv6)
  addr6_state v6;
};
extern cache_state cache;

// Creates the cache's containers of the context: an empty devsniff_array
// and the two indexes with the expiry timer (dnsdata_init; keyed hashes:
// names and addresses come from the network). GLib's allocator ends the
// process when memory runs out here.
void cache_init(namelens_context* ctx);
// Releases everything of the cache, in this order: the link watch, the
// interface list, every capture (from index 0 up), every address (each
// goes before any domain: its release line prints its domain's name),
// every domain. The loop must still exist: the watchers are stopped on it.
// Harmless on what was never set up.
void cache_free(namelens_context* ctx);

// The cache's part of the state dump: "ans_table size", a line per answer
// address, "domain_table size", the lines of every domain, then "count".
// The per-entry lines are INFO and are written in slices between the
// loop's events (domain_pass); `done` runs once the last line is out, in
// the same call when there is nothing to walk. Changes nothing.
void cache_dump(void (*done)());
// What the cache holds now: names (domains) and answer addresses.
unsigned cache_name_count();
unsigned cache_address_count();
bool cache_dump_running();
void cache_dump_cancel();
