// In-process adds to kernel IP sets, the fast path of the blacklist short
// form "$set" (option --ipset_native): instead of a shell that runs the
// ipset tool for every address, one libipset handle held for the life of
// the daemon sends the adds over netlink.
//
// Each set's type is learnt once, by a first add that goes through
// libipset's own command parser (a header query, then the add); from then
// on the adds to that set fill the request directly and skip the parser.
// With a loop, adds are queued per set and sent at one point of each loop
// turn (a prepare watcher, before the loop next waits), or at once when a
// set has 256 of them waiting: the adds queued for one set go as one
// netlink message, so a turn costs one round trip per set instead of two
// per address. Without a loop every add is sent at once.
//
// The kernel stops a message at the first element it refuses and names its
// line: the elements before it are in, the refused one is tried once more
// through the parser with the set's type learnt afresh (a set deleted and
// created again, or of another type now, goes on working), and the rest are
// sent again. An address already in the set is not an error. An add the
// kernel or the parser refuses (no such set, a set of another type) is
// reported at ERR once per set and reason, in libipset's words, since the
// same refusal would otherwise repeat for every address. Main thread only.
#pragma once

struct ev_loop;
struct ipset_native;

// A handle, or null (logged at ERR) when libipset cannot start. With a
// loop, adds are batched and sent from a prepare watcher on it; the handle
// must then be freed before the loop is destroyed.
ipset_native* ipset_native_alloc(struct ev_loop* l = nullptr);
// Sends what is still queued, stops the watcher, and frees. Null is ignored.
void ipset_native_free(ipset_native* n);
// Adds the IPv4 address (4 bytes, network order) to the set. Without a
// loop: 0 when the address is in the set afterwards, -1 when the kernel or
// libipset refused. With a loop: 0 when queued, -1 for a name refused at
// once (refusals found when the batch is sent are logged then).
int ipset_native_add(ipset_native* n, const char* set, const void* addr4);

// --ipv6: the set's family, 4 (inet) or 6 (inet6), asked of the kernel
// once per set; 0 while it cannot be told (no such set yet: asked again).
int ipset_native_family(ipset_native* n, const char* set);
// Adds the IPv6 address (16 bytes) to the set at once, through libipset's
// parser. 0 when the address is in the set afterwards, -1 when refused
// (reported as for IPv4).
int ipset_native_add6(ipset_native* n, const char* set, const void* addr16);
