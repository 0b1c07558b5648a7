// The cache's containers, laid out for the two questions it answers ("which
// name holds this address now", "did this client ask for that name") with
// as few bytes and pointer hops per entry as those questions allow:
//
// - `key_set<K>`: a domain's own addresses or clients: a few inline in the
//   record, then a small array, then an open-addressing table of keys
//   (linear probing, at most 3/4 full) that grows by doubling.
// - `addr_index<K>`: the global address index, one flat open-addressing
//   table of (address, owner) slots, packed: 12 bytes for an IPv4 address.
//
// Both are templates over the key, a trivially copyable value compared by
// its bytes, so that a 16-byte address can share the code with the 4-byte
// IPv4 one. Keys come from the network, so every position is derived from
// the keyed hash (core/keyed_hash.h); the caller hashes a key once and hands
// the hash to every table it consults. The two containers take different
// halves of the 64-bit hash, so that the order of one never clusters the
// other. Deletion shifts the following entries back (no tombstones), which
// rehashes each entry it moves.
//
// Growth is allocated with g_try_ calls: a table that cannot grow reports
// it and the caller leaves the entry out, as with any record traffic makes.
// Main thread only.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/keyed_hash.h"

// The cache's small blocks (the sets' arrays and tables, the records):
// carved from larger blocks by size class, without a header each; sizes
// are multiples of 8, and a block goes back with the size it was taken
// with. Null when memory runs out. (cache/dnsdata.cpp)
void* cache_block_take(size_t size);
void cache_block_give(void* p, size_t size);

// A key's keyed hash, all 64 bits.
template <class K>
inline uint64_t cache_key_hash(const K& k) {
  static_assert(std::is_trivially_copyable_v<K>);
  if constexpr (sizeof(K) == sizeof(uint32_t)) {
    uint32_t v;
    memcpy(&v, &k, sizeof v);
    return keyed_hash64_u32(v);
  } else {
    return keyed_hash64(&k, sizeof k);
  }
}

