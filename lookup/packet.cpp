// Datagram buffers: pooled packets, their growth in 32-byte steps, and the
// peek-and-grow receive and the send of the lookup service.
#define LOG_MODULE "packet"

#include "lookup/packet.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "cache/addr6.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/ipbuf.h"
#include "core/log.h"
#include "core/stats.h"
#include "core/context.h"

packets* packets_alloc() { return g_queue_new(); }

void packets_push_tail(packets* q, packet* p) {
  p->link.data = p;
  g_queue_push_tail_link(q, &p->link);
}

void packets_unlink(packets* q, packet* p) { g_queue_unlink(q, &p->link); }

void packets_free(packets* q, uint8_t free_queue) {
  if (!q) return;
  // The nodes live inside the packets: popping them frees nothing.
  while (GList* l = g_queue_pop_head_link(q)) packet_free(static_cast<packet*>(l->data));
  if (free_queue) g_queue_free(q);
}

void packets_print(packets* q) {
  if (!q) return;
  LOG(LV_DEBUG, "packets addr:   %p", static_cast<void*>(q));
  LOG(LV_DEBUG, "packets length: %d", static_cast<int>(g_queue_get_length(q)));
  for (GList* l = q->head; l; l = l->next) packet_print(static_cast<const packet*>(l->data));
}

packet* packet_alloc() { return g_new(packet, 1); }

void packet_init(packet* p) {
  memset(p, 0, sizeof *p);
  ev_io_init(&p->io, nullptr, -1, 0);
  ev_timer_init(&p->retry, nullptr, 0., 0.);
}

void packet_free(packet* p) {
  if (!p) return;
  // libev keeps pointers to active watchers in its heaps and writes into
  // them when another watcher stops: none may outlive the packet.
  if (loop) {
    ev_io_stop(loop, &p->io);
    ev_timer_stop(loop, &p->retry);
  }
  g_free(p->payload);
  g_free(p);
}

int payload_realloc(packet* p, int need) {
  if (need == -1) need = p->payloadlen;
  if (p->payload_bufsize >= need) return 0;
  // Computed wide: need may be anything up to INT_MAX.
  long size = (static_cast<long>(need) / 32 + 1) * 32;
  if (size > PACKET_MAX_BUFSIZE) size = PACKET_MAX_BUFSIZE;
  const ptrdiff_t pos = p->current - p->payload;
  auto* grown = static_cast<uint8_t*>(g_try_realloc(p->payload, static_cast<gsize>(size)));
  if (!grown) {
    LOG(LV_CRIT, "payload realloc fail");
    return -1;
  }
  // current keeps its offset: it points into the buffer that just moved.
  p->current = grown + pos;
  p->payload = grown;
  p->payload_bufsize = static_cast<uint16_t>(size);
  return 0;
}

packet* packet_reset(packet* p) {
  LOG(LV_DEBUGV, "reset packet %p", static_cast<void*>(p));
  p->current = p->payload;
  p->flags = 0;
  return p;
}

packet* packet_peek(packets* q) {
  // Rewound packets are the idle ones, and the idle queue holds nothing else,
  // so this returns at its first step in the service.
  for (GList* l = q->head; l; l = l->next) {
    auto* p = static_cast<packet*>(l->data);
    if (p->current == p->payload) return p;
  }
  return nullptr;
}

packet_addr_text packet_from_text(const packet* p) {
  packet_addr_text t;
  const size_t n = strnlen(p->from_addr.sun_path, sizeof p->from_addr.sun_path);
  memcpy(t.s, p->from_addr.sun_path, n);
  t.s[n] = '\0';
  return t;
}

int requests_read(int fd, request_batch* b, int count) {
  if (count > PACKET_READ_BATCH) count = PACKET_READ_BATCH;
  for (int i = 0; i < count; ++i) {
    // Cleared so that an unnamed sender leaves no address of an earlier
    // request behind.
    memset(&b->from[i], 0, sizeof b->from[i]);
    b->iov[i] = {b->bytes[i], PACKET_READ_BUFSIZE};
    msghdr& m = b->msgs[i].msg_hdr;
    m = {};
    m.msg_name = &b->from[i];
    m.msg_namelen = sizeof b->from[i];
    m.msg_iov = &b->iov[i];
    m.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's own, also when it did not fit.
  const int n = recvmmsg(fd, b->msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC,
                         nullptr);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    LOG(LV_ERR, "read fail");
    return -1;
  }
  return n;
}

