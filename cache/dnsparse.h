// Parsing of captured frames: DNS responses fill the cache, TLS ServerHello
// segments mark their servers' domains. A frame is an Ethernet header, an
// IPv4 header (with --ipv6 also an IPv6 one) and either UDP carrying a DNS response (port 53 on its way to
// a client) or TCP carrying the start of a ServerHello. Frames are read in
// place, never past the captured length, through the bounds-checked reader
// of cache/wire.h; names are expanded into two fixed buffers, so a packet
// allocates only the cache records and client entries it adds.
//
// Main thread only (it changes the cache), except header_print.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>

// Byte length of the DNS header that header_print reads.
constexpr unsigned DNS_HEADER_SIZE = 12;

struct wire;
struct ans;
struct domain;

// The fields of the IPv4 header the parsers use.
struct ipv4_info {
  uint8_t protocol;
  uint32_t src;  // network order: the sender
  uint32_t dst;  // network order: the receiver
  uint16_t total_len;  // the header's total length, host order
  uint16_t id;         // identification, host order
  uint16_t frag;       // flags and fragment offset, host order
  uint16_t header_len; // bytes of the header, options included
};

// The flags-and-offset bits that make a datagram a fragment: more to come,
// or an offset.
constexpr uint16_t IPV4_FRAGMENT_BITS = 0x3fff;

// Reads the IPv4 header at the reader's position and leaves the reader at
// its end. False for anything but an IPv4 header that lies wholly inside
// the capture: a header length below 5 words would overlap the next header,
// and one past the capture would send the next read outside it.
bool read_ipv4(wire* w, ipv4_info* ip);

// The resolvers whose answers the cache takes in (and so the rules act on):
// a comma-separated list of IPv4 addresses and ADDR/PREFIX networks, matched
// against the source address of the answer as it leaves for the client.
// Null or empty: every answer, as without the setting. False, with an ERR
// line naming the entry, for a list that does not parse (the previous list
// then stays). At most TRUSTED_RESOLVERS_MAX entries. Main thread.
constexpr unsigned TRUSTED_RESOLVERS_MAX = 64;
bool trusted_resolvers_set(const char* list);
// Whether an answer from this source (network order) is taken in.
bool trusted_resolver(uint32_t source);
// The same for an IPv6 source (16 bytes): taken only when the list is empty
// or names a network of it.
bool trusted_resolver6(const uint8_t* source);

// The step after an answer was cached, which the rules take (the main
// module hands domain_regex_check in at start; the cache does not call up
// into rules/ by itself): the asked name's domain, the client the answer
// went to (4 bytes, network order) and the addresses the answer carried,
// addrs[0..count), repeats left out. Null, as before set-up: answers only
// fill the cache. Main thread.
using answer_cached_fn = void (*)(domain* d, const void* client, const ans* const* addrs,
                                  size_t count);
void dnsparse_set_answer_hook(answer_cached_fn fn);

// The same step for the answers that --ipv6 adds: those that went to a
// client over IPv6 and those of AAAA questions. The client of either
// family, the A records' addresses (addrs) and the AAAA records' (addrs6),
// repeats left out. Null: those answers only fill the cache. Main thread.
struct ans6;
struct ip_addr;
using answer_cached6_fn = void (*)(domain* d, const ip_addr* client, const ans* const* addrs,
                                   size_t count, const ans6* const* addrs6, size_t count6);
void dnsparse_set_answer6_hook(answer_cached6_fn fn);

// libpcap packet handler; user is not read. Any frame of any captured
// length is safe: what does not fit or does not parse is ignored.
void parse_packet(u_char* user, const struct pcap_pkthdr* h, const u_char* bytes);

// DEBUG dump of a DNS header; header must point at DNS_HEADER_SIZE readable
// bytes. Only logs, so any thread may call it.
void header_print(const uint8_t* header);
