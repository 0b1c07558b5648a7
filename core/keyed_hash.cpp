// SipHash under a per-process random key: SipHash-2-4 (libsodium) folded to
// GLib's 32 bits for the GLib tables, SipHash-1-3 for the cache's own.
#include "core/keyed_hash.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace {

unsigned char hash_key[crypto_shorthash_KEYBYTES];
bool hash_key_ready = false;

inline guint fold(const unsigned char out[crypto_shorthash_BYTES]) {
  uint64_t h;
  memcpy(&h, out, sizeof h);
  return static_cast<guint>(h ^ (h >> 32));
}

inline guint hash_bytes(const void* p, size_t n) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(p), n, hash_key);
  return fold(out);
}

uint64_t le64(const unsigned char* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

}  // namespace

keyed_hash_words keyed_hash_key{};

namespace keyed_hash_detail {

template <int C, int D>
uint64_t siphash(const keyed_hash_words& k, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  sip_state s = sip_start(k);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) sip_block<C>(&s, le64(b + i));
  uint64_t last = uint64_t{n & 0xff} << 56;
  for (size_t j = 0; i + j < n; ++j) last |= uint64_t{b[i + j]} << (8 * j);
  sip_block<C>(&s, last);
  return sip_finish<D>(&s);
}

template uint64_t siphash<1, 3>(const keyed_hash_words&, const void*, size_t);
template uint64_t siphash<2, 4>(const keyed_hash_words&, const void*, size_t);

}  // namespace keyed_hash_detail

uint64_t keyed_hash64(const void* p, size_t n) {
  return keyed_hash_detail::siphash<1, 3>(keyed_hash_key, p, n);
}

bool keyed_hash_init() {
  if (hash_key_ready) return true;
  // sodium_init picks the random source (getrandom, else /dev/urandom) and
  // may be called again harmlessly; it returns 1 when already done.
  if (sodium_init() < 0) return false;
  crypto_shorthash_keygen(hash_key);
  keyed_hash_key = {le64(hash_key), le64(hash_key + 8)};
  hash_key_ready = true;
  return true;
}

guint keyed_str_hash(gconstpointer text) {
  const auto* s = static_cast<const char*>(text);
  return hash_bytes(s, strlen(s));
}

guint keyed_addr_hash(gconstpointer addr) { return hash_bytes(addr, sizeof(uint32_t)); }

guint keyed_addr6_hash(gconstpointer addr) { return hash_bytes(addr, 16); }

gboolean keyed_addr6_equal(gconstpointer a, gconstpointer b) { return memcmp(a, b, 16) == 0; }

guint keyed_direct_hash(gconstpointer value) {
  const uint32_t v = GPOINTER_TO_UINT(value);
  return hash_bytes(&v, sizeof v);
}
