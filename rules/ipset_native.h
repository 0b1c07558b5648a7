// In-process adds to kernel IP sets, the fast path of the blacklist short
// form "$set" (option --ipset_native): instead of a shell that runs the
// ipset tool for every address, one libipset handle held for the life of
// the daemon sends the add over netlink. The kernel's answer comes back at
// once, so nothing waits on a child.
//
// An address already in the set is not an error. An add the kernel refuses
// (no such set, a set of another type) is reported at ERR once per set and
// reason, since the same refusal would otherwise repeat for every address.
// Main thread only.
#pragma once

struct ipset_native;

// A handle, or null (logged at ERR) when libipset cannot start.
ipset_native* ipset_native_alloc();
// Null is ignored.
void ipset_native_free(ipset_native* n);
// Adds the IPv4 address (4 bytes, network order) to the set. 0 when the
// address is in the set afterwards, -1 when the kernel or libipset refused.
int ipset_native_add(ipset_native* n, const char* set, const void* addr4);
