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

// The whole 64-bit SipHash of n bytes: the cache's own tables hash each key
// once with it and take their positions from its halves.
uint64_t keyed_hash64(const void* p, size_t n);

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
