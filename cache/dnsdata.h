// The cache of DNS answers. An `ans` is one answered IPv4 address; it
// belongs to exactly one `domain`, the name that was asked. The global
// `ans_table` (address -> domain, one flat index) holds every address and
// `domain_table` (name -> domain, one flat index) every domain; each domain
// holds its own addresses (`ans_table`) and the clients that asked for it
// (`query_table`) as small key sets, and the name once. Two deadlines per
// domain decide when it is forgotten together with its addresses:
// `countdown` 30 s after creation unless a TLS server was seen on one of its
// addresses, then `ttl` after the last ServerHello. All deadlines of all
// domains are kept in one expiry heap, driven by one loop timer.
//
// `devsniff`, one live capture, lives here too because the interface
// captures and the query-log capture share it.
//
// Main thread only (devsniff_alloc/devsniff_free also on the log thread for
// its own record).
#pragma once

#include <ev.h>
#include <glib.h>
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>

#include "cache/cache_tables.h"

struct devsniff {
  char* name;      // interface name; null for the all-interfaces capture
  ev_io io;        // read watcher; fd -1 until set up
  pcap_t* handle;  // the "any" capture's libpcap handle, owned; null for an interface
  int sock;        // an interface capture's packet socket, owned; -1 otherwise
  ev_io window;    // an interface capture's coalescing window (fd: its timerfd, owned; -1 none)
  unsigned ifindex;  // kernel index of the interface when opened; 0 if unknown
  unsigned kernel_drops;       // frames the kernel dropped since the capture opened, as last seen
  unsigned drops_logged;       // the same count as last logged
  uint64_t frames;             // frames handed to the parser since the capture opened
  double drops_checked_at;     // loop time of the last look at the kernel's count
};

struct domain;
struct domain6;

// One cached address with the domain that holds it: a view made on demand
// (the cache stores the address in its index and in its domain's set), for
// the rules and the log. Valid until the cache next changes.
struct ans {
  uint32_t addr;           // IPv4, network byte order
  struct domain* domain;   // the domain the address belongs to now
};

// The keys of the cache's sets: an IPv4 address in network byte order.
using addr4 = uint32_t;
using addr4_set = key_set<addr4>;
// Clients: a name is asked by a handful of a gateway's hosts as a rule, and
// six of them fit beside the record's other hot fields in one cache line.
using client4_set = key_set<addr4, 6>;

constexpr uint8_t DOMAIN_SSL = 0x01;
constexpr double DOMAIN_COUNTDOWN = 30.0;
constexpr uint32_t DOMAIN_MIN_TTL = 330;

// The two lifetimes of a domain as deadlines on the loop's clock (ev_now);
// `at` 0 means stopped. The expiry heap holds the earlier running one.
struct domain_countdown {
  double at;  // 30 s after creation
};
struct domain_ttl {
  double at;        // `repeat` after creation or the last ServerHello
  uint32_t repeat;  // the answer's TTL, at least 330 s
};

// Allocated with its name in one block (the name ends the record).
// What every answer reads (the flags, the addresses, the clients, then the
// name's bytes) comes last, so that it runs on into the name: an answer's
// reads of its domain span the fewest cache lines the record allows. The
// fields only expiry, walks and IPv6 read come first.
struct domain {
  domain* newer;             // every domain in domain_table, newest first:
  domain* older;             //   the order of domain_walk and domain_pass
  domain6* v6;               // IPv6 addresses and clients (cache/addr6.h); null without
  domain_ttl ttl;
  domain_countdown countdown;
  uint32_t heap_at;          // position in the expiry heap
  uint8_t flags;             // DOMAIN_SSL
  uint8_t name_bits[3];      // the name's keyed hash, its low 24 bits (the
                             //   name index's home slot without hashing again)
  addr4_set ans_table;       // the domain's own addresses
  client4_set query_table;   // the clients that asked for it (the name asked is
                             //   always the domain's own: see domain_query)
  // The question name as expanded, NUL-terminated, the key in domain_table:
  // its bytes end the record's block (a trailing array of the record's own
  // allocation, so no pointer to it is stored).
  char name[];
};

// The name's bytes, right behind the record's fixed fields.
inline const char* domain_name_bytes(const domain* d) { return d->name; }

// A walk over every cached domain, newest first, that may be taken a step
// at a time across turns of the loop while the cache changes: a domain
// released while a walk stands on it moves the walk on to the next older
// one, and domains made after the walk began are never visited (they come
// in at the newest end, behind it). Main thread only.
struct domain_walk {
  domain* at;         // the next domain to visit; null once the walk is over
  domain_walk* next;  // the other walks under way (namelens.domain_walks)
  bool active;
};

// Starts (or restarts) a walk at the newest domain.
void domain_walk_begin(domain_walk* w);
// The next domain, or null at the end, which also ends the walk.
domain* domain_walk_next(domain_walk* w);
// Ends a walk early; harmless on a walk that has ended.
void domain_walk_end(domain_walk* w);

// A pass of `visit` over every cached domain in slices between the loop's
// events: each turn of the loop gives the pass at most
// DOMAIN_PASS_SLICE_SECONDS, so that lookups, captures and timers never wait
// long behind work proportional to the cache. `done` runs once the last
// domain has been visited (not when the pass is cancelled). Both callbacks
// get the pass record, embedded in the caller's own (CONTAINER_OF). Visits
// must not release domains. Main thread only.
struct domain_pass {
  domain_walk walk;
  ev_check slice;  // one slice after each poll of the loop
  ev_idle awake;   // the loop does not sleep while the pass has work
  void (*visit)(domain_pass* p, domain* d);
  void (*done)(domain_pass* p);
};

