// Keyed hashes for the hash tables whose keys come from the network: the
// cache's names (domain_table), answer addresses (ans_table and each
// domain's own ans_table) and client addresses (each domain's query_table),
// all through keyed_hash64, and the command texts that carry answer
// addresses (child_table, a GLib table).
//
// GLib's g_str_hash is djb2, public and unkeyed, and g_int_hash and
// g_direct_hash are the key itself: anyone who can make a client resolve
// names (a web page will do) or who runs an authoritative server can send
// keys that all land in one bucket, and each of them then costs a walk over
// all the others, on the main loop. These are SipHash-2-4 (libsodium's
// crypto_shorthash) under a 16-byte key drawn from the kernel's random
// source once at start, so the buckets keys fall into cannot be predicted
// from outside. Only the main thread uses the tables; the key is written
// once, before any of them exists.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

// Initialises libsodium and draws the key; later calls do nothing. Returns
// false when libsodium could not be initialised: the key then stays all
// zero, the tables still work but their buckets are predictable.
bool keyed_hash_init();

// The whole 64-bit keyed hash of n bytes: the cache's own tables hash each
// key once with it and take their positions from its halves. It is
// SipHash-1-3 (one compression round, three finalisation rounds) under the
// same key: every answer hashes an address and a client, and the cheaper
// variant keeps the keyed mixing that crafted keys cannot predict.
uint64_t keyed_hash64(const void* p, size_t n);

// The key as SipHash's two little-endian words (set by keyed_hash_init).
struct keyed_hash_words {
  uint64_t k0;
  uint64_t k1;
};
extern keyed_hash_words keyed_hash_key;

namespace keyed_hash_detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;
};

inline void sip_round(sip_state* s) {
  s->v0 += s->v1;
  s->v1 = rotl(s->v1, 13);
  s->v1 ^= s->v0;
  s->v0 = rotl(s->v0, 32);
  s->v2 += s->v3;
  s->v3 = rotl(s->v3, 16);
  s->v3 ^= s->v2;
  s->v0 += s->v3;
  s->v3 = rotl(s->v3, 21);
  s->v3 ^= s->v0;
  s->v2 += s->v1;
  s->v1 = rotl(s->v1, 17);
  s->v1 ^= s->v2;
  s->v2 = rotl(s->v2, 32);
}

inline sip_state sip_start(const keyed_hash_words& k) {
  return {k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull,
          k.k0 ^ 0x6c7967656e657261ull, k.k1 ^ 0x7465646279746573ull};
}

template <int C>
inline void sip_block(sip_state* s, uint64_t m) {
  s->v3 ^= m;
  for (int i = 0; i < C; ++i) sip_round(s);
  s->v0 ^= m;
}

template <int D>
inline uint64_t sip_finish(sip_state* s) {
  s->v2 ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(s);
  return s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
}

// SipHash-C-D of n bytes under k (C 1, D 3 for keyed_hash64).
template <int C, int D>
uint64_t siphash(const keyed_hash_words& k, const void* p, size_t n);

}  // namespace keyed_hash_detail

// keyed_hash64 of 4 bytes (an IPv4 address as it lies in memory), inline:
// the parse path hashes one per answer record.
inline uint64_t keyed_hash64_u32(uint32_t v) {
  using namespace keyed_hash_detail;
  sip_state s = sip_start(keyed_hash_key);
  // Little-endian byte order of the 4 bytes, with the length in the top byte.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
  const uint64_t m = uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 |
                     uint64_t{b[3]} << 24 | uint64_t{4} << 56;
  sip_block<1>(&s, m);
  return sip_finish<3>(&s);
}

// GHashFunc for NUL-terminated texts.
guint keyed_str_hash(gconstpointer text);
// GHashFunc for keys that point at 4 bytes (an IPv4 address, or a record
// whose first field is one), for use with g_int_equal.
guint keyed_addr_hash(gconstpointer addr);
// GHashFunc for keys that point at 16 bytes (an IPv6 address, or a record
// whose first field is one), for use with keyed_addr6_equal.
guint keyed_addr6_hash(gconstpointer addr);
gboolean keyed_addr6_equal(gconstpointer a, gconstpointer b);
// GHashFunc for 32-bit values held in the key pointer itself
// (GUINT_TO_POINTER), for use with a null equality function.
guint keyed_direct_hash(gconstpointer value);
