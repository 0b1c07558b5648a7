// Dotted text of IPv4 addresses.
#include "core/ipbuf.h"

#include <arpa/inet.h>

char ipbuf[16];

const char* ip_format(const void* addr, char buf[16]) {
  if (!inet_ntop(AF_INET, addr, buf, 16)) buf[0] = '\0';
  return buf;
}

const char* ipbuf_format(const void* addr) { return ip_format(addr, ipbuf); }
