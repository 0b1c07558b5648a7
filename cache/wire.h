// Bounds-checked reading of captured bytes. A `wire` is a read-only span
// (start and size), a position inside it and a sticky error flag. Every read
// is checked against the bytes that remain; a read that does not fit sets the
// flag and yields zeroes, and once the flag is set every later read fails the
// same way without moving the position. A parser can therefore read all the
// fixed fields of a record and test the flag once.
//
// Domain names are expanded exactly as the resolver's dn_expand expands
// them -- the same names accepted and rejected, the same text with the same
// escapes -- with the span's start as the message start (the origin of
// compression pointers) and the span's end as the end of the message, so a
// name can neither point nor read outside the span. A parser that reads a
// DNS message inside a larger frame takes a sub-span that starts at the DNS
// header (wire_tail). A name whose text is not wanted is only stepped over
// (wire_skip_name). The walk is our own and takes one pass, where dn_expand
// copies the labels aside and converts them in a second one, and the
// parsers meet a name in every record of every packet; the tests and the
// fuzz target hold it to dn_expand.
//
// Header only: the parsers call these on every record of every packet.
#pragma once

#include <arpa/nameser.h>

#include <array>
#include <cerrno>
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
// name with its terminator (the longest text a 255-octet name can give,
// every byte as \DDD, is 1004 bytes with its terminator).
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

namespace wire_detail {

// How dn_expand shows a byte of a label: as it is, behind a backslash (the
// characters that mean something in a zone file), or as \DDD (a byte that
// is not printable ASCII, space included). The values are bits, so that the
// bytes of a label can be tested together.
enum : uint8_t { SHOW_PLAIN = 0, SHOW_ESCAPED = 1, SHOW_DECIMAL = 2 };

constexpr std::array<uint8_t, 256> make_show_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c <= 0x20 || c >= 0x7f)
      t[c] = SHOW_DECIMAL;
    else if (c == '.' || c == '\\' || c == '"' || c == ';' || c == '(' || c == ')' || c == '@' ||
             c == '$')
      t[c] = SHOW_ESCAPED;
    else
      t[c] = SHOW_PLAIN;
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> show = make_show_table();

// Longest name in wire form, root label included.
constexpr size_t MAX_NAME_OCTETS = NS_MAXCDNAME;

// The walk behind wire_name and wire_skip_name, with the resolver's rules:
// a label must leave room for the byte behind it inside the message; the
// labels with the root label may not exceed 255 octets; a pointer's target
// must lie inside the message; the label types 01 and 10 are rejected; and
// once the labels and pointers followed add up to the message's size, the
// name is taken to loop. Each step adds at least 2 to that sum, so the walk
// ends within size / 2 steps whatever the bytes.
//
// Returns the encoded length at `start` (up to and including the first
// pointer), or -1. With Text, text receives the name's text and its
// terminator (at most WIRE_NAME_BUFSIZE bytes; "" for the root), and
// *text_size their count -- text also partly on failure, so callers pass
// scratch space.
template <bool Text>
inline int walk_name(const uint8_t* msg, size_t size, size_t start, char* text,
                     size_t* text_size) {
  if (start >= size) return -1;
  size_t at = start;
  size_t octets = 0;   // the labels so far in wire form
  size_t checked = 0;  // label and pointer bytes followed, for the loop check
  size_t len = 0;      // encoded length, once the first pointer is met
  char* t = text;
  for (;;) {
    const size_t n = msg[at++];
    if (n == 0) break;
    if ((n & NS_CMPRSFLGS) == 0) {
      if (octets + n + 2 > MAX_NAME_OCTETS || n >= size - at) return -1;
      checked += n + 1;
      octets += n + 1;
      if constexpr (Text) {
        if (t != text) *t++ = '.';
        const uint8_t* const label = msg + at;
        // Most labels need no escape: test them whole, then copy them whole.
        uint8_t shown = SHOW_PLAIN;
        for (size_t i = 0; i < n; ++i) shown |= show[label[i]];
        if (shown == SHOW_PLAIN) {
          memcpy(t, label, n);
          t += n;
        } else {
          for (size_t i = 0; i < n; ++i) {
            const uint8_t c = label[i];
            switch (show[c]) {
              case SHOW_PLAIN:
                *t++ = static_cast<char>(c);
                break;
              case SHOW_ESCAPED:
                *t++ = '\\';
                *t++ = static_cast<char>(c);
                break;
              default:
                *t++ = '\\';
                *t++ = static_cast<char>('0' + c / 100);
                *t++ = static_cast<char>('0' + c / 10 % 10);
                *t++ = static_cast<char>('0' + c % 10);
                break;
            }
          }
        }
      }
      at += n;
    } else if ((n & NS_CMPRSFLGS) == NS_CMPRSFLGS) {
      if (at >= size) return -1;
      if (len == 0) len = at + 1 - start;
      const size_t target = ((n & 0x3f) << 8) | msg[at];
      if (target >= size) return -1;
      at = target;
      checked += 2;
      if (checked >= size) return -1;
    } else {
      return -1;
    }
  }
  if constexpr (Text) {
    *t++ = '\0';
    *text_size = static_cast<size_t>(t - text);
  }
  if (len == 0) len = at - start;
  return static_cast<int>(len);
}

}  // namespace wire_detail

// Expands the (possibly compressed) name at the position into out and moves
// past its encoded form. Returns what dn_expand returns: the encoded length,
// or -1 with errno EMSGSIZE when the name is malformed, loops, points
// outside the span or is longer than 255 octets; then the reader fails. The
// text is dn_expand's: "" for the root name, \. \\ \" \; \( \) \@ \$ for
// those bytes, \DDD for bytes up to 0x20 and from 0x7f on; the backtick
// stays as it is. outsize must be at least WIRE_NAME_BUFSIZE; a failure
// leaves out untouched. An already failed reader returns -1 and leaves
// errno alone.
inline int wire_name(wire* w, char* out, size_t outsize) {
  if (w->failed) return -1;
  char text[WIRE_NAME_BUFSIZE];
  size_t text_size = 0;
  const int n = wire_detail::walk_name<true>(w->data, w->size, w->pos, text, &text_size);
  if (n < 0 || text_size > outsize) {
    w->failed = true;
    errno = EMSGSIZE;
    return -1;
  }
  memcpy(out, text, text_size);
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
// for names nobody will read.
//
// `plain_at` is the offset of a name that wire_name accepted in this span
// and that wire_plain_name calls plain, or WIRE_NO_NAME. A name that is
// nothing but a pointer to it (an answer's owner pointing at the question,
// C0 0C) is accepted without a second walk: the walk through the pointer
// meets the same labels with the same bounds, and its loop check sees only
// the one pointer. A pointer to a name that holds pointers itself is
// walked, since the extra pointer can tip that check.
inline int wire_skip_name(wire* w, size_t plain_at) {
  if (w->failed) return -1;
  const uint8_t* p = w->data + w->pos;
  if (plain_at < 0x4000 && w->size - w->pos >= 2 && p[0] == (NS_CMPRSFLGS | (plain_at >> 8)) &&
      p[1] == (plain_at & 0xff)) {
    w->pos += 2;
    return 2;
  }
  const int n = wire_detail::walk_name<false>(w->data, w->size, w->pos, nullptr, nullptr);
  if (n < 0) {
    w->failed = true;
    errno = EMSGSIZE;
    return -1;
  }
  w->pos += static_cast<size_t>(n);
  return n;
}
