// DNS answers over TCP, in order per connection.
#define LOG_MODULE "namelens"

#include "cache/tcpdns.h"

#include "cache/cache.h"

#include <algorithm>

#include "core/log.h"

namespace {

// Sequence numbers wrap: a before b when the distance from a to b is
// positive as a signed 32-bit number.
int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

using flow_state = tcpdns_flow_state;

// The state lives with the cache's (cache/cache.h).
tcpdns_state& tcp = cache.tcp;

bool same(const tcpdns_flow& a, const tcpdns_flow& b) {
  return a.server == b.server && a.client == b.client && a.server_port == b.server_port &&
         a.client_port == b.client_port;
}

void forget(size_t at) {
  tcp.flows[at] = std::move(tcp.flows.back());
  tcp.flows.pop_back();
}

void expire(double now) {
  for (size_t i = 0; i < tcp.flows.size();) {
    if (now - tcp.flows[i].last_seen > TCPDNS_MAX_IDLE)
      forget(i);
    else
      ++i;
  }
}

// The length the message's prefix gives, or -1 while fewer than 2 bytes came.
long message_length(const flow_state& f) {
  if (f.buf.size() < 2) return -1;
  return (static_cast<long>(f.buf[0]) << 8) | f.buf[1];
}

// Appends in-order bytes, reading every message they complete.
void consume(flow_state& f, const uint8_t* p, size_t n, tcpdns_reader read) {
  while (n > 0) {
    size_t want;
    const long len = message_length(f);
    if (len < 0)
      want = 2 - f.buf.size();
    else
      want = static_cast<size_t>(len) + 2 - f.buf.size();
    const size_t take = std::min(want, n);
    f.buf.insert(f.buf.end(), p, p + take);
    p += take;
    n -= take;
    f.next += static_cast<uint32_t>(take);
    const long now_len = message_length(f);
    if (now_len >= 0 && f.buf.size() == static_cast<size_t>(now_len) + 2) {
      ++tcp.counters.messages;
      if (now_len > 0 && read) read(f.buf.data() + 2, static_cast<size_t>(now_len), &f.id);
      f.message_start += static_cast<uint32_t>(f.buf.size());
      f.buf.clear();
    }
  }
}

}  // namespace

void tcpdns_take(const tcpdns_flow* flow, uint32_t seq, uint8_t flags, const uint8_t* payload,
                 size_t len, double now, tcpdns_reader read) {
  expire(now);
  auto it = std::find_if(tcp.flows.begin(), tcp.flows.end(),
                         [flow](const flow_state& f) { return same(f.id, *flow); });
  size_t at = static_cast<size_t>(it - tcp.flows.begin());

  if (flags & TCPDNS_SYN) {
    // The start of the server's stream: its data begins one past the SYN.
    if (it == tcp.flows.end()) {
      if (tcp.flows.size() == TCPDNS_MAX_FLOWS) {
        // No room: the connection idle longest gives way.
        size_t oldest = 0;
        for (size_t i = 1; i < tcp.flows.size(); ++i)
          if (tcp.flows[i].last_seen < tcp.flows[oldest].last_seen) oldest = i;
        forget(oldest);
        ++tcp.counters.lost_flows;
      }
      tcp.flows.push_back(flow_state{*flow, now, 0, 0, {}});
      at = tcp.flows.size() - 1;
    }
    flow_state& f = tcp.flows[at];
    f.next = f.message_start = seq + 1;
    f.buf.clear();
    f.last_seen = now;
    return;
  }
  if (it == tcp.flows.end()) return;  // joined in the middle: not read
  flow_state& f = tcp.flows[at];
  f.last_seen = now;

  if (len > 0) {
    const int32_t ahead = seq_diff(seq, f.next);
    if (ahead < 0) {
      // Bytes read already (a retransmission): only what is new counts.
      const size_t old = static_cast<size_t>(-static_cast<int64_t>(ahead));
      if (old < len) consume(f, payload + old, len - old, read);
    } else if (ahead == 0) {
      consume(f, payload, len, read);
    } else {
      // A gap. Inside a message whose length is known, only that message is
      // lost and reading goes on where the next one starts; otherwise the
      // next prefix cannot be found and the connection is given up.
      const long mlen = message_length(f);
      const uint32_t end = f.message_start + static_cast<uint32_t>(mlen + 2);
      if (mlen >= 0 && seq_diff(seq, end) <= 0) {
        LOG(LV_DEBUG, "a segment of a DNS answer over TCP is missing: one message lost");
        ++tcp.counters.lost_messages;
        f.buf.clear();
        f.message_start = f.next = end;
        const uint32_t skip = end - seq;
        if (skip < len) consume(f, payload + skip, len - skip, read);
      } else {
        LOG(LV_DEBUG, "DNS answers over TCP lost their place in a connection: not read further");
        ++tcp.counters.lost_messages;
        ++tcp.counters.lost_flows;
        forget(at);
        return;
      }
    }
  }
  if (flags & (TCPDNS_FIN | TCPDNS_RST)) forget(at);
}

tcpdns_counters tcpdns_counters_get() {
  tcpdns_counters c = tcp.counters;
  c.flows = tcp.flows.size();
  return c;
}

void tcpdns_free() {
  tcp.flows.clear();
  tcp.flows.shrink_to_fit();
}
