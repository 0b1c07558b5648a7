// Fuzz target of the reassembly of answers in IPv4 fragments and of the
// reading of answers over TCP: one input is a sequence of captured frames, each behind a 2-byte big-endian length and a
// 1-byte step of the capture clock (tenths of a second), handed to the
// answer parser in order (with --tcp_answers on). Inputs shape fragment
// sets and TCP segment sequences of every kind -- overlaps, repeats, pieces
// out of order or missing, ends that disagree, split length prefixes,
// datagrams and connections that run out of time or out of room -- and
// every frame is
// copied to an exact-size heap buffer, so a read past one is caught. The
// held fragments and the cache are emptied after each input.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "cache/ipfrag.h"
#include "cache/tcpdns.h"
#include "core/configs.h"
#include "core/namelens.h"

namespace {

FILE* devnull = nullptr;

bool set_up() {
  devnull = fopen("/dev/null", "we");
  config_init(&configs);
  configs.debug = 0xF7;  // DEBUG: the reassembly's own lines run too
  configs.tcp_answers = TRUE;
  loop = ev_default_loop(0);
  namelens_init(&namelens);
  return loop != nullptr && devnull != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  FILE* const saved = stderr;
  stderr = devnull;
  double clock = 1000.0;
  for (size_t at = 0; size - at >= 3;) {
    const size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    clock += data[at + 2] / 10.0;
    at += 3;
    const size_t n = len < size - at ? len : size - at;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[n]);
    if (n) memcpy(frame.get(), data + at, n);
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(n);
    h.ts.tv_sec = static_cast<time_t>(clock);
    parse_packet(nullptr, &h, frame.get());
    at += n;
  }
  ipfrag_free();
  tcpdns_free();
  // Every cached domain goes with its addresses, as their deadlines would.
  dnsdata_clear();
  stderr = saved;
  return 0;
}
