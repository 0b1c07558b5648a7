// Datagram buffers of the lookup service. A `packet` holds one request as
// received and, written into the same buffer, its reply. Packets live in
// `packets` queues (GQueue of packet*) and are reused: buffers only grow, in
// 32-byte steps up to 65535 bytes, so a service that sees short requests
// stops allocating once its pool is warm.
//
// A packet is "rewound" when `current` equals `payload` and no flag is set
// (what packet_reset leaves). Requests are read once each, several with one
// receive, into a fixed area of PACKET_READ_BUFSIZE bytes per datagram: the
// service reads only a request's first 8 bytes, so a longer datagram is
// cut, and the receive still tells its full length. Main thread only.
#pragma once

#include <ev.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>

// The datagram has been read completely, or the reply sent completely.
constexpr uint8_t PACKET_DONE = 0x01;
constexpr int PACKET_MAX_BUFSIZE = 0xFFFF;

struct packet {
  uint8_t* payload;          // owned buffer, grows only; null in a fresh packet
  uint8_t* current;          // next byte to send
  uint16_t payloadlen;       // valid bytes in payload
  uint16_t payload_bufsize;  // allocated size, at most 65535
  uint8_t flags;             // PACKET_DONE
  sockaddr_un from_addr;     // sender of the request, destination of the reply
  socklen_t from_len;        // address length the receive reported (0: unnamed sender)
  ev_io io;                  // write watcher of the reply
  ev_timer retry;            // re-sends a reply the peer had no room for
  uint8_t tries;             // timed re-sends made for the current reply
  GList link;                // this packet's node in the queue that holds it
};

// A queue of packets. Each packet carries its own list node (`link`), so a
// packet moves between queues in constant time and without allocating, and
// a packet is in at most one queue at a time. Push packets only with
// packets_push_tail.
using packets = GQueue;

packets* packets_alloc();
// Appends p, which must be in no queue, through its own node.
void packets_push_tail(packets* q, packet* p);
// Takes p out of q, which must hold it. Constant time.
void packets_unlink(packets* q, packet* p);
// Pops and frees every packet (packet_free stops its watchers on `loop`);
// frees the queue too when free_queue is set. Null is ignored.
void packets_free(packets* q, uint8_t free_queue);
void packets_print(packets* q);

// Never null: GLib's allocator ends the process when memory runs out.
packet* packet_alloc();
// Zeroes every field: no buffer, empty address, inactive watchers.
void packet_init(packet* p);
// Stops the packet's write watcher and retry timer on `loop` (they may be
// pending in its heaps), frees the buffer, then the packet. Null is ignored.
void packet_free(packet* p);
// Grows the buffer to the next multiple of 32 strictly above need (capped at
// 65535, so a larger need gets a smaller buffer); need -1 means payloadlen.
// 0, or -1 when the buffer cannot grow (logged at CRIT; the old buffer stays).
int payload_realloc(packet* p, int need);
// Rewinds: current = payload, flags cleared. Length, buffer and address stay.
packet* packet_reset(packet* p);
// First packet of the queue whose current equals its payload, or null. The
// packet stays in the queue.
packet* packet_peek(packets* q);
// The receive area of the lookup socket: up to PACKET_READ_BATCH datagrams
// of one receive, each cut to PACKET_READ_BUFSIZE bytes, with their senders.
constexpr int PACKET_READ_BATCH = 16;
constexpr int PACKET_READ_BUFSIZE = 32;
struct request_batch {
  mmsghdr msgs[PACKET_READ_BATCH];  // msg_len: each datagram's own length
  iovec iov[PACKET_READ_BATCH];
  uint8_t bytes[PACKET_READ_BATCH][PACKET_READ_BUFSIZE];
  sockaddr_un from[PACKET_READ_BATCH];
};
// Receives up to `count` (at most PACKET_READ_BATCH) waiting datagrams with
// one receive. Returns their number, fewer than count when no more were
// waiting, or -1 on error with errno set (EINTR/EAGAIN silently, others
// logged).
int requests_read(int fd, request_batch* b, int count);
// Puts datagram i of the area into p, grown to PACKET_READ_BUFSIZE bytes if
// smaller: the bytes held (payloadlen), the sender (from_addr/from_len), done
// set. Returns the datagram's own length; 0 for an empty datagram (logged
// "connection closed from ...", done clear); -1 when the buffer cannot grow.
ssize_t request_take(const request_batch* b, int i, packet* p);
// One datagram from fd into p, as the two above: its length, or -1.
ssize_t packet_read(int fd, packet* p);
// Sends the unsent rest (from current) to from_addr with the reported
// address length. Returns what sendto returned; a positive result advances
// current and sets done once everything went out.
ssize_t packet_write(int fd, packet* p);
void packet_print(const packet* p);

// Lookup requests: 8 bytes, two IPv4 addresses (the client, then the
// address it talks to); with --ipv6 a request of exactly 32 bytes is two
// 16-byte IPv6 addresses in the same order (an IPv4 address as
// ::ffff:a.b.c.d). Any other request of 8 bytes or more is read as the
// 8-byte form, as always.
constexpr size_t LOOKUP_REQUEST_LEN = 8;
constexpr size_t LOOKUP_REQUEST6_LEN = 32;

// Builds the reply to the request of request_len bytes (at least
// LOOKUP_REQUEST_LEN) in p's buffer: the request's address bytes (8 or
// 32), then the name the cache holds for the pair and a zero byte (only
// the zero byte when the pair is unknown). p is rewound and its length
// set. False, with p left for recycling, when the name does not fit a
// reply or the buffer cannot grow.
bool packet_build_reply(packet* p, size_t request_len);

// The path text of a packet's from_addr, always terminated (a bound path may
// fill all 108 bytes without a terminator); empty for an unnamed sender and
// for an abstract address. Lives as long as the returned value, which is
// enough for one log call.
struct packet_addr_text {
  char s[sizeof(sockaddr_un::sun_path) + 1];
};
packet_addr_text packet_from_text(const packet* p);
