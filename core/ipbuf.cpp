// Text of IPv4 and IPv6 addresses.
#include "core/ipbuf.h"

#include <arpa/inet.h>

char ipbuf[16];

const char* ip_format(const void* addr, char buf[16]) {
  if (!inet_ntop(AF_INET, addr, buf, 16)) buf[0] = '\0';
  return buf;
}

const char* ipbuf_format(const void* addr) { return ip_format(addr, ipbuf); }

const char* ip6_format(const void* addr16, char buf[IP6_TEXT_SIZE]) {
  if (!inet_ntop(AF_INET6, addr16, buf, IP6_TEXT_SIZE)) buf[0] = '\0';
  return buf;
}

const char* ip_addr_format(const ip_addr* a, char buf[IP6_TEXT_SIZE]) {
  if (a->family == 6) return ip6_format(a->bytes, buf);
  return ip_format(a->bytes, buf);
}