template <class K>
inline bool cache_key_equal(const K& a, const K& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

template <class K>
inline bool cache_key_zero(const K& k) {
  const K zero{};
  return cache_key_equal(k, zero);
}

// A small set of keys: a domain's addresses (`ans_table`) or its clients
// (`query_table`). Three forms, by size: up to N keys inline in the record;
// up to ARRAY_MAX keys in an array of its own, grown four keys at a time
// and scanned (16 keys are one cache line); more in an open-addressing
// table of keys at most 3/4 full, where an all-zero slot is empty and the
// all-zero key itself is held by a flag beside the table.
template <class K, uint32_t N = 2>
struct key_set {
  static constexpr uint32_t ARRAY_MAX = 16;
  union {
    K local[N];  // inline form: the first `count` keys
    K* slots;    // array form: 4 * room4 keys; table form: 1 << shift slots
  };
  uint32_t count = 0;
  uint8_t shift = 0;      // table form when not 0
  uint8_t room4 = 0;      // array form when not 0 (and shift 0)
  bool has_zero = false;  // table form: the all-zero key is in the set

  key_set() : local{} {}
};

namespace key_set_detail {

// The set's half of the hash: the global index takes the low bits.
inline size_t set_pos(uint64_t h, uint8_t shift) {
  return static_cast<size_t>(h >> 32) & ((size_t{1} << shift) - 1);
}

template <class K>
bool table_find(const K* slots, uint8_t shift, const K& k, uint64_t h, size_t* at) {
  const size_t mask = (size_t{1} << shift) - 1;
  for (size_t i = set_pos(h, shift);; i = (i + 1) & mask) {
    if (cache_key_zero(slots[i])) {
      *at = i;
      return false;
    }
    if (cache_key_equal(slots[i], k)) {
      *at = i;
      return true;
    }
  }
}

template <class K>
void table_put(K* slots, uint8_t shift, const K& k) {
  size_t at;
  (void)table_find(slots, shift, k, cache_key_hash(k), &at);
  slots[at] = k;
}

// The keys of the inline or array form.
template <class K, uint32_t N>
K* listed(key_set<K, N>* s) {
  return s->room4 ? s->slots : s->local;
}
template <class K, uint32_t N>
const K* listed(const key_set<K, N>& s) {
  return s.room4 ? s.slots : s.local;
}

}  // namespace key_set_detail

template <class K, uint32_t N>
bool key_set_contains(const key_set<K, N>& s, const K& k, uint64_t h) {
  if (s.shift == 0) {
    const K* v = key_set_detail::listed(s);
    for (uint32_t i = 0; i < s.count; ++i)
      if (cache_key_equal(v[i], k)) return true;
    return false;
  }
  if (cache_key_zero(k)) return s.has_zero;
  size_t at;
  return key_set_detail::table_find(s.slots, s.shift, k, h, &at);
}

// Into table form (or a larger table) of 1 << shift slots; false when the
// memory is not there, the set unchanged.
template <class K, uint32_t N>
bool key_set_regrow(key_set<K, N>* s, uint8_t shift) {
  K* slots = static_cast<K*>(cache_block_take(sizeof(K) << shift));
  if (!slots) return false;
  memset(static_cast<void*>(slots), 0, sizeof(K) << shift);
  bool has_zero = false;
  auto put = [&](const K& k) {
    if (cache_key_zero(k))
      has_zero = true;
    else
      key_set_detail::table_put(slots, shift, k);
  };
  if (s->shift == 0) {
    const K* v = key_set_detail::listed(*s);
    for (uint32_t i = 0; i < s->count; ++i) put(v[i]);
    if (s->room4) cache_block_give(s->slots, sizeof(K) * 4 * s->room4);
  } else {
    for (size_t i = 0; i < (size_t{1} << s->shift); ++i)
      if (!cache_key_zero(s->slots[i])) put(s->slots[i]);
    if (s->has_zero) has_zero = true;
    cache_block_give(s->slots, sizeof(K) << s->shift);
  }
  s->slots = slots;
  s->shift = shift;
  s->room4 = 0;
  s->has_zero = has_zero;
  return true;
}

// Room for four more keys in the array form (from the inline one, too).
template <class K, uint32_t N>
bool key_set_widen(key_set<K, N>* s) {
  const uint32_t room4 = s->room4 ? s->room4 + 1u : (N + 4) / 4;
  K* v = static_cast<K*>(cache_block_take(sizeof(K) * 4 * room4));
  if (!v) return false;
  memcpy(static_cast<void*>(v), key_set_detail::listed(*s), sizeof(K) * s->count);
  if (s->room4) cache_block_give(s->slots, sizeof(K) * 4 * s->room4);
  s->slots = v;
  s->room4 = static_cast<uint8_t>(room4);
  return true;
}

// 1: added, 0: there already, -1: no memory to grow (the set unchanged).
template <class K, uint32_t N>
int key_set_add(key_set<K, N>* s, const K& k, uint64_t h) {
  if (key_set_contains(*s, k, h)) return 0;
  if (s->shift == 0) {
    const uint32_t room = s->room4 ? 4u * s->room4 : N;
    if (s->count == room) {
      if (room >= key_set<K, N>::ARRAY_MAX) {
        // The first table takes the listed keys and this one at most 3/4 full.
        uint8_t shift = 2;
        while ((uint64_t{room} + 1) * 4 > (uint64_t{3} << shift)) ++shift;
        if (!key_set_regrow(s, shift)) return -1;
      } else if (!key_set_widen(s)) {
        return -1;
      }
    }
    if (s->shift == 0) {
      key_set_detail::listed(s)[s->count++] = k;
      return 1;
    }
  } else if ((s->count + 1) * 4 > (uint64_t{3} << s->shift)) {
    if (!key_set_regrow(s, static_cast<uint8_t>(s->shift + 1))) return -1;
  }
  if (cache_key_zero(k)) {
    s->has_zero = true;
  } else {
    size_t at;
    (void)key_set_detail::table_find(s->slots, s->shift, k, h, &at);
    s->slots[at] = k;
  }
  ++s->count;
  return 1;
}

template <class K, uint32_t N>
bool key_set_remove(key_set<K, N>* s, const K& k, uint64_t h) {
  if (s->shift == 0) {
    K* v = key_set_detail::listed(s);
    for (uint32_t i = 0; i < s->count; ++i) {
      if (!cache_key_equal(v[i], k)) continue;
      // Kept in the order they came.
      for (uint32_t j = i + 1; j < s->count; ++j) v[j - 1] = v[j];
      --s->count;
      return true;
    }
    return false;
  }
  if (cache_key_zero(k)) {
    if (!s->has_zero) return false;
    s->has_zero = false;
    --s->count;
    return true;
  }
  size_t hole;
  if (!key_set_detail::table_find(s->slots, s->shift, k, h, &hole)) return false;
  // Backward shift: every later key of the cluster that may stand in the
  // hole moves into it.
  const size_t mask = (size_t{1} << s->shift) - 1;
  for (size_t i = (hole + 1) & mask; !cache_key_zero(s->slots[i]); i = (i + 1) & mask) {
    const size_t home = key_set_detail::set_pos(cache_key_hash(s->slots[i]), s->shift);
    // The key may move when its home does not lie cyclically in (hole, i].
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      s->slots[hole] = s->slots[i];
      hole = i;
    }
  }
  s->slots[hole] = K{};
  --s->count;
  return true;
}