// A lookup waits for at most one slice (the slice runs after the turn's
// I/O callbacks), so slices are kept short:
// the loop's own turn costs a few microseconds, which keeps the pass within
// a few percent of its one-go time.
constexpr double DOMAIN_PASS_SLICE_SECONDS = 0.00003;

// Starts the pass on `loop`, or restarts it from the newest domain when it
// is under way. The first slice runs in the loop's next turn.
void domain_pass_start(domain_pass* p, void (*visit)(domain_pass*, domain*),
                       void (*done)(domain_pass*));
// Stops a pass under way without calling `done`; harmless otherwise.
void domain_pass_cancel(domain_pass* p);
bool domain_pass_running(const domain_pass* p);

// Every callback of the capture, cache and lookup code starts with this line.
#define LOG_TRACE(fd, revents)                                                    \
  LOG(LV_DEBUGV, "\n%d ###########%s %f", (fd),                                   \
      ((revents) & EV_CUSTOM) ? "(trigger by namelens)" : "", ev_time())

// A record with no name, no handle and descriptor -1, or null when memory
// runs out. Either thread, for its own record.
devsniff* devsniff_alloc();
// Stops the watchers on `loop` when they were set up (fd > 0) and are
// active -- a watcher of another loop must already be stopped -- closes the
// handle, the socket and the window's timer, frees the name and the record.
void devsniff_free(devsniff* s);

// The sizes of the two global tables.
size_t ans_count();
size_t domain_count();

// The keyed hash of a 4-byte address (or client) at any alignment, as every
// table of the cache takes it: computed once per address and passed on.
inline uint64_t addr4_hash(addr4 a) { return cache_key_hash(a); }

// The domain cached under exactly this name (case-sensitive), or null.
domain* domain_find(const char* name);
// The domain that holds this address (4 bytes, network order, any
// alignment), or null; *out, when given and found, is filled.
domain* ans_find(const void* addr, ans* out = nullptr);
domain* ans_find_hashed(addr4 addr, uint64_t h);
// Asks for the line of the address index where the address of hash h
// lies, ahead of ans_find_hashed: an answer's several addresses then wait
// for their slots together instead of one after the other.
void ans_prefetch(uint64_t h);

// Enters an address that is not cached under d: into d's ans_table and the
// global ans_table. False when memory runs out (nothing changed).
bool ans_add(domain* d, addr4 addr, uint64_t h);
bool ans_add(domain* d, const void* addr);
// Moves a cached address from its domain to another. False when memory runs
// out (nothing changed).
bool ans_move(addr4 addr, uint64_t h, domain* to);

// The client's entry in d's query_table: 1 added, 0 there already, -1 no
// memory (left out).
int query_add(domain* d, addr4 client, uint64_t h);
int query_add(domain* d, const void* client);
bool query_remove(domain* d, addr4 client, uint64_t h);
bool query_has(const domain* d, const void* client);

// Visits every address of d as an `ans`; d must not change meanwhile.
template <class F>
void domain_each_ans(domain* d, F&& f) {
  key_set_each(d->ans_table, [&](addr4 a) {
    const ans view{a, d};
    f(&view);
  });
}

// DEBUG line with the address (formatted into ipbuf) and its domain's name.
void ans_print(const ans* a);

// Forgets a domain and every address in its own ans_table: the addresses
// leave the global ans_table (each with its release line), then the domain
// leaves domain_table and is released. d is gone when this returns.
void clear_domain(domain* d);

// Creates a domain for `name` with an answer TTL (the ttl deadline comes
// max(TTL, 330) s after now), enters it in domain_table and starts both
// deadlines. Returns null when memory runs out (nothing is left behind).
// Should a domain of that name exist, it is returned untouched.
domain* domain_create(const char* name, uint32_t answer_ttl);

// A TLS ServerHello was seen from one of the domain's addresses: sets
// DOMAIN_SSL, stops the countdown and re-arms ttl for its full repeat.
void domain_mark_ssl(domain* d);

// Whether a deadline runs, and the seconds left on it (0 when stopped).
inline bool domain_countdown_active(const domain* d) { return d->countdown.at != 0; }
inline bool domain_ttl_active(const domain* d) { return d->ttl.at != 0; }
double domain_countdown_remaining(const domain* d);
double domain_ttl_remaining(const domain* d);

// The seconds of a fresh domain's countdown: DOMAIN_COUNTDOWN, which only
// tests and benchmarks change (for domains made afterwards).
extern double domain_countdown_seconds;

// Expires, now, every domain whose deadline has passed on the loop's clock,
// as the expiry timer does; for tests that move a deadline by hand, after
// domain_deadlines_changed. Returns the domains removed.
size_t domain_expire_due();
// To be called after a test wrote a deadline by hand: the heap and the
// loop timer follow.
void domain_deadlines_changed(domain* d);

// Sets up and tears down the cache's tables and the expiry timer
// (cache_init and cache_free call them). Teardown releases every address
// (its release line first), then every domain.
void dnsdata_init();
void dnsdata_free();

// The global address index itself, for walks that read it (tests).
const addr_index<addr4>& ans_table_index();

// Forgets every domain with its addresses, as their deadlines would.
void dnsdata_clear();

// Bytes the cache's tables and records hold on the heap (for the memory
// benchmark): records, names, sets, indexes and the expiry heap.
size_t dnsdata_heap_bytes();

// The domain for (client src, answer address dst), both 4 bytes in network
// order at any alignment, or null. When found and name_out is not null,
// *name_out receives the name src asked (or the domain's name); the text
// belongs to the cache and is valid until the cache next changes. On a miss
// *name_out is left as it was. Allocates nothing.
domain* domain_query(const void* src, const void* dst, const char** name_out);
