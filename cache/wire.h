// Bounds-checked reading of captured bytes. A `wire` is a read-only span
// (start and size), a position inside it and a sticky error flag. Every read
// is checked against the bytes that remain; a read that does not fit sets the
// flag and yields zeroes, and once the flag is set every later read fails the
// same way without moving the position. A parser can therefore read all the
// fixed fields of a record and test the flag once.
//
// Domain names are expanded with the resolver's dn_expand, with the span's
// start as the message start (the origin of compression pointers) and the
// span's end as the end of the message, so a name can neither point nor read
// outside the span. A parser that reads a DNS message inside a larger frame
// takes a sub-span that starts at the DNS header (wire_tail). A name whose
// text is not wanted is only stepped over (wire_skip_name), with the same
// names accepted and rejected as by dn_expand.
//
// Header only: the parsers call these on every record of every packet.
#pragma once

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

struct wire {
  const uint8_t* data;  // first byte of the span
  size_t size;          // bytes in the span
  size_t pos;           // next byte to read; never above size
  bool failed;          // sticky: a read did not fit
};

// Smallest buffer that wire_name accepts: the resolver's longest expanded
// name with its terminator.
constexpr size_t WIRE_NAME_BUFSIZE = NS_MAXDNAME;

inline wire wire_init(const void* data, size_t size) {
  return wire{static_cast<const uint8_t*>(data), data ? size : 0, 0, false};
}

inline bool wire_failed(const wire* w) { return w->failed; }

// Bytes left behind the position (0 once failed).
inline size_t wire_remaining(const wire* w) { return w->failed ? 0 : w->size - w->pos; }

inline size_t wire_pos(const wire* w) { return w->pos; }

// Address of the byte at the position. Only the bytes that wire_remaining
// counts may be read through it.
inline const uint8_t* wire_here(const wire* w) { return w->data + w->pos; }

// True, and nothing changes, when n bytes are left; otherwise the reader
// fails. Written as n > size - pos so that no huge n can wrap the sum.
inline bool wire_need(wire* w, size_t n) {
  if (w->failed) return false;
  if (n > w->size - w->pos) {
    w->failed = true;
    return false;
  }
  return true;
}

inline uint8_t wire_u8(wire* w) {
  if (!wire_need(w, 1)) return 0;
  return w->data[w->pos++];
}

// Big-endian 16 bits.
inline uint16_t wire_u16(wire* w) {
  if (!wire_need(w, 2)) return 0;
  const uint8_t* p = w->data + w->pos;
  w->pos += 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Big-endian 32 bits.
inline uint32_t wire_u32(wire* w) {
  if (!wire_need(w, 4)) return 0;
  const uint8_t* p = w->data + w->pos;
  w->pos += 4;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Copies n bytes as they are (an address stays in network order). On
// failure out is zeroed.
inline void wire_copy(wire* w, void* out, size_t n) {
  if (!wire_need(w, n)) {
    memset(out, 0, n);
    return;
  }
  memcpy(out, w->data + w->pos, n);
  w->pos += n;
}

inline void wire_skip(wire* w, size_t n) {
  if (wire_need(w, n)) w->pos += n;
}

// Moves to an absolute offset; offset == size is allowed (nothing left).
inline void wire_seek(wire* w, size_t offset) {
  if (w->failed) return;
  if (offset > w->size) {
    w->failed = true;
    return;
  }
  w->pos = offset;
}

// A new reader over the bytes from the position to the end, with its own
// position 0 and its own flag. A failed reader gives an empty failed one.
inline wire wire_tail(const wire* w) {
  if (w->failed) return wire{w->data, 0, 0, true};
  return wire{w->data + w->pos, w->size - w->pos, 0, false};
}

// Expands the (possibly compressed) name at the position into out and moves
// past its encoded form. Returns dn_expand's result: the encoded length, or
// -1 with errno set (dn_expand sets EMSGSIZE) when the name is malformed,
// loops, points outside the span or does not fit; then the reader fails.
// outsize must be at least WIRE_NAME_BUFSIZE: with that room glibc writes
// out only when the whole name expanded, so a failure leaves out untouched.
// An already failed reader returns -1 without calling the resolver.
inline int wire_name(wire* w, char* out, size_t outsize) {
  if (w->failed) return -1;
  const int n = dn_expand(w->data, w->data + w->size, w->data + w->pos, out,
                          static_cast<int>(outsize));
  if (n < 0 || static_cast<size_t>(n) > w->size - w->pos) {
    w->failed = true;
    return -1;
  }
  w->pos += static_cast<size_t>(n);
  return n;
}

// No earlier name to refer to (see wire_skip_name).
constexpr size_t WIRE_NO_NAME = SIZE_MAX;

// True when the name at `at` is a run of ordinary labels ending in the root
// label inside the span, with no compression pointer. Meant for a name that
// wire_name has just accepted; it says nothing about names it rejected.
inline bool wire_plain_name(const wire* w, size_t at) {
  while (at < w->size) {
    const uint8_t len = w->data[at];
    if (len == 0) return true;
    if (len & NS_CMPRSFLGS) return false;
    at += 1 + static_cast<size_t>(len);
  }
  return false;
}

// Steps over the name at the position with exactly wire_name's outcome --
// the same names accepted and rejected, the same encoded length, and on
// rejection -1 with errno EMSGSIZE and a failed reader -- but makes no text:
// for names nobody will read. The resolver's ns_name_unpack is the half of
// dn_expand that decides.
//
// `plain_at` is the offset of a name that wire_name accepted in this span
// and that wire_plain_name calls plain, or WIRE_NO_NAME. A name that is
// nothing but a pointer to it (an answer's owner pointing at the question,
// C0 0C) is accepted without a second walk: dn_expand would walk the same
// labels with the same bounds, and its loop check sees only the one
// pointer. A pointer to a name that holds pointers itself is walked, since
// the extra pointer can tip that check.
inline int wire_skip_name(wire* w, size_t plain_at) {
  if (w->failed) return -1;
  const uint8_t* p = w->data + w->pos;
  const size_t left = w->size - w->pos;
  if (plain_at < 0x4000 && left >= 2 && p[0] == (NS_CMPRSFLGS | (plain_at >> 8)) &&
      p[1] == (plain_at & 0xff)) {
    w->pos += 2;
    return 2;
  }
  unsigned char labels[NS_MAXCDNAME];
  const int n = ns_name_unpack(w->data, w->data + w->size, p, labels, sizeof labels);
  if (n < 0 || static_cast<size_t>(n) > left) {
    w->failed = true;
    return -1;
  }
  w->pos += static_cast<size_t>(n);
  return n;
}
