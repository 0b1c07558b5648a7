// Lookup request handling: one request per readable event, its reply built
// in the request's own buffer and sent from the same socket.
#define LOG_MODULE "server_cb"

#include "lookup/server_cb.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "core/container_of.h"
#include "core/context.h"
#include "core/log.h"
#include "core/stats.h"
#include "lookup/packet.h"

namespace {

constexpr int REQUEST_LEN = 8;

// Replies dropped for one peer since its last report.
struct reply_drop {
  char path[sizeof(sockaddr_un::sun_path) + 1];  // the table's key
  unsigned count;
  ev_tstamp last_report;
};

// Logs the peer's count and starts its next interval.
void drop_line(reply_drop* d, ev_tstamp now) {
  LOG(LV_ERR_NOERRNO, "%u repl%s to [%s] dropped: its receive queue stays full", d->count,
      d->count == 1 ? "y" : "ies", d->path);
  d->count = 0;
  d->last_report = now;
}

// Reports every count still pending; with all_peers, also forgets every peer.
void drops_flush(reply_drops* r, ev_tstamp now, bool all_peers) {
  GHashTableIter it;
  gpointer v;
  g_hash_table_iter_init(&it, r->peers);
  while (g_hash_table_iter_next(&it, nullptr, &v)) {
    auto* d = static_cast<reply_drop*>(v);
    if (d->count && (all_peers || now - d->last_report >= SERVER_DROP_REPORT_INTERVAL))
      drop_line(d, now);
    // A peer with nothing to report and its interval over is forgotten,
    // which keeps the table as small as the set of peers that still drop.
    if (all_peers || (!d->count && now - d->last_report >= SERVER_DROP_REPORT_INTERVAL))
      g_hash_table_iter_remove(&it);
  }
}

void cb_drops_flush(struct ev_loop* l, ev_timer* w, int revents) {
  LOG_TRACE(0, revents);
  auto* r = CONTAINER_OF(w, reply_drops, flush);
  drops_flush(r, ev_now(l), false);
  if (g_hash_table_size(r->peers) == 0) ev_timer_stop(l, w);
}

// One line per peer and second at most: a peer that never reads would
// otherwise turn every request it sends into a log line. What a peer's
// line could not report yet goes out with its next line or from the flush
// timer once its second is over.
void report_drop(struct ev_loop* l, const packet* p) {
  if (!namelens.dropped_replies) {
    auto* r = g_new0(reply_drops, 1);
    r->peers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    ev_timer_init(&r->flush, cb_drops_flush, SERVER_DROP_REPORT_INTERVAL,
                  SERVER_DROP_REPORT_INTERVAL);
    namelens.dropped_replies = r;
  }
  reply_drops* r = namelens.dropped_replies;
  const ev_tstamp now = ev_now(l);
  const packet_addr_text from = packet_from_text(p);
  auto* d = static_cast<reply_drop*>(g_hash_table_lookup(r->peers, from.s));
  if (!d) {
    // Any local program may send from any path: past the limit, report
    // and forget everyone rather than grow.
    if (g_hash_table_size(r->peers) >= SERVER_DROP_PEERS_MAX) drops_flush(r, now, true);
    d = g_new0(reply_drop, 1);
    memcpy(d->path, from.s, sizeof d->path);
    d->last_report = now - 2 * SERVER_DROP_REPORT_INTERVAL;
    g_hash_table_insert(r->peers, d->path, d);
  }
  ++d->count;
  stats_add(&stats.lookup_replies_dropped);
  if (now - d->last_report >= SERVER_DROP_REPORT_INTERVAL) drop_line(d, now);
  if (!ev_is_active(&r->flush)) ev_timer_start(l, &r->flush);
}

void packet_move(packets* from, packets* to, packet* p) {
  packets_unlink(from, p);
  packets_push_tail(to, p);
}

void packet_recycle(struct ev_loop* l, packet* p) {
  ev_io_stop(l, &p->io);
  ev_io_set(&p->io, -1, 0);
  ev_timer_stop(l, &p->retry);
  p->tries = 0;
  packet_reset(p);
  packet_move(namelens.busy_packets, namelens.idle_packets, p);
}

packet* packet_take(struct ev_loop* l) {
  packet* p = packet_peek(namelens.idle_packets);
  if (!p) {
    const guint pool = g_queue_get_length(namelens.idle_packets) +
                       g_queue_get_length(namelens.busy_packets);
    if (pool < SERVER_POOL_MAX) {
      p = packet_alloc();
      packet_init(p);
      packets_push_tail(namelens.busy_packets, p);
      return p;
    }
    // Every packet holds a reply that its peer has not taken. The oldest
    // (the head of the busy queue) has waited longest: give it up so that
    // peers that do read are still served.
    auto* oldest = static_cast<packet*>(g_queue_peek_head(namelens.busy_packets));
    report_drop(l, oldest);
    packet_recycle(l, oldest);
    p = oldest;
  }
  p->payloadlen = 0;
  packet_move(namelens.idle_packets, namelens.busy_packets, p);
  return p;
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
      report_drop(l, p);
    } else {
      LOG(LV_ERR, "write fail");
    }
  }
  packet_recycle(l, p);
}

