// DNS answers over TCP: the server's side of connections from port 53, on
// their way to the clients, put in order per connection and cut into
// messages at their 2-byte length prefixes; each whole message goes to the
// answer parser as a UDP one would.
//
// A connection is followed from the server's SYN-ACK on (the start of its
// byte stream, so that the first length prefix is known to be one); one
// joined in the middle is not read. Segments are taken in order only:
// a repeat of bytes already read is trimmed; a gap inside a message costs
// that message, and reading goes on at the next one, whose start the
// message's length tells; a gap that hides where the next message starts
// ends the reading of that connection. A message is never made of bytes
// from two places, so a lost or reordered segment can cost answers but
// never give a wrong one. Bounded: TCPDNS_MAX_FLOWS connections, one
// message of at most 65,535 bytes held per connection, and a connection
// idle for TCPDNS_MAX_IDLE seconds of capture time is forgotten. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t TCPDNS_MAX_FLOWS = 256;
constexpr double TCPDNS_MAX_IDLE = 10.0;

// One direction of a connection: the server's address and port, the
// client's (network order).
struct tcpdns_flow {
  uint32_t server;
  uint32_t client;
  uint16_t server_port;
  uint16_t client_port;
};

// TCP flags the reading looks at.
constexpr uint8_t TCPDNS_FIN = 0x01;
constexpr uint8_t TCPDNS_SYN = 0x02;
constexpr uint8_t TCPDNS_RST = 0x04;

// Reads one whole DNS message (its length prefix taken off).
using tcpdns_reader = void (*)(const uint8_t* msg, size_t len, const tcpdns_flow* flow);

// One segment of the server's side: its sequence number, flags, payload and
// the capture time. Calls `read` for every message it completes.
void tcpdns_take(const tcpdns_flow* flow, uint32_t seq, uint8_t flags, const uint8_t* payload,
                 size_t len, double now, tcpdns_reader read);

struct tcpdns_counters {
  size_t flows;            // connections followed now
  uint64_t messages;       // whole messages read
  uint64_t lost_messages;  // messages cut by a gap
  uint64_t lost_flows;     // connections given up (a gap hid the next prefix; no room)
};

// One connection being read.
struct tcpdns_flow_state {
  tcpdns_flow id;
  double last_seen;
  uint32_t next;             // sequence number of the next byte to read
  uint32_t message_start;    // sequence number where the current message begins
  std::vector<uint8_t> buf;  // the current message so far, its prefix included
};

// The reader's state (cache.tcp, cache/cache.h): the connections followed,
// in no order.
struct tcpdns_state {
  std::vector<tcpdns_flow_state> flows;
  tcpdns_counters counters{};
};
tcpdns_counters tcpdns_counters_get();

// Forgets every connection (teardown, and between tests).
void tcpdns_free();
