// The exclude list: IPv4 networks for which no command is ever run. Each
// entry is an address and a prefix length as read from the exclude file
// (the address is kept unmasked); the list in `namelens.exclude_ips` holds
// the entry of the file's last valid line first. The command runner asks
// exclude_ip_match for every (command, address) pair.
//
// Exclude file: one entry per line, "ADDRESS" (prefix 32) or
// "ADDRESS/PREFIX" with PREFIX a decimal number from 0 to 32; with --ipv6
// also IPv6 addresses, with prefixes from 0 to 128 (128 without one). The address
// must be numeric; no name is ever looked up. Trailing CR and LF bytes are
// removed; nothing else is trimmed; a bad line is logged and skipped.
//
// Main thread only.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstdio>

struct exclude_ip {
  uint32_t addr;   // network byte order, as converted from the file
  uint8_t prefix;  // 0..32 (0..128 for an IPv6 entry)
  uint8_t family;  // 4, or 6 for an IPv6 entry (--ipv6 only)
  uint8_t addr6[16];  // the IPv6 entry's address; zero for IPv4
};

// Reloads namelens.exclude_ips from configs.exclude_list_file. With the
// option unset nothing changes; a file that cannot be opened leaves the list
// empty without a message.
void load_exclude_ip();

// Reads the entries of one exclude file and puts each at the head of *list
// (allocated with g_malloc; the caller frees them). Lines that are not
// valid entries are logged and skipped.
void exclude_file_read(FILE* in, GSList** list);

// True when the address (4 bytes, network order, any alignment) lies in an
// entry of namelens.exclude_ips; the first entry that covers it is logged.
bool exclude_ip_match(const void* addr);
// The same for an IPv6 address (16 bytes) and the IPv6 entries.
bool exclude_ip6_match(const void* addr16);
