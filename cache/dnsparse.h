// Parsing of captured frames: DNS responses fill the cache, TLS ServerHello
// segments mark their servers' domains. Frames are read in place, never past
// the captured length, through the bounds-checked reader of cache/wire.h.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>

// libpcap packet handler; user is not read.
void parse_packet(u_char* user, const struct pcap_pkthdr* h, const u_char* bytes);

// DEBUG dump of a 12-byte DNS header.
void header_print(const uint8_t* header);