// Datagram i of the receive area, in a packet of the pool: the packet with
// its reply built, or null when the request gets none.
packet* build_reply(struct ev_loop* l, ev_io* w, const request_batch* b, int i) {
  packet* p = packet_take(l);
  const ssize_t n = request_take(b, i, p);
  if (n < 0 || !(p->flags & PACKET_DONE)) {  // empty: already logged
    packet_recycle(l, p);
    return nullptr;
  }
  // The addresses must come from this request, not from what the buffer
  // held before.
  if (n < REQUEST_LEN) {
    LOG(LV_INFO, "short request (%d bytes) from [%s] dropped", static_cast<int>(n),
        packet_from_text(p).s);
    packet_recycle(l, p);
    return nullptr;
  }
  // An unnamed sender is reported with no path; a send to it cannot arrive.
  if (p->from_len <= offsetof(sockaddr_un, sun_path)) {
    LOG(LV_INFO, "request from an unbound socket dropped: no address to reply to");
    packet_recycle(l, p);
    return nullptr;
  }

  if (!packet_build_reply(p, static_cast<size_t>(n))) {
    packet_recycle(l, p);
    return nullptr;
  }
  p->tries = 0;

  ev_io_init(&p->io, cb_server_write, w->fd, EV_WRITE);
  ev_timer_init(&p->retry, cb_server_retry, 0., 0.);
  return p;
}

// Sends the replies of one read. A datagram socket is nearly always
// writable, so they are tried at once, all with one sendmmsg; the write
// watcher (or the retry timer) takes over only for a reply whose send does
// not complete. Waiting for writability first would cost two watcher
// changes and a loop pass per request. sendmmsg stops at the first reply
// that cannot go: that one and those after it are sent one by one, each
// with its own error.
void send_replies(struct ev_loop* l, int fd, packet* const* ps, int k) {
  int sent = 0;
  if (k > 1) {
    mmsghdr m[SERVER_READ_BATCH];
    iovec iov[SERVER_READ_BATCH];
    for (int i = 0; i < k; ++i) {
      packet* p = ps[i];
      iov[i] = {p->current, p->payloadlen};
      m[i].msg_hdr = {};
      m[i].msg_hdr.msg_name = &p->from_addr;
      m[i].msg_hdr.msg_namelen = p->from_len;
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    sent = sendmmsg(fd, m, static_cast<unsigned>(k), 0);
    if (sent < 0) sent = 0;
    for (int i = 0; i < sent; ++i) {
      packet* p = ps[i];
      LOG(LV_DEBUG, "packet to %s", packet_from_text(p).s);
      LOG(LV_DEBUGV, "packet done");
      p->current = p->payload + p->payloadlen;
      p->flags |= PACKET_DONE;
      packet_recycle(l, p);
    }
  }
  for (int i = sent; i < k; ++i) reply_send(l, ps[i]);
}
}  // namespace

void reply_drops_free(reply_drops* r) {
  if (!r) return;
  if (loop) ev_timer_stop(loop, &r->flush);
  drops_flush(r, loop ? ev_now(loop) : 0., true);
  g_hash_table_destroy(r->peers);
  g_free(r);
}

void cb_server_read(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  // Several clients' requests often wait together; taking them with one
  // receive saves a loop pass and a system call each, and a receive that
  // brings fewer than it had room for tells that the socket is empty. Each
  // request takes a packet of the pool for its reply, and the replies leave
  // together.
  static request_batch batch;  // main thread only
  const int n = requests_read(w->fd, &batch, SERVER_READ_BATCH);
  // A client asks for a name right after it received the answer, which
  // the capture may still hold back in its window: read it first.
  if (n > 0) capture_flush_windows(l);
  packet* ready[SERVER_READ_BATCH];
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (packet* p = build_reply(l, w, &batch, i)) ready[k++] = p;
  send_replies(l, w->fd, ready, k);
}

void cb_server_write(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  reply_send(l, CONTAINER_OF(w, packet, io));
}

void cb_server_retry(struct ev_loop* l, ev_timer* w, int revents) {
  LOG_TRACE(0, revents);
  reply_send(l, CONTAINER_OF(w, packet, retry));
}
