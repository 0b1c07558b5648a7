// The IPv6 side of the cache (--ipv6): AAAA answers and the clients that
// asked over IPv6. It sits beside the IPv4 records of cache/dnsdata.h and
// shares their domains, so an AAAA address lives and dies with the name
// that was asked, under the same two timers; the IPv4 path never reads
// anything here. Without --ipv6 nothing here is made: no domain has a
// `domain6` and the global table stays empty.
//
// An `ans6` is one answered IPv6 address; the global table in `cache.v6`
// (address -> ans6) owns every ans6. A domain's `v6` record, made on its
// first IPv6 address or IPv6 client, indexes its own IPv6 addresses (not
// owned) and the IPv6 clients that asked for it with the name each asked.
//
// Main thread only.
#pragma once

#include <glib.h>

#include <cstdint>

#include "core/ipbuf.h"

struct domain;

struct ans6 {
  uint8_t addr[16];       // network order; first field: the table key
  struct domain* domain;  // the domain the address belongs to now (not owned)
};

struct domain6 {
  GHashTable* ans6_table;  // ans6* -> same ans6*, not owned
  GHashTable* clients;     // 16-byte client (owned copy) -> char* name asked (owned);
                           // null until the first IPv6 client
};

struct addr6_state {
  GHashTable* ans6_table;  // address -> ans6 (owns every ans6); null until addr6_init
};

// Creates the global table (a keyed hash: the addresses come from the
// network). addr6_free releases every ans6; call it before the domains go.
void addr6_init();
void addr6_free();

// The record of an address, or null.
ans6* ans6_find(const void* addr16);
// A new record for the address under d, in d's and the global table; null
// when memory runs out (nothing is left behind).
ans6* ans6_add(domain* d, const void* addr16);
// Moves a cached address to another domain.
void ans6_move(ans6* a, domain* to);
// Addresses of the global table.
unsigned ans6_count();

// Enters an IPv6 client under a copy of the name asked unless it is there;
// false when memory ran out (the entry is left out).
bool domain6_add_client(domain* d, const void* client16, const char* name);
void domain6_remove_client(domain* d, const void* client16);
// The name the client asked, or null.
const char* domain6_client_name(const domain* d, const void* client16);
// The domain's IPv6 addresses (0 without any).
unsigned domain6_count(const domain* d);
// Calls fn for each of the domain's IPv6 addresses.
void domain6_foreach(const domain* d, void (*fn)(const ans6* a, void* user), void* user);

// For the domain's release (cache/dnsdata): its IPv6 addresses leave the
// global table (released there); then its record goes.
void domain6_forget(domain* d);
void domain6_free(domain* d);

// The domain for (client, address it talks to), each of either family, or
// null; *name_out as domain_query gives it. Two IPv4 addresses are
// domain_query's own lookup.
domain* domain_query_any(const ip_addr* client, const ip_addr* server, const char** name_out);
