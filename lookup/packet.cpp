// Datagram buffers: pooled packets, their growth in 32-byte steps, and the
// peek-and-grow receive and the send of the lookup service.
#define LOG_MODULE "packet"

#include "lookup/packet.h"

#include <sys/uio.h>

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

namespace {
// Clears the caller's header of the vector that lived on packet_read's
// stack, on every way out.
struct iov_release {
  msghdr* msg;
  ~iov_release() {
    msg->msg_iov = nullptr;
    msg->msg_iovlen = 0;
  }
};
}  // namespace

ssize_t packet_read(int fd, packet* p, struct msghdr* msg) {
  int want = p->payload_bufsize > 30 ? p->payload_bufsize : 31;
  bool peek = true;
  struct iovec iov;
  const iov_release release{msg};
  for (;;) {
    if (payload_realloc(p, want) < 0) return -1;
    // Cleared on every pass so that an unnamed sender leaves no address of
    // an earlier request behind.
    memset(&p->from_addr, 0, sizeof p->from_addr);
    p->from_len = 0;
    iov.iov_base = p->payload;
    iov.iov_len = p->payload_bufsize;
    msg->msg_name = &p->from_addr;
    msg->msg_namelen = sizeof p->from_addr;
    msg->msg_iov = &iov;
    msg->msg_iovlen = 1;

    const ssize_t n = recvmsg(fd, msg, peek ? MSG_PEEK : 0);
    // A sender bound to a path of all 108 bytes is reported with a length
    // past the structure (the kernel counts a terminator that does not
    // fit); a reply sent with that length would fail with EINVAL.
    if (n >= 0) p->from_len = msg->msg_namelen < sizeof p->from_addr ? msg->msg_namelen
                                                                     : sizeof p->from_addr;
    LOG(LV_DEBUGV, "%d / %d %s", static_cast<int>(n), static_cast<int>(p->payload_bufsize),
        peek ? "(MSG_PEEK)" : "");
    LOG(LV_DEBUG, "packet from %s", packet_from_text(p).s);

    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      LOG(LV_ERR, "read fail");
      return -1;
    }
    if (n == 0) {
      // A peek leaves the datagram queued: an empty one must be taken off,
      // or the socket stays readable for it forever.
      if (peek) (void)recvmsg(fd, msg, 0);
      LOG(LV_INFO, "connection closed from %s", packet_from_text(p).s);
      return 0;
    }
    if (peek) {
      if (n < want)
        peek = false;  // fits whole: read it for real into the same buffer
      else
        want = want * 2 + 1;
      continue;
    }
    LOG(LV_DEBUGV, "packet done");
    p->flags |= PACKET_DONE;
    p->current = p->payload;
    p->payloadlen = static_cast<uint16_t>(n);
    packet_print(p);
    return n;
  }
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
