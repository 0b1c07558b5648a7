// Fuzz target of the answer parser: one input is one captured frame, link
// header included, captured whole. Before each input a fixed answer caches
// two addresses, so that inputs can also move a cached address to another
// name, repeat a mapping, and mark a known TLS server. The cache is emptied
// after each input so that memory stays bounded however long the run.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/namelens.h"

namespace {

// warm.example A 192.0.2.1 and A 192.0.2.2, from 192.0.2.53 to client
// 10.0.0.1 (Ethernet, IPv4, UDP port 53, DNS response, TTL 300).
const uint8_t warm_frame[] = {
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00,  // Ethernet
    0x45, 0x00, 0x00, 0x5a, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,              // IPv4
    0xc0, 0x00, 0x02, 0x35, 0x0a, 0x00, 0x00, 0x01,                                      //
    0x00, 0x35, 0x9c, 0x40, 0x00, 0x46, 0x00, 0x00,                                      // UDP
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,              // DNS header
    0x04, 'w',  'a',  'r',  'm',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x00,  // question
    0x00, 0x01, 0x00, 0x01,                                                              //
    0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x04,              // answer 1
    0xc0, 0x00, 0x02, 0x01,                                                              //
    0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x04,              // answer 2
    0xc0, 0x00, 0x02, 0x02,                                                              //
};

void parse(const uint8_t* frame, size_t size) {
  pcap_pkthdr h{};
  h.caplen = static_cast<bpf_u_int32>(size);
  h.len = static_cast<bpf_u_int32>(size);
  parse_packet(nullptr, &h, frame);
}

bool set_up() {
  config_init(&configs);
  configs.debug = 0xF0;  // the daemon's default: nothing reaches stderr
  loop = ev_default_loop(0);
  namelens_init(&namelens);
  return loop != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  parse(warm_frame, sizeof warm_frame);

  // Exactly the input's size on the heap: a read one byte past it is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size]);
  if (size) memcpy(frame.get(), data, size);
  parse(frame.get(), size);

  // Addresses first: releasing an ans prints its domain's name.
  g_hash_table_remove_all(namelens.ans_table);
  g_hash_table_remove_all(namelens.domain_table);
  return 0;
}
