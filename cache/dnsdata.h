// The cache of DNS answers. An `ans` is one answered IPv4 address; it
// belongs to exactly one `domain`, the name that was asked. The global
// `ans_table` (address -> ans) owns every ans and `domain_table`
// (name -> domain) owns every domain; each domain also indexes its own
// addresses (not owned) and the clients that asked for it with the name each
// asked. Two timers per domain decide when a domain is forgotten together
// with its addresses: `countdown` 30 s after creation unless a TLS server was
// seen on one of its addresses, then `ttl` after the last ServerHello.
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

#include <cstdint>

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

struct ans {
  uint32_t addr;           // IPv4, network byte order; first field: the table key
  struct domain* domain;   // the domain the address belongs to now (not owned)
};

constexpr uint8_t DOMAIN_SSL = 0x01;
constexpr double DOMAIN_COUNTDOWN = 30.0;
constexpr uint32_t DOMAIN_MIN_TTL = 330;

// The fields every answer reads (name, flags, the tables) come first, so that
// they share the record's first cache line; the timers are touched only when
// a domain is made, marked or released.
struct domain {
  char* name;              // question name as expanded; key in domain_table
  uint8_t flags;           // DOMAIN_SSL
  GHashTable* ans_table;   // ans* -> same ans*, not owned
  GHashTable* query_table; // client (query_key) -> char* name asked, owned
  ev_timer countdown;      // 30 s after creation
  ev_timer ttl;            // repeat = answer TTL, at least 330 s
  domain* newer;           // every domain in domain_table, newest first:
  domain* older;           //   the order of domain_walk and domain_pass
};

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

// A lookup waits for at most two slices (its request is read in one turn
// of the loop and its reply written in the next), so slices are kept short:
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

// A domain's query_table is keyed by the client's address itself, carried in
// the key pointer (network byte order), not by a pointer to a separately
// allocated copy: finding a client is then one probe without a dereference,
// and an entry allocates only its name. Every name the table stores is a copy
// of the domain's own name: entries are made only under the domain that
// domain_table (exact, case-sensitive) holds for the name asked.
inline gpointer query_key(uint32_t client) { return GUINT_TO_POINTER(client); }
inline uint32_t query_key_client(gconstpointer key) { return GPOINTER_TO_UINT(key); }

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

// A zeroed record for the caller to fill, or null when memory runs out.
// Until it is in the global ans_table the caller releases it with g_free.
ans* ans_alloc();
// DEBUG line with the address (formatted into ipbuf) and its domain's name.
void ans_print(const ans* a);
// Value release routine of the global ans_table; the ans's domain must
// still be alive, since its name is printed.
void ans_free(ans* a);

// A zeroed record, or null when memory runs out.
domain* domain_alloc();
// Sets up both timers (inactive), clears the flags and creates the two
// per-domain tables; sets no name and starts no timer. Returns d.
domain* domain_init(domain* d);
// Value release routine of domain_table: stops the timers on `loop`, frees
// the name and both per-domain tables (no ans is released), then the record.
void domain_free(domain* d);

// Forgets a domain and every address in its own ans_table: the addresses
// leave the global ans_table (released there), then the domain leaves
// domain_table (released there). d is gone when this returns.
void clear_domain(domain* d);

void cb_domain_countdown(struct ev_loop* l, ev_timer* w, int revents);
void cb_domain_ttl(struct ev_loop* l, ev_timer* w, int revents);

// Creates a domain for `name` with an answer TTL (the ttl timer repeats
// after max(TTL, 330) s), enters it in domain_table under its own copy of
// the name and starts both timers. Returns null when memory runs out
// (nothing is left behind). Callers look the name up first; should a domain
// of that name exist anyway, it is returned untouched.
domain* domain_create(const char* name, uint32_t answer_ttl);

// A TLS ServerHello was seen from one of the domain's addresses: sets
// DOMAIN_SSL, stops the countdown and re-arms ttl for its full repeat.
void domain_mark_ssl(domain* d);

// The domain for (client src, answer address dst), both 4 bytes in network
// order at any alignment, or null. When found and name_out is not null,
// *name_out receives the name src asked (or the domain's name); the text
// belongs to the cache and is valid until the cache next changes. On a miss
// *name_out is left as it was. Allocates nothing.
domain* domain_query(const void* src, const void* dst, const char** name_out);