// Visits every key (listed order, or the all-zero key then table order).
// The set must not change during the walk.
template <class K, uint32_t N, class F>
void key_set_each(const key_set<K, N>& s, F&& f) {
  if (s.shift == 0) {
    const K* v = key_set_detail::listed(s);
    for (uint32_t i = 0; i < s.count; ++i) f(v[i]);
    return;
  }
  if (s.has_zero) f(K{});
  for (size_t i = 0; i < (size_t{1} << s.shift); ++i)
    if (!cache_key_zero(s.slots[i])) f(s.slots[i]);
}

template <class K, uint32_t N>
void key_set_clear(key_set<K, N>* s) {
  if (s->shift) cache_block_give(s->slots, sizeof(K) << s->shift);
  if (s->room4) cache_block_give(s->slots, sizeof(K) * 4 * s->room4);
  s->shift = 0;
  s->room4 = 0;
  s->count = 0;
  s->has_zero = false;
  for (K& k : s->local) k = K{};
}

// Bytes the set holds outside its record.
template <class K, uint32_t N>
size_t key_set_heap_bytes(const key_set<K, N>& s) {
  return s.shift ? sizeof(K) << s.shift : s.room4 ? sizeof(K) * 4 * s.room4 : 0;
}

// The global address index: address -> the record that holds it (the
// domain). The owner pointer is kept as bytes so that the slot packs to the
// key's alignment (12 bytes for IPv4); no owner marks an empty slot.
template <class K>
struct addr_slot {
  K addr;
  unsigned char owner_bytes[sizeof(void*)];
};

template <class K>
inline void* addr_slot_owner(const addr_slot<K>& s) {
  void* p;
  memcpy(&p, s.owner_bytes, sizeof p);
  return p;
}

template <class K>
inline void addr_slot_set_owner(addr_slot<K>* s, void* p) {
  memcpy(s->owner_bytes, &p, sizeof p);
}

template <class K>
inline bool addr_slot_used(const addr_slot<K>& s) {
  return addr_slot_owner(s) != nullptr;
}

template <class K>
struct addr_index {
  addr_slot<K>* slots = nullptr;
  size_t mask = 0;  // capacity - 1; capacity a power of two, 0 before the first entry
  size_t count = 0;
};

