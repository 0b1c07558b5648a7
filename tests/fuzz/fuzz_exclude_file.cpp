// Fuzz target of the exclude-file reader: one input is one exclude file,
// read without and with --ipv6. Every IPv4 entry has a prefix of 0 to 32
// and every IPv6 one (only with --ipv6) of 0 to 128, and the exclude tests
// over the entries agree with a plain comparison of the leading bits for
// a few addresses of each family.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "core/configs.h"
#include "fuzz_rules_common.h"
#include "rules/exclude.h"

namespace {

bool same_bits(const uint8_t* a, const uint8_t* b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i)
    if (((a[i / 8] >> (7 - i % 8)) & 1) != ((b[i / 8] >> (7 - i % 8)) & 1)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_rules::set_up();
  (void)ready;
  for (const gboolean ipv6 : {gboolean{FALSE}, gboolean{TRUE}}) {
    configs.ipv6 = ipv6;
    fuzz_rules::input in(data, size);
    if (!in.stream) break;
    GSList* list = nullptr;
    exclude_file_read(in.stream, &list);
    for (const GSList* l = list; l; l = l->next) {
      const auto* e = static_cast<const exclude_ip*>(l->data);
      if (e->family == 6 ? (!ipv6 || e->prefix > 128) : (e->family != 4 || e->prefix > 32))
        abort();
    }
    namelens.exclude_ips = list;
    for (uint32_t host : {0x00000000u, 0x0A000001u, 0xC0000201u, 0xFFFFFFFFu}) {
      const uint32_t a = htonl(host);
      bool want = false;
      for (const GSList* l = list; l && !want; l = l->next) {
        const auto* e = static_cast<const exclude_ip*>(l->data);
        if (e->family != 4) continue;
        const uint32_t mask = e->prefix ? ~0u << (32 - e->prefix) : 0u;
        want = (host & mask) == (ntohl(e->addr) & mask);
      }
      if (exclude_ip_match(&a) != want) abort();
    }
    for (const char* text : {"::", "2001:db8::1", "fd00::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
      uint8_t a[16];
      if (inet_pton(AF_INET6, text, a) != 1) abort();
      bool want = false;
      for (const GSList* l = list; l && !want; l = l->next) {
        const auto* e = static_cast<const exclude_ip*>(l->data);
        want = e->family == 6 && same_bits(a, e->addr6, e->prefix);
      }
      if (exclude_ip6_match(a) != want) abort();
    }
    namelens.exclude_ips = nullptr;
    g_slist_free_full(list, g_free);
  }
  configs.ipv6 = FALSE;
  return 0;
}
