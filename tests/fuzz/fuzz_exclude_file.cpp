// Fuzz target of the exclude-file reader: one input is one exclude file.
// Every entry has a prefix of 0 to 32, and the exclude test over the entries
// agrees with a plain mask comparison for a few addresses.
#include <arpa/inet.h>

#include <cstdlib>

#include "fuzz_rules_common.h"
#include "rules/exclude.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_rules::set_up();
  (void)ready;
  fuzz_rules::input in(data, size);
  if (!in.stream) return 0;
  GSList* list = nullptr;
  exclude_file_read(in.stream, &list);
  for (const GSList* l = list; l; l = l->next)
    if (static_cast<const exclude_ip*>(l->data)->prefix > 32) abort();
  namelens.exclude_ips = list;
  for (uint32_t host : {0x00000000u, 0x0A000001u, 0xC0000201u, 0xFFFFFFFFu}) {
    const uint32_t a = htonl(host);
    bool want = false;
    for (const GSList* l = list; l && !want; l = l->next) {
      const auto* e = static_cast<const exclude_ip*>(l->data);
      const uint32_t mask = e->prefix ? ~0u << (32 - e->prefix) : 0u;
      want = (host & mask) == (ntohl(e->addr) & mask);
    }
    if (exclude_ip_match(&a) != want) abort();
  }
  namelens.exclude_ips = nullptr;
  g_slist_free_full(list, g_free);
  return 0;
}
