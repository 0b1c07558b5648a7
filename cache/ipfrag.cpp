// Reassembly of IPv4 fragments of DNS answers.
#define LOG_MODULE "namelens"

#include "cache/ipfrag.h"

#include "cache/cache.h"

#include <algorithm>

#include "core/log.h"

namespace {

constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFSET_MASK = 0x1fff;
// The largest IPv4 payload: 65535 bytes less the smallest header.
constexpr size_t MAX_PAYLOAD = 65535 - 20;

using range = ipfrag_datagram::range;
using datagram = ipfrag_datagram;

// The state lives with the cache's (cache/cache.h).
ipfrag_state& frags = cache.frags;

bool same(const ipfrag_id& a, const ipfrag_id& b) {
  return a.src == b.src && a.dst == b.dst && a.id == b.id;
}

void forget(size_t at) {
  frags.held -= frags.pending[at].held;
  frags.pending.erase(frags.pending.begin() + static_cast<long>(at));
}

// A datagram that will not come together: its first fragment, when it came,
// is read alone, as without reassembly.
void give_up(size_t at, ipfrag_reader read) {
  datagram d = std::move(frags.pending[at]);
  forget(at);
  ++frags.counters.dropped_bounds;
  if (!d.have.empty() && d.have.front().begin == 0 && read)
    read(d.bytes.data(), d.have.front().end, &d.id);
}

void expire(double now, ipfrag_reader read) {
  while (!frags.pending.empty() && now - frags.pending.front().first_seen > IPFRAG_MAX_AGE) {
    LOG(LV_DEBUG, "fragments of an answer not complete after %.0f s: dropped", IPFRAG_MAX_AGE);
    give_up(0, read);
  }
}

bool whole(const datagram& d) {
  return d.total != 0 && d.have.size() == 1 && d.have[0].begin == 0 && d.have[0].end == d.total;
}

}  // namespace

bool ipfrag_take(const ipfrag_id* from, uint16_t frag, const uint8_t* data, size_t len,
                 double now, ipfrag_reader read) {
  expire(now, read);
  const size_t begin = static_cast<size_t>(frag & IP_OFFSET_MASK) * 8;
  const bool more = frag & IP_MF;
  const size_t end = begin + len;
  // Every fragment but the last holds a multiple of 8 bytes; nothing ends
  // past the largest payload.
  const bool malformed = len == 0 || end > MAX_PAYLOAD || (more && len % 8 != 0);

  auto it = std::find_if(frags.pending.begin(), frags.pending.end(),
                         [from](const datagram& d) { return same(d.id, *from); });
  size_t at = static_cast<size_t>(it - frags.pending.begin());
  if (malformed) {
    LOG(LV_DEBUG, "malformed fragment (offset %zu, %zu bytes): datagram dropped", begin, len);
    if (it != frags.pending.end()) forget(at);
    ++frags.counters.dropped_overlap;
    return false;
  }
  if (it == frags.pending.end()) {
    if (frags.pending.size() == IPFRAG_MAX_DATAGRAMS) give_up(0, read);
    frags.pending.push_back(datagram{*from, now, {}, {}, 0, 0});
    at = frags.pending.size() - 1;
  }
  datagram& d = frags.pending[at];

  // Where the piece goes; any overlap, or a piece past a known end, or a
  // second end that differs, drops the datagram.
  auto pos = std::lower_bound(d.have.begin(), d.have.end(), begin,
                              [](const range& r, size_t b) { return r.begin < b; });
  const bool overlaps = (pos != d.have.end() && pos->begin < end) ||
                        (pos != d.have.begin() && std::prev(pos)->end > begin);
  const bool past_end = d.total != 0 && (end > d.total || (!more && end != d.total));
  const bool short_end = !more && !d.have.empty() && d.have.back().end > end;
  if (overlaps || past_end || short_end) {
    LOG(LV_DEBUG, "overlapping or inconsistent fragment (offset %zu, %zu bytes): datagram dropped",
        begin, len);
    forget(at);
    ++frags.counters.dropped_overlap;
    return false;
  }
  while (frags.held + len > IPFRAG_MAX_BYTES && frags.pending.size() > 1 && at > 0) {
    give_up(0, read);
    --at;
  }
  datagram& held = frags.pending[at];
  if (frags.held + len > IPFRAG_MAX_BYTES) {
    forget(at);
    ++frags.counters.dropped_bounds;
    return false;
  }
  if (held.bytes.size() < end) held.bytes.resize(end);
  std::copy(data, data + len, held.bytes.begin() + static_cast<long>(begin));
  auto ins = std::lower_bound(held.have.begin(), held.have.end(), begin,
                              [](const range& r, size_t b) { return r.begin < b; });
  ins = held.have.insert(ins, range{begin, end});
  // Pieces that touch become one.
  if (ins + 1 != held.have.end() && (ins + 1)->begin == ins->end) {
    ins->end = (ins + 1)->end;
    held.have.erase(ins + 1);
  }
  if (ins != held.have.begin() && std::prev(ins)->end == ins->begin) {
    std::prev(ins)->end = ins->end;
    held.have.erase(ins);
  }
  if (!more) held.total = end;
  held.held += len;
  frags.held += len;
  if (!whole(held)) return false;

  datagram done = std::move(held);
  forget(at);
  ++frags.counters.completed;
  LOG(LV_DEBUG, "answer of %zu bytes put together from its fragments", done.total);
  if (read) read(done.bytes.data(), done.total, &done.id);
  return true;
}

ipfrag_counters ipfrag_counters_get() {
  ipfrag_counters c = frags.counters;
  c.held = frags.pending.size();
  return c;
}

void ipfrag_free() {
  frags.pending.clear();
  frags.pending.shrink_to_fit();
  frags.held = 0;
}
