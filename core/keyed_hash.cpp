// SipHash-2-4 under a per-process random key, folded to GLib's 32 bits.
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

}  // namespace

uint64_t keyed_hash64(const void* p, size_t n) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(p), n, hash_key);
  uint64_t h;
  memcpy(&h, out, sizeof h);
  return h;
}

bool keyed_hash_init() {
  if (hash_key_ready) return true;
  // sodium_init picks the random source (getrandom, else /dev/urandom) and
  // may be called again harmlessly; it returns 1 when already done.
  if (sodium_init() < 0) return false;
  crypto_shorthash_keygen(hash_key);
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
