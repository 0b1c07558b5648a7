// Fuzz target of the query log's parser: one input is one frame as the
// capture on all interfaces delivers it (16-byte Linux cooked header, then
// IPv4 or IPv6, UDP and DNS), captured whole, read without and with --ipv6. The records it queues are checked for
// a name that matches its length and freed after each input, so memory
// stays bounded however long the run.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/configs.h"
#include "querylog/dblog.h"

namespace {

bool set_up() {
  config_init(&configs);
  configs.debug = 0xF0;  // the daemon's default: nothing reaches stderr
  ethhdr_size = 16;
  db_queue = g_queue_new();
  return true;
}

void drain() {
  while (void* r = g_queue_pop_head(db_queue)) {
    if (*static_cast<uint8_t*>(r) == LOG_DATA_DNS) {
      const auto* d = static_cast<log_data_dns*>(r);
      const unsigned long alen = d->params[1].buffer_length;
      if (strlen(d->query) != d->query_len || d->params[5].buffer != d->query ||
          (alen != 4 && alen != 16) || d->params[3].buffer_length != alen) {
        fprintf(stderr, "record's name and its length or parameter disagree\n");
        abort();
      }
    }
    log_data_free(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  // Exactly the input's size on the heap: a read one byte past it is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
  if (size) memcpy(frame.get(), data, size);
  pcap_pkthdr h{};
  h.caplen = static_cast<bpf_u_int32>(size);
  h.len = h.caplen;
  for (const gboolean ipv6 : {gboolean{FALSE}, gboolean{TRUE}}) {
    configs.ipv6 = ipv6;
    dblog::parse_packet(nullptr, &h, frame.get());
    drain();
  }
  configs.ipv6 = FALSE;
  return 0;
}