ssize_t request_take(const request_batch* b, int i, packet* p) {
  if (payload_realloc(p, PACKET_READ_BUFSIZE - 1) < 0) return -1;
  const msghdr& m = b->msgs[i].msg_hdr;
  p->from_addr = b->from[i];
  // A sender bound to a path of all 108 bytes is reported with a length
  // past the structure (the kernel counts a terminator that does not fit);
  // a reply sent with that length would fail with EINVAL.
  p->from_len = m.msg_namelen < sizeof p->from_addr ? m.msg_namelen : sizeof p->from_addr;
  const size_t len = b->msgs[i].msg_len;
  LOG(LV_DEBUGV, "%d / %d", static_cast<int>(len), PACKET_READ_BUFSIZE);
  LOG(LV_DEBUG, "packet from %s", packet_from_text(p).s);
  if (len == 0) {
    LOG(LV_INFO, "connection closed from %s", packet_from_text(p).s);
    return 0;
  }
  const size_t held = std::min<size_t>(len, PACKET_READ_BUFSIZE);
  memcpy(p->payload, b->bytes[i], held);
  LOG(LV_DEBUGV, "packet done");
  p->flags |= PACKET_DONE;
  p->current = p->payload;
  p->payloadlen = static_cast<uint16_t>(held);
  packet_print(p);
  return static_cast<ssize_t>(len);
}

ssize_t packet_read(int fd, packet* p) {
  request_batch b;
  if (requests_read(fd, &b, 1) != 1) return -1;
  return request_take(&b, 0, p);
}

ssize_t packet_write(int fd, packet* p) {
  const size_t remaining = p->payloadlen - static_cast<size_t>(p->current - p->payload);
  const ssize_t n = sendto(fd, p->current, remaining, 0,
                           reinterpret_cast<const sockaddr*>(&p->from_addr), p->from_len);
  LOG(LV_DEBUGV, "%d / %d", static_cast<int>(n), static_cast<int>(remaining));
  LOG(LV_DEBUG, "packet to %s", packet_from_text(p).s);
  if (n > 0) {
    p->current += n;
    if (p->current == p->payload + p->payloadlen) {
      LOG(LV_DEBUGV, "packet done");
      p->flags |= PACKET_DONE;
      packet_print(p);
    }
  }
  return n;
}

void packet_print(const packet* p) {
  if (!p) return;
  LOG(LV_DEBUGV, "---------------------------");
  LOG(LV_DEBUG, "packet addr:        %p", static_cast<const void*>(p));
  LOG(LV_DEBUG, "       current addr:  %p", static_cast<const void*>(p->current));
  LOG(LV_DEBUG, "       payload addr:  %p", static_cast<const void*>(p->payload));
  LOG(LV_DEBUG, "       payloadlen:      %.4X(%u)", static_cast<unsigned>(p->payloadlen),
      static_cast<unsigned>(p->payloadlen));
  LOG(LV_DEBUG, "       payload_bufsize: %.4X(%u)", static_cast<unsigned>(p->payload_bufsize),
      static_cast<unsigned>(p->payload_bufsize));
  LOG(LV_DEBUG, "       from_addr: %s", packet_from_text(p).s);
  LOG(LV_DEBUGV, "---------------");
}

bool packet_build_reply(packet* p, size_t request_len) {
  const bool v6 = configs.ipv6 && request_len == LOOKUP_REQUEST6_LEN;
  const size_t head = v6 ? LOOKUP_REQUEST6_LEN : LOOKUP_REQUEST_LEN;
  const char* name = "";
  bool found;
  if (v6) {
    const ip_addr client = ip_addr_from16(p->payload);
    const ip_addr server = ip_addr_from16(p->payload + 16);
    found = domain_query_any(&client, &server, &name) != nullptr;
  } else {
    found = domain_query(p->payload, p->payload + 4, &name) != nullptr;
  }
  stats_add(found ? &stats.lookups_found : &stats.lookups_unknown);
  // The name belongs to the cache: it is copied into the reply right here.
  const size_t len = strlen(name);
  if (len > static_cast<size_t>(PACKET_MAX_BUFSIZE) - head - 1) {
    LOG(LV_ERR_NOERRNO, "name of %zu bytes does not fit a reply", len);
    return false;
  }
  const int need = static_cast<int>(head + len + 1);
  if (payload_realloc(p, need) < 0) return false;
  packet_reset(p);
  memcpy(p->payload + head, name, len + 1);
  p->payloadlen = static_cast<uint16_t>(need);
  return true;
}
