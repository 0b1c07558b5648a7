// IPv4 fragments of DNS answers, put back together. An answer larger than
// the path's MTU reaches the client in fragments, and only the first of
// them carries the UDP header and the start of the message: read alone it
// yields the records up to its end and loses the rest.
//
// Fragments are held per datagram (source, destination, identification)
// until the datagram is whole, within bounds on the datagrams held, on the
// bytes held in all and on age (IPFRAG_*). A fragment that overlaps one
// already held, or that does not fit the datagram's end, drops the whole
// datagram (overlaps are how fragments are used to slip past filters; a
// true sender never makes them). A datagram that does not come together in
// time is dropped; if its first fragment came, that one is read alone, as
// it would have been without reassembly. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Datagrams held at once, bytes held in all, seconds a datagram may take.
constexpr size_t IPFRAG_MAX_DATAGRAMS = 64;
constexpr size_t IPFRAG_MAX_BYTES = 1 << 20;
constexpr double IPFRAG_MAX_AGE = 2.0;

struct ipfrag_id {
  uint32_t src;  // network order
  uint32_t dst;
  uint16_t id;   // the IPv4 identification
};

// Reads a datagram given whole: the bytes behind the IPv4 header (UDP
// header and message), the datagram's id.
using ipfrag_reader = void (*)(const uint8_t* data, size_t len, const ipfrag_id* from);

// One fragment: `frag` is the header's flags-and-offset field (host order),
// data/len the fragment's payload, all of it captured; `now` the capture
// time. Calls `read` once the datagram is whole, and for the first
// fragments of datagrams that ran out of time (checked here, at every
// fragment). Returns true when a datagram was completed.
bool ipfrag_take(const ipfrag_id* from, uint16_t frag, const uint8_t* data, size_t len,
                 double now, ipfrag_reader read);

// Datagrams held now, and counters since start (tests, the state of a run).
struct ipfrag_counters {
  size_t held;
  uint64_t completed;
  uint64_t dropped_overlap;   // overlapping or inconsistent fragments
  uint64_t dropped_bounds;    // no room, or too old
};

// One datagram being put together.
struct ipfrag_datagram {
  struct range {
    size_t begin, end;  // [begin, end) of the datagram's payload
  };
  ipfrag_id id;
  double first_seen;
  std::vector<uint8_t> bytes;  // the payload so far, grown to the highest end seen
  std::vector<range> have;     // received pieces, sorted, never overlapping
  size_t total;                // payload length, known from the last fragment; 0 before
  size_t held;                 // bytes received
};

// The reassembly's state (cache.frags, cache/cache.h): the datagrams being
// put together, oldest first.
struct ipfrag_state {
  std::vector<ipfrag_datagram> pending;
  size_t held = 0;
  ipfrag_counters counters{};
};
ipfrag_counters ipfrag_counters_get();

// Forgets every held fragment (teardown, and between tests).
void ipfrag_free();
