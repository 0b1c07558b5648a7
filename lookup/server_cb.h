// The lookup service: a request is 8 bytes (client address, answer address,
// both network order; further bytes are ignored); the reply repeats them,
// then the name the cache knows for the pair (empty when none) and a zero
// byte. Requests and replies travel in the context's pooled packets: a
// packet moves idle -> busy (read, reply pending) -> idle, and the pool only
// grows to the largest number of requests in flight.
//
// Requests shorter than 8 bytes and requests from a socket without an
// address (nothing to reply to) get no reply. A peer whose receive queue
// stays full gets a few timed re-sends of its reply, then the reply is
// dropped: its socket would report writable all the while, so waiting for
// writability would spin. Main thread; the callbacks work on any loop once
// `namelens` is initialised.
#pragma once

#include <ev.h>
#include <glib.h>

// Timed re-sends of a reply whose peer queue is full, before it is dropped;
// the first waits SERVER_RETRY_DELAY seconds, each later one twice as long
// as the one before (0.31 s in all).
constexpr int SERVER_SEND_RETRIES = 5;
constexpr double SERVER_RETRY_DELAY = 0.01;

// Read watcher of the lookup socket: takes the waiting requests (at most
// SERVER_READ_BATCH per call, so that captures and timers are not starved)
// and sends each reply at once from the same descriptor; a reply whose send
// does not complete waits on the packet's write watcher or retry timer.
constexpr int SERVER_READ_BATCH = 16;
// At most this many packets in the pool. When all of them hold replies that
// their peers have not taken, the oldest such reply is dropped to serve a
// new request; a pool never grows past what peers that never read leave.
constexpr unsigned SERVER_POOL_MAX = 1024;
// Dropped replies are reported per peer at most once in this many seconds,
// with their count, and for at most this many peers at once.
constexpr double SERVER_DROP_REPORT_INTERVAL = 1.0;
constexpr unsigned SERVER_DROP_PEERS_MAX = 256;

// The counts of dropped replies per peer path, and the timer that reports
// what a peer's last line could not. Made at the first drop; held by the
// context (`namelens.dropped_replies`).
struct reply_drops {
  GHashTable* peers;  // path -> its count and the time of its last line
  ev_timer flush;
};
// Stops the timer, reports every pending count, frees. Null is ignored.
void reply_drops_free(reply_drops* r);
void cb_server_read(struct ev_loop* l, ev_io* w, int revents);
// Write watcher of one packet: sends its reply.
void cb_server_write(struct ev_loop* l, ev_io* w, int revents);
// Retry timer of one packet: sends its reply again.
void cb_server_retry(struct ev_loop* l, ev_timer* w, int revents);
