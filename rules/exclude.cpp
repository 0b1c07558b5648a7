#define LOG_MODULE "namelens"

#include "rules/exclude.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "core/configs.h"
#include "core/context.h"
#include "core/ipbuf.h"
#include "core/log.h"
#include "rules/lines.h"

namespace {

// Host-order mask of a prefix length 0..32.
uint32_t prefix_mask(uint8_t prefix) {
  return prefix == 0 ? 0u : ~0u << (32 - prefix);
}

// The network of an address (network order) under a prefix, network order.
uint32_t network_of(uint32_t addr, uint8_t prefix) {
  return htonl(ntohl(addr) & prefix_mask(prefix));
}

// A prefix is a whole decimal number from 0 to 32 and nothing else: any
// other text would once have been read as some number (no digits: 0, which
// excludes every address) or asked for a shift wider than the address.
bool parse_prefix(const char* text, uint8_t* prefix, unsigned max = 32) {
  unsigned value = 0;
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > max) return false;
  }
  *prefix = static_cast<uint8_t>(value);
  return true;
}

// Whether the first `prefix` bits of two 16-byte addresses agree.
bool same_prefix6(const uint8_t* a, const uint8_t* b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (memcmp(a, b, whole) != 0) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

// An IPv6 line (--ipv6), line end already removed; the entry or null.
exclude_ip* parse_line6(char* line) {
  uint8_t prefix = 128;
  if (char* slash = strchr(line, '/')) {
    if (!parse_prefix(slash + 1, &prefix, 128)) {
      LOG(LV_ERR_NOERRNO, "[%s] format error", line);
      return nullptr;
    }
    *slash = '\0';
  }
  in6_addr a;
  if (inet_pton(AF_INET6, line, &a) != 1) {
    LOG(LV_ERR_NOERRNO, "[%s] is not an IPv6 address", line);
    return nullptr;
  }
  auto* e = static_cast<exclude_ip*>(g_try_malloc0(sizeof(exclude_ip)));
  if (!e) return nullptr;
  e->family = 6;
  e->prefix = prefix;
  memcpy(e->addr6, &a, sizeof e->addr6);
  char text[IP6_TEXT_SIZE];
  LOG(LV_DEBUG, "add to list %s/%hhu", ip6_format(e->addr6, text), e->prefix);
  return e;
}

// One line, line end already removed; the entry or null.
exclude_ip* parse_line(char* line) {
  if (configs.ipv6 && strchr(line, ':')) return parse_line6(line);
  uint8_t prefix = 32;
  if (char* slash = strchr(line, '/')) {
    if (!parse_prefix(slash + 1, &prefix)) {
      LOG(LV_ERR_NOERRNO, "[%s] format error", line);
      return nullptr;
    }
    *slash = '\0';
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(line, nullptr, &hints, &res);
  if (rc != 0) {
    LOG(LV_ERR_NOERRNO, "getaddrinfo error: %s", gai_strerror(rc));
    return nullptr;
  }
  const addrinfo_ptr owned(res);
  auto* e = static_cast<exclude_ip*>(g_try_malloc0(sizeof(exclude_ip)));
  if (!e) return nullptr;
  e->family = 4;
  e->addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  e->prefix = prefix;
  const uint32_t net = network_of(e->addr, prefix);
  char netbuf[16];
  LOG(LV_DEBUG, "add to list %s/%hhu (%s)", ipbuf_format(&e->addr), e->prefix,
      ip_format(&net, netbuf));
  return e;
}

}  // namespace

void exclude_file_read(FILE* in, GSList** list) {
  line_reader r = line_reader_init(in);
  size_t len;
  while (char* line = read_line(&r, &len)) {
    trim_line_end(line, len);
    if (exclude_ip* e = parse_line(line)) *list = g_slist_prepend(*list, e);
  }
}

void load_exclude_ip() {
  if (!configs.exclude_list_file) return;
  g_slist_free_full(namelens.exclude_ips, g_free);
  namelens.exclude_ips = nullptr;
  const file_ptr in(open_rule_file(AT_FDCWD, configs.exclude_list_file));
  if (!in) {
    // open_rule_file has named a file it refused; one it could not open is
    // named here.
    if (errno != 0)
      LOG(LV_WARNING, "exclude file [%s] cannot be read (%s): no address is excluded",
          configs.exclude_list_file, strerror(errno));
    return;
  }
  exclude_file_read(in.get(), &namelens.exclude_ips);
}

bool exclude_ip_match(const void* addr) {
  uint32_t a;
  memcpy(&a, addr, sizeof a);
  for (GSList* l = namelens.exclude_ips; l; l = l->next) {
    const auto* e = static_cast<const exclude_ip*>(l->data);
    if (e->family == 6) continue;
    const uint32_t mask = prefix_mask(e->prefix);
    char ebuf[16];
    if ((ntohl(a) & mask) == (ntohl(e->addr) & mask)) {
      const uint32_t net = network_of(e->addr, e->prefix);
      char netbuf[16];
      LOG(LV_DEBUG, "%s match %s/%hhu (%s) in exclude IP", ipbuf_format(&a),
          ip_format(&e->addr, ebuf), e->prefix, ip_format(&net, netbuf));
      return true;
    }
    LOG(LV_DEBUGV, "%s miss %s/%hhu in exclude IP", ipbuf_format(&a), ip_format(&e->addr, ebuf),
        e->prefix);
  }
  return false;
}

bool exclude_ip6_match(const void* addr16) {
  const auto* a = static_cast<const uint8_t*>(addr16);
  for (GSList* l = namelens.exclude_ips; l; l = l->next) {
    const auto* e = static_cast<const exclude_ip*>(l->data);
    if (e->family != 6 || !same_prefix6(a, e->addr6, e->prefix)) continue;
    char text[IP6_TEXT_SIZE];
    char etext[IP6_TEXT_SIZE];
    LOG(LV_DEBUG, "%s match %s/%hhu in exclude IP", ip6_format(a, text), ip6_format(e->addr6, etext),
        e->prefix);
    return true;
  }
  return false;
}