namespace addr_index_detail {

inline size_t home(uint64_t h, size_t mask) { return static_cast<size_t>(h) & mask; }

template <class K>
bool regrow(addr_index<K>* t, size_t capacity) {
  auto* slots = static_cast<addr_slot<K>*>(g_try_malloc0(sizeof(addr_slot<K>) * capacity));
  if (!slots) return false;
  const size_t mask = capacity - 1;
  if (t->slots) {
    for (size_t i = 0; i <= t->mask; ++i) {
      if (!addr_slot_used(t->slots[i])) continue;
      size_t j = home(cache_key_hash(t->slots[i].addr), mask);
      while (addr_slot_used(slots[j])) j = (j + 1) & mask;
      slots[j] = t->slots[i];
    }
    g_free(t->slots);
  }
  t->slots = slots;
  t->mask = mask;
  return true;
}

}  // namespace addr_index_detail

// The slot of `addr`, or null.
template <class K>
addr_slot<K>* addr_index_find(const addr_index<K>& t, const K& addr, uint64_t h) {
  if (!t.slots) return nullptr;
  for (size_t i = addr_index_detail::home(h, t.mask);; i = (i + 1) & t.mask) {
    addr_slot<K>* s = &t.slots[i];
    if (!addr_slot_used(*s)) return nullptr;
    if (cache_key_equal(s->addr, addr)) return s;
  }
}

// Enters an address that is not in the index; false when the index cannot
// grow (nothing changed). Slots found earlier may have moved.
template <class K>
bool addr_index_insert(addr_index<K>* t, const K& addr, uint64_t h, void* owner) {
  const size_t capacity = t->slots ? t->mask + 1 : 0;
  if ((t->count + 1) * 4 > capacity * 3 &&
      !addr_index_detail::regrow(t, capacity ? capacity * 2 : 64))
    return false;
  size_t i = addr_index_detail::home(h, t->mask);
  while (addr_slot_used(t->slots[i])) i = (i + 1) & t->mask;
  t->slots[i].addr = addr;
  addr_slot_set_owner(&t->slots[i], owner);
  ++t->count;
  return true;
}

// Takes the slot out (backward shift). Slots found earlier may have moved.
template <class K>
void addr_index_erase(addr_index<K>* t, addr_slot<K>* slot) {
  size_t hole = static_cast<size_t>(slot - t->slots);
  for (size_t i = (hole + 1) & t->mask; addr_slot_used(t->slots[i]); i = (i + 1) & t->mask) {
    const size_t home = addr_index_detail::home(cache_key_hash(t->slots[i].addr), t->mask);
    if (((i - home) & t->mask) >= ((i - hole) & t->mask)) {
      t->slots[hole] = t->slots[i];
      hole = i;
    }
  }
  t->slots[hole] = addr_slot<K>{};
  --t->count;
}

// A cache that emptied after a burst gives most of its index back: called
// when no expiry is under way, it halves the index while that stays at
// most 1/4 full. False when the smaller index could not be allocated.
template <class K>
bool addr_index_shrink(addr_index<K>* t) {
  if (!t->slots) return true;
  size_t capacity = t->mask + 1;
  if (capacity <= 1024 || t->count * 8 >= capacity) return true;
  while (capacity > 1024 && t->count * 4 < capacity / 2) capacity /= 2;
  return addr_index_detail::regrow(t, capacity);
}

template <class K, class F>
void addr_index_each(const addr_index<K>& t, F&& f) {
  if (!t.slots) return;
  for (size_t i = 0; i <= t.mask; ++i)
    if (addr_slot_used(t.slots[i])) f(t.slots[i]);
}

template <class K>
void addr_index_clear(addr_index<K>* t) {
  g_free(t->slots);
  *t = addr_index<K>{};
}

template <class K>
size_t addr_index_heap_bytes(const addr_index<K>& t) {
  return t.slots ? sizeof(addr_slot<K>) * (t.mask + 1) : 0;
}
