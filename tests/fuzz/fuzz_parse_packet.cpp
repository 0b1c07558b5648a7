// Fuzz target of the answer parser: one input is one captured frame, link
// header included, captured whole. Before each input a fixed answer caches
// two addresses, so that inputs can also move a cached address to another
// name, repeat a mapping, and mark a known TLS server. The cache is emptied
// after each input so that memory stays bounded however long the run.
//
// Each input is parsed twice, without and with --ipv6 (IPv6 frames and
// AAAA answers are read only then), the cache emptied between the two.
//
// The input's last byte also chooses the log threshold (silent, DEBUG or
// DEBUGv), without being taken out of the frame, so that the paths that only
// run for a log line are fuzzed too. Their lines go to /dev/null through
// the stdio stream, while the sanitizers still report on descriptor 2.
//
// The parser's names are read by our own expander, held to the resolver's
// dn_expand here: the DNS message of the frame (the whole input when the
// frame has none) is read as a name at every offset, by wire_name and by
// wire_skip_name, and any difference from dn_expand in result, text, errno
// or reader position aborts the run.
#include <pcap/pcap.h>
#include <resolv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/cache.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "cache/wire.h"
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

// Offsets compared per input: all of them for any message up to this size.
// A pointer chain costs up to size / 2 steps per offset, so a cap keeps an
// 8 KB input from taking seconds.
constexpr size_t MAX_NAME_OFFSETS = 2048;

[[noreturn]] void differs(const char* who, const uint8_t* msg, size_t size, size_t at, int want,
                          int got) {
  fprintf(stderr, "%s differs from dn_expand at offset %zu of a %zu-byte message: %d, not %d\n",
          who, at, size, got, want);
  for (size_t i = 0; i < size; ++i) fprintf(stderr, "%02x%c", msg[i], i % 16 == 15 ? '\n' : ' ');
  fprintf(stderr, "\n");
  abort();
}

// One offset: wire_name and wire_skip_name (without an earlier name, and
// with `plain_at`) against dn_expand.
void compare_name(const uint8_t* msg, size_t size, size_t at, size_t plain_at, int* result) {
  char want[WIRE_NAME_BUFSIZE];
  errno = 0;
  const int n = dn_expand(msg, msg + size, msg + at, want, sizeof want);
  *result = n;

  char got[WIRE_NAME_BUFSIZE];
  strcpy(got, "untouched");
  wire w = wire_init(msg, size);
  wire_seek(&w, at);
  errno = 0;
  const int k = wire_name(&w, got, sizeof got);
  if (k != n) differs("wire_name", msg, size, at, n, k);
  if (n >= 0 && (strcmp(got, want) != 0 || wire_pos(&w) != at + static_cast<size_t>(n)))
    differs("wire_name text or position", msg, size, at, n, k);
  if (n < 0 && (errno != EMSGSIZE || strcmp(got, "untouched") != 0 || !wire_failed(&w)))
    differs("wire_name failure", msg, size, at, n, k);

  for (size_t known : {WIRE_NO_NAME, plain_at}) {
    wire s = wire_init(msg, size);
    wire_seek(&s, at);
    errno = 0;
    const int j = wire_skip_name(&s, known);
    if (j != n) differs("wire_skip_name", msg, size, at, n, j);
    const bool ok = n >= 0 ? wire_pos(&s) == at + static_cast<size_t>(n)
                           : errno == EMSGSIZE && wire_failed(&s);
    if (!ok) differs("wire_skip_name position or failure", msg, size, at, n, j);
  }
}

// The DNS message where parse_packet finds it (behind Ethernet, IPv4 and
// UDP), else the whole input.
void compare_names(const uint8_t* frame, size_t size) {
  const uint8_t* msg = frame;
  size_t msg_size = size;
  if (size > 14) {
    const size_t start = 14 + static_cast<size_t>(frame[14] & 0x0f) * 4 + 8;
    if (start < size) {
      msg = frame + start;
      msg_size = size - start;
    }
  }
  // The first plain name that expands serves as the earlier name, as the
  // question does for the parser's answer owners.
  size_t plain_at = WIRE_NO_NAME;
  const size_t last = msg_size < MAX_NAME_OFFSETS ? msg_size : MAX_NAME_OFFSETS;
  for (size_t at = 0; at <= last; ++at) {
    int result;
    compare_name(msg, msg_size, at, plain_at, &result);
    if (result >= 0 && plain_at == WIRE_NO_NAME && at < 0x4000) {
      const wire w = wire_init(msg, msg_size);
      if (wire_plain_name(&w, at)) plain_at = at;
    }
  }
}

FILE* devnull = nullptr;

bool set_up() {
  devnull = fopen("/dev/null", "we");
  config_init(&configs);
  configs.debug = 0xF0;  // the daemon's default: nothing reaches stderr
  loop = ev_default_loop(0);
  namelens_init(&namelens);
  return loop != nullptr && devnull != nullptr;
}

// The daemon's default threshold, DEBUG or DEBUGv, by the input's last byte.
uint8_t threshold_of(const uint8_t* data, size_t size) {
  static const uint8_t levels[] = {0xF0, 0xF7, 0xF8};
  return size ? levels[data[size - 1] % 3] : levels[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  configs.debug = threshold_of(data, size);
  FILE* const saved = stderr;
  // Exactly the input's size on the heap: a read one byte past it is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size]);
  if (size) memcpy(frame.get(), data, size);
  for (const gboolean ipv6 : {gboolean{FALSE}, gboolean{TRUE}}) {
    configs.ipv6 = ipv6;
    stderr = devnull;
    parse(warm_frame, sizeof warm_frame);
    parse(frame.get(), size);
    // Every cached domain goes with its addresses of both families, as
    // their deadlines would.
    dnsdata_clear();
    stderr = saved;
  }
  configs.ipv6 = FALSE;
  compare_names(frame.get(), size);
  return 0;
}
