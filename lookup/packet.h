// Datagram buffers of the lookup service. A `packet` holds one request as
// received and, written into the same buffer, its reply. Packets live in
// `packets` queues (GQueue of packet*) and are reused: buffers only grow, in
// 32-byte steps, so a service that sees short requests stops allocating once
// its pool is warm. Main thread only.
#pragma once

#include <ev.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>

constexpr uint8_t PACKET_DONE = 0x01;

struct packet {
  uint8_t* payload;          // owned buffer, grows only
  uint8_t* current;          // next byte to send
  uint16_t payloadlen;       // valid bytes in payload
  uint16_t payload_bufsize;  // allocated size, at most 65535
  uint8_t flags;             // PACKET_DONE
  sockaddr_un from_addr;     // sender of the request, destination of the reply
  socklen_t from_len;        // address length the receive reported
  ev_io io;                  // write watcher of the reply
};

using packets = GQueue;

packets* packets_alloc();
void packets_free(packets* q, uint8_t free_queue);
void packets_print(packets* q);

packet* packet_alloc();
void packet_init(packet* p);
void packet_free(packet* p);
// 0, or -1 when the buffer cannot grow (logged at CRIT). need -1: payloadlen.
int payload_realloc(packet* p, int need);
packet* packet_reset(packet* p);
// First packet of the queue whose current equals its payload, or null.
packet* packet_peek(packets* q);
// Length of the datagram, 0 for an empty one, -1 on error (errno set).
ssize_t packet_read(int fd, packet* p, struct msghdr* msg);
// What the send returned.
ssize_t packet_write(int fd, packet* p);
void packet_print(const packet* p);
