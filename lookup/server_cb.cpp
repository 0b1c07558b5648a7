// Lookup request handling: one request per readable event, its reply built
// in the request's own buffer and sent from the same socket.
#define LOG_MODULE "server_cb"

#include "lookup/server_cb.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "cache/dnsdata.h"
#include "core/container_of.h"
#include "core/log.h"
#include "core/namelens.h"
#include "lookup/packet.h"

namespace {

constexpr int REQUEST_LEN = 8;

// Moves a packet to the tail of another queue by relinking its list node,
// so that a warm pool allocates nothing per request.
void packet_move(packets* from, packets* to, packet* p) {
  if (GList* link = g_queue_find(from, p)) {
    g_queue_unlink(from, link);
    g_queue_push_tail_link(to, link);
  } else {
    g_queue_push_tail(to, p);
  }
}

packet* packet_take() {
  packet* p = packet_peek(namelens.idle_packets);
  if (p) {
    p->payloadlen = 0;
    packet_move(namelens.idle_packets, namelens.busy_packets, p);
    return p;
  }
  p = packet_alloc();
  packet_init(p);
  g_queue_push_tail(namelens.busy_packets, p);
  return p;
}

void packet_recycle(struct ev_loop* l, packet* p) {
  ev_io_stop(l, &p->io);
  ev_io_set(&p->io, -1, 0);
  ev_timer_stop(l, &p->retry);
  p->tries = 0;
  packet_reset(p);
  packet_move(namelens.busy_packets, namelens.idle_packets, p);
}

// One send of a pending reply, from its write watcher or its retry timer.
void reply_send(struct ev_loop* l, packet* p) {
  const ssize_t n = packet_write(p->io.fd, p);
  if (n > 0 && !(p->flags & PACKET_DONE)) {
    if (!ev_is_active(&p->io)) ev_io_start(l, &p->io);
    return;
  }
  if (n < 0) {
    if (errno == EINTR) {
      if (!ev_is_active(&p->io)) ev_io_start(l, &p->io);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The peer's queue is full. An unconnected datagram socket polls
      // writable regardless, so the write watcher would fire at once
      // again: wait on a timer instead, a bounded number of times.
      if (p->tries < SERVER_SEND_RETRIES) {
        ev_io_stop(l, &p->io);
        ev_timer_set(&p->retry, SERVER_RETRY_DELAY * static_cast<double>(1 << p->tries), 0.);
        ++p->tries;
        ev_timer_start(l, &p->retry);
        return;
      }
      LOG(LV_ERR_NOERRNO, "reply to [%s] dropped: its receive queue stays full",
          packet_from_text(p).s);
    } else {
      LOG(LV_ERR, "write fail");
    }
  }
  packet_recycle(l, p);
}

// One datagram: false when none was waiting (or the receive failed).
bool serve_one(struct ev_loop* l, ev_io* w) {
  packet* p = packet_take();

  msghdr msg;
  memset(&msg, 0, sizeof msg);
  const ssize_t n = packet_read(w->fd, p, &msg);
  if (n < 0 || !(p->flags & PACKET_DONE)) {
    packet_recycle(l, p);
    return n >= 0;
  }
  // The addresses must come from this request, not from what the buffer
  // held before.
  if (n < REQUEST_LEN) {
    LOG(LV_INFO, "short request (%d bytes) from [%s] dropped", static_cast<int>(n),
        packet_from_text(p).s);
    packet_recycle(l, p);
    return true;
  }
  // An unnamed sender is reported with no path; a send to it cannot arrive.
  if (p->from_len <= offsetof(sockaddr_un, sun_path)) {
    LOG(LV_INFO, "request from an unbound socket dropped: no address to reply to");
    packet_recycle(l, p);
    return true;
  }

  const char* name = "";
  (void)domain_query(p->payload, p->payload + 4, &name);
  // The name belongs to the cache: it is copied into the reply right here.
  const size_t len = strlen(name);
  if (len > static_cast<size_t>(PACKET_MAX_BUFSIZE - REQUEST_LEN - 1)) {
    LOG(LV_ERR_NOERRNO, "name of %zu bytes does not fit a reply", len);
    packet_recycle(l, p);
    return true;
  }
  const int need = REQUEST_LEN + static_cast<int>(len) + 1;
  if (payload_realloc(p, need) < 0) {
    packet_recycle(l, p);
    return true;
  }
  packet_reset(p);
  memcpy(p->payload + REQUEST_LEN, name, len + 1);
  p->payloadlen = static_cast<uint16_t>(need);
  p->tries = 0;

  ev_io_init(&p->io, cb_server_write, w->fd, EV_WRITE);
  ev_timer_init(&p->retry, cb_server_retry, 0., 0.);
  // A datagram socket is nearly always writable, so the reply is tried at
  // once; the write watcher (or the retry timer) takes over only when that
  // send does not complete. Waiting for writability first would cost two
  // watcher changes and a loop pass per request.
  reply_send(l, p);
  return true;
}
}  // namespace

void cb_server_read(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  // Several clients' requests often wait together; taking them in one
  // event saves a loop pass each.
  for (int i = 0; i < SERVER_READ_BATCH && serve_one(l, w); ++i) {
  }
}

void cb_server_write(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  reply_send(l, CONTAINER_OF(w, packet, io));
}

void cb_server_retry(struct ev_loop* l, ev_timer* w, int revents) {
  LOG_TRACE(0, revents);
  reply_send(l, CONTAINER_OF(w, packet, retry));
}
