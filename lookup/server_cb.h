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
void cb_server_read(struct ev_loop* l, ev_io* w, int revents);
// Write watcher of one packet: sends its reply.
void cb_server_write(struct ev_loop* l, ev_io* w, int revents);
// Retry timer of one packet: sends its reply again.
void cb_server_retry(struct ev_loop* l, ev_timer* w, int revents);
