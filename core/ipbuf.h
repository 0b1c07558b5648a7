// Text of addresses for log lines and commands: the shared buffer `ipbuf`
// of the main thread for dotted IPv4 text, the same formatting into a
// buffer of the caller's (a line that shows two addresses, or any other
// thread), and the IPv6 text of 16-byte addresses. Also the one record of
// an address of either family that the IPv6 paths pass around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// One IPv4 address in dotted form; lasts until the next use. Main thread only.
extern char ipbuf[16];

// Formats a 4-byte network-order address into ipbuf and returns ipbuf.
const char* ipbuf_format(const void* addr);
// Formats a 4-byte network-order address into buf (16 bytes) and returns
// buf; "" when it cannot be formatted. Any thread.
const char* ip_format(const void* addr, char buf[16]);

// Room for the text of any IPv6 address with its terminator.
constexpr size_t IP6_TEXT_SIZE = 46;
// Formats a 16-byte address into buf and returns buf ("" when it cannot be
// formatted). Any thread.
const char* ip6_format(const void* addr16, char buf[IP6_TEXT_SIZE]);

// An address of either family: family 4 holds its 4 bytes (network order)
// first and zeroes behind them, family 6 all 16.
struct ip_addr {
  uint8_t family;
  uint8_t bytes[16];
};

inline ip_addr ip_addr_v4(const void* addr4) {
  ip_addr a{};
  a.family = 4;
  memcpy(a.bytes, addr4, 4);
  return a;
}

inline ip_addr ip_addr_v6(const void* addr16) {
  ip_addr a{};
  a.family = 6;
  memcpy(a.bytes, addr16, 16);
  return a;
}

// Whether 16 bytes hold an IPv4-mapped address (::ffff:a.b.c.d).
inline bool ip6_is_v4mapped(const void* addr16) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(addr16, prefix, sizeof prefix) == 0;
}

// An address read from 16 bytes: a mapped IPv4 address as family 4.
inline ip_addr ip_addr_from16(const void* addr16) {
  if (ip6_is_v4mapped(addr16)) return ip_addr_v4(static_cast<const uint8_t*>(addr16) + 12);
  return ip_addr_v6(addr16);
}

// Text of either family into buf.
const char* ip_addr_format(const ip_addr* a, char buf[IP6_TEXT_SIZE]);
