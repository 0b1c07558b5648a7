// The domain and answer cache: the flat indexes of names and addresses,
// the domains with their own sets, the one expiry heap and its loop timer,
// and the lookup by (client, answer address).
#define LOG_MODULE "dnsdata"

#include "cache/dnsdata.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "cache/addr6.h"
#include "core/alloc.h"
#include "core/container_of.h"
#include "core/context.h"
#include "core/ipbuf.h"
#include "core/keyed_hash.h"
#include "core/log.h"

// The global tables, in the context record as `ans_table` and
// `domain_table`; only this file sees their layout.
struct ans_index {
  addr_index<addr4> index;
};

struct name_index {
  // Each slot holds a domain's address with the top 16 bits of its name's
  // hash above it (user-space addresses leave them clear), so that a probe
  // passes other names without reading their records; 0: empty.
  uintptr_t* slots;  // null: no slots yet
  size_t mask;     // capacity - 1
  size_t count;
  // The expiry heap: every domain once, keyed by its earlier running
  // deadline (read from the record), earliest first.
  domain** heap;
  uint32_t heap_len;
  uint32_t heap_room;
  ev_timer expiry;  // the one loop timer: fires at the heap's top
  double armed_at;  // the deadline the timer is set for; 0: not armed
  size_t record_bytes;  // bytes of the domain records with their names
  // The records with their names and the sets' arrays and tables, carved
  // out of blocks by size class
  // (8-byte steps): no allocator header per record, no rounding to 16,
  // and records made together lie together. A freed record goes on its
  // class's list for the next one of its size; blocks are given back when
  // the cache is torn down. Records too large for a class (names longer
  // than any answer carries) are allocated one by one.
  static constexpr size_t CLASS_STEP = 8;
  static constexpr size_t CLASSES = 64;  // records up to 512 bytes
  static constexpr size_t BLOCK = 16 * 1024;  // small: each class holds one partly used
  void* free_list[CLASSES];
  char* carve_at[CLASSES];   // the unused rest of the class's newest block
  size_t carve_left[CLASSES];
  void* blocks;              // every block, linked through its first bytes
  size_t block_bytes;
};

double domain_countdown_seconds = DOMAIN_COUNTDOWN;

namespace {

ans_index* addrs() { return namelens.ans_table; }
name_index* names() { return namelens.domain_table; }

domain* owner_of(const addr_slot<addr4>& s) { return static_cast<domain*>(addr_slot_owner(s)); }

// --- the name index -----------------------------------------------------

uint64_t name_hash(const char* name) { return keyed_hash64(name, strlen(name)); }

size_t name_home(uint64_t h, size_t mask) { return static_cast<size_t>(h) & mask; }

constexpr unsigned SLOT_TAG_SHIFT = 48;
constexpr uintptr_t SLOT_POINTER = (uintptr_t{1} << SLOT_TAG_SHIFT) - 1;
// The record keeps the hash's low bits: homes in tables up to this size.
constexpr size_t NAME_BITS_SLOTS = size_t{1} << 24;

uintptr_t slot_tag(uint64_t h) { return static_cast<uintptr_t>(h >> SLOT_TAG_SHIFT) << SLOT_TAG_SHIFT; }
domain* slot_domain(uintptr_t v) { return reinterpret_cast<domain*>(v & SLOT_POINTER); }

void name_bits_set(domain* d, uint64_t h) {
  d->name_bits[0] = static_cast<uint8_t>(h);
  d->name_bits[1] = static_cast<uint8_t>(h >> 8);
  d->name_bits[2] = static_cast<uint8_t>(h >> 16);
}

// The home slot of a cached domain in a table of mask + 1 slots.
size_t domain_home(const domain* d, size_t mask) {
  if (mask >= NAME_BITS_SLOTS) return name_home(name_hash(d->name), mask);
  const size_t low = size_t{d->name_bits[0]} | size_t{d->name_bits[1]} << 8 |
                     size_t{d->name_bits[2]} << 16;
  return low & mask;
}

bool names_regrow(name_index* t, size_t capacity) {
  auto* slots = static_cast<uintptr_t*>(g_try_malloc0(sizeof(uintptr_t) * capacity));
  if (!slots) return false;
  const size_t mask = capacity - 1;
  if (t->slots) {
    for (size_t i = 0; i <= t->mask; ++i) {
      if (!t->slots[i]) continue;
      size_t j = domain_home(slot_domain(t->slots[i]), mask);
      while (slots[j]) j = (j + 1) & mask;
      slots[j] = t->slots[i];
    }
    g_free(t->slots);
  }
  t->slots = slots;
  t->mask = mask;
  return true;
}

uintptr_t* names_find(const name_index* t, const char* name, uint64_t h) {
  if (!t->slots) return nullptr;
  const uintptr_t tag = slot_tag(h);
  for (size_t i = name_home(h, t->mask);; i = (i + 1) & t->mask) {
    uintptr_t* s = &t->slots[i];
    if (!*s) return nullptr;
    if ((*s & ~SLOT_POINTER) == tag && strcmp(slot_domain(*s)->name, name) == 0) return s;
  }
}

bool names_insert(name_index* t, domain* d, uint64_t h) {
  const auto p = reinterpret_cast<uintptr_t>(d);
  if (p & ~SLOT_POINTER) return false;  // no room for the tag: not cached, as without memory
  const size_t capacity = t->slots ? t->mask + 1 : 0;
  if ((t->count + 1) * 4 > capacity * 3 && !names_regrow(t, capacity ? capacity * 2 : 64))
    return false;
  name_bits_set(d, h);
  size_t i = name_home(h, t->mask);
  while (t->slots[i]) i = (i + 1) & t->mask;
  t->slots[i] = p | slot_tag(h);
  ++t->count;
  return true;
}

void names_erase(name_index* t, domain* d) {
  if (!t->slots) return;
  // The domain's own slot, found by its address from its home.
  size_t hole = domain_home(d, t->mask);
  for (;; hole = (hole + 1) & t->mask) {
    if (!t->slots[hole]) return;
    if (slot_domain(t->slots[hole]) == d) break;
  }
  for (size_t i = (hole + 1) & t->mask; t->slots[i]; i = (i + 1) & t->mask) {
    const size_t home = domain_home(slot_domain(t->slots[i]), t->mask);
    if (((i - home) & t->mask) >= ((i - hole) & t->mask)) {
      t->slots[hole] = t->slots[i];
      hole = i;
    }
  }
  t->slots[hole] = 0;
  --t->count;
}

// The name index's counterpart of addr_index_shrink.
void names_shrink(name_index* t) {
  if (!t->slots) return;
  size_t capacity = t->mask + 1;
  if (capacity <= 1024 || t->count * 8 >= capacity) return;
  while (capacity > 1024 && t->count * 4 < capacity / 2) capacity /= 2;
  (void)names_regrow(t, capacity);
}

// --- the expiry heap ----------------------------------------------------

double domain_deadline(const domain* d) {
  if (d->countdown.at && d->ttl.at) return d->countdown.at < d->ttl.at ? d->countdown.at : d->ttl.at;
  return d->countdown.at ? d->countdown.at : d->ttl.at;
}

void heap_place(name_index* t, uint32_t i, domain* d) {
  t->heap[i] = d;
  d->heap_at = i;
}

void heap_up(name_index* t, uint32_t i) {
  domain* e = t->heap[i];
  const double at = domain_deadline(e);
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (domain_deadline(t->heap[parent]) <= at) break;
    heap_place(t, i, t->heap[parent]);
    i = parent;
  }
  heap_place(t, i, e);
}

void heap_down(name_index* t, uint32_t i) {
  domain* e = t->heap[i];
  const double at = domain_deadline(e);
  for (;;) {
    uint32_t child = 2 * i + 1;
    if (child >= t->heap_len) break;
    double child_at = domain_deadline(t->heap[child]);
    if (child + 1 < t->heap_len) {
      const double right = domain_deadline(t->heap[child + 1]);
      if (right < child_at) {
        ++child;
        child_at = right;
      }
    }
    if (at <= child_at) break;
    heap_place(t, i, t->heap[child]);
    i = child;
  }
  heap_place(t, i, e);
}

bool heap_room_for_one(name_index* t) {
  if (t->heap_len < t->heap_room) return true;
  // Half again each time: the heap is one pointer per name, and a doubling
  // would leave up to half of it unused.
  const uint32_t room = t->heap_room ? t->heap_room + t->heap_room / 2 : 256;
  auto* grown = static_cast<domain**>(g_try_realloc(t->heap, sizeof(domain*) * room));
  if (!grown) return false;
  t->heap = grown;
  t->heap_room = room;
  return true;
}

// The heap position of a domain taken off the heap for its release.
constexpr uint32_t NOT_IN_HEAP = UINT32_MAX;

void heap_remove(name_index* t, domain* d) {
  const uint32_t i = d->heap_at;
  if (i == NOT_IN_HEAP) return;
  domain* last = t->heap[--t->heap_len];
  if (t->heap_len == 0 && loop) {
    // Nothing left to expire: the loop holds no timer for the cache.
    ev_timer_stop(loop, &t->expiry);
    t->armed_at = 0;
  }
  if (i == t->heap_len) return;
  heap_place(t, i, last);
  heap_up(t, i);
  heap_down(t, last->heap_at);
}

void cb_expiry(struct ev_loop* l, ev_timer* w, int revents);

// Sets the loop timer for the heap's top when that comes before what it is
// set for (a later top only lets it fire early, finding nothing due).
void expiry_arm(name_index* t) {
  if (!loop || t->heap_len == 0) return;
  const double top = domain_deadline(t->heap[0]);
  if (t->armed_at != 0 && t->armed_at <= top) return;
  ev_timer_stop(loop, &t->expiry);
  const double after = top - ev_now(loop);
  ev_timer_set(&t->expiry, after > 0 ? after : 0., 0.);
  ev_timer_start(loop, &t->expiry);
  t->armed_at = top;
}

void heap_update(name_index* t, domain* d) {
  const uint32_t i = d->heap_at;
  heap_up(t, i);
  heap_down(t, d->heap_at);
  expiry_arm(t);
}

// --- records ------------------------------------------------------------

size_t record_size(size_t name_len) {
  const size_t step = name_index::CLASS_STEP;
  return (sizeof(domain) + name_len + 1 + step - 1) / step * step;
}

void* record_take(name_index* t, size_t size) {
  const size_t c = size / name_index::CLASS_STEP;
  if (c >= name_index::CLASSES) {
    void* p = g_try_malloc(size);
    if (p) t->record_bytes += size;
    return p;
  }
  if (void* p = t->free_list[c]) {
    memcpy(&t->free_list[c], p, sizeof(void*));
    return p;
  }
  if (t->carve_left[c] < size) {
    // Blocks are aligned for any record; the first bytes link the blocks.
    constexpr size_t head = alignof(std::max_align_t);
    auto* b = static_cast<char*>(g_try_malloc(name_index::BLOCK));
    if (!b) return nullptr;
    memcpy(b, &t->blocks, sizeof(void*));
    t->blocks = b;
    t->block_bytes += name_index::BLOCK;
    t->carve_at[c] = b + head;
    t->carve_left[c] = name_index::BLOCK - head;
  }
  void* p = t->carve_at[c];
  t->carve_at[c] += size;
  t->carve_left[c] -= size;
  return p;
}

void record_give_back(name_index* t, void* p, size_t size) {
  const size_t c = size / name_index::CLASS_STEP;
  if (c >= name_index::CLASSES) {
    t->record_bytes -= size;
    g_free(p);
    return;
  }
  memcpy(p, &t->free_list[c], sizeof(void*));
  t->free_list[c] = p;
}

}  // namespace

void* cache_block_take(size_t size) {
  if (!names()) return g_try_malloc(size);
  return record_take(names(), size);
}

void cache_block_give(void* p, size_t size) {
  if (!names()) {
    g_free(p);
    return;
  }
  record_give_back(names(), p, size);
}

namespace {

domain* domain_alloc(const char* name) {
  const size_t len = strlen(name);
  const size_t size = record_size(len);
  auto* d = static_cast<domain*>(record_take(names(), size));
  if (!d) return nullptr;
  new (d) domain{};
  memcpy(d->name, name, len + 1);
  LOG(LV_DEBUG, "+++%p", static_cast<void*>(d));
  return d;
}

void domain_release(domain* d) {
  if (d->ttl.at) LOG(LV_DEBUG, "TTL ramain %f", domain_ttl_remaining(d));
  if (d->countdown.at) LOG(LV_DEBUG, "countdown ramain %f", domain_countdown_remaining(d));
  LOG(LV_DEBUG, "domain->name = %s", d->name);
  key_set_clear(&d->ans_table);
  key_set_clear(&d->query_table);
  if (d->v6) domain6_free(d);
  const size_t size = record_size(strlen(d->name));
  LOG(LV_DEBUG, "---%p", static_cast<void*>(d));
  record_give_back(names(), d, size);
}

// Takes a domain out of the list of every cached domain, moving any walk
// that stands on it on to the next older one.
void domain_unlink(domain* d) {
  for (domain_walk* w = namelens.domain_walks; w; w = w->next)
    if (w->at == d) w->at = d->older;
  if (d->newer)
    d->newer->older = d->older;
  else
    namelens.newest_domain = d->older;
  if (d->older) d->older->newer = d->newer;
  d->newer = d->older = nullptr;
}

void domain_link(domain* d) {
  d->newer = nullptr;
  d->older = namelens.newest_domain;
  if (d->older) d->older->newer = d;
  namelens.newest_domain = d;
}

// The release line of one address leaving the cache.
void ans_release_line(addr4 a, domain* d) {
  const ans view{a, d};
  ans_print(&view);
}

// Expires what is due, for at most a slice of the loop's time: a burst of
// names all made within one turn falls due within one turn too, and the
// loop's other watchers should not wait for all of it.
constexpr double EXPIRY_SLICE_SECONDS = 0.002;

// Asks for the lines a domain's release will touch (its addresses' and its
// name's index slots), so that the misses of a batch overlap.
void prefetch_release(const domain* d) {
  const ans_index* a = addrs();
  key_set_each(d->ans_table, [&](addr4 k) {
    __builtin_prefetch(&a->index.slots[static_cast<size_t>(addr4_hash(k)) & a->index.mask]);
  });
  const name_index* n = names();
  if (n->slots) __builtin_prefetch(&n->slots[domain_home(d, n->mask)]);
}

size_t expire_due(name_index* t, double now, double until) {
  size_t removed = 0;
  constexpr unsigned BATCH = 32;
  domain* batch[BATCH];
  while (t->heap_len && domain_deadline(t->heap[0]) <= now) {
    // Takes what is due off the heap, a batch at a time.
    unsigned n = 0;
    while (n < BATCH && t->heap_len && domain_deadline(t->heap[0]) <= now) {
      domain* d = t->heap[0];
      if (d->countdown.at && d->countdown.at <= now) {
        // The countdown ran out: the domain goes, whatever its ttl.
        d->countdown.at = 0;
      } else if (d->countdown.at) {
        // The ttl ran out while the countdown runs: the countdown removes it.
        d->ttl.at = 0;
        heap_update(t, d);
        continue;
      } else {
        d->ttl.at = 0;
      }
      heap_remove(t, d);
      d->heap_at = NOT_IN_HEAP;
      batch[n++] = d;
    }
    for (unsigned i = 0; i < n; ++i) prefetch_release(batch[i]);
    for (unsigned i = 0; i < n; ++i) clear_domain(batch[i]);
    removed += n;
    if (until > 0 && ev_time() >= until) break;
  }
  return removed;
}

void cb_expiry(struct ev_loop* l, ev_timer* w, int revents) {
  LOG_TRACE(0, revents);
  name_index* t = CONTAINER_OF(w, name_index, expiry);
  t->armed_at = 0;
  (void)expire_due(t, ev_now(l), ev_time() + EXPIRY_SLICE_SECONDS);
  // The tables shrink once no expiry is due soon: never in the middle of a
  // burst of expiries, whose every name must go on time.
  if (t->heap_len == 0 || domain_deadline(t->heap[0]) > ev_now(l) + 1.0) {
    (void)addr_index_shrink(&addrs()->index);
    names_shrink(t);
  }
  expiry_arm(t);
}

void cb_pass_slice(struct ev_loop* l, ev_check* w, int revents) {
  (void)revents;
  domain_pass* p = CONTAINER_OF(w, domain_pass, slice);
  const ev_tstamp until = ev_time() + DOMAIN_PASS_SLICE_SECONDS;
  unsigned visited = 0;
  while (domain* d = domain_walk_next(&p->walk)) {
    p->visit(p, d);
    // The clock is read every few visits: a visit costs well under a
    // microsecond, a clock read a fair share of that.
    if ((++visited & 31u) == 0 && ev_time() >= until) return;
  }
  ev_check_stop(l, &p->slice);
  ev_idle_stop(l, &p->awake);
  // Last: done may start the pass again.
  if (p->done) p->done(p);
}

}  // namespace

void domain_walk_begin(domain_walk* w) {
  if (!w->active) {
    w->next = namelens.domain_walks;
    namelens.domain_walks = w;
    w->active = true;
  }
  w->at = namelens.newest_domain;
}

domain* domain_walk_next(domain_walk* w) {
  if (!w->active) return nullptr;
  domain* d = w->at;
  if (!d) {
    domain_walk_end(w);
    return nullptr;
  }
  w->at = d->older;
  return d;
}

void domain_walk_end(domain_walk* w) {
  if (!w->active) return;
  for (domain_walk** link = &namelens.domain_walks; *link; link = &(*link)->next) {
    if (*link == w) {
      *link = w->next;
      break;
    }
  }
  w->active = false;
  w->at = nullptr;
  w->next = nullptr;
}

void domain_pass_start(domain_pass* p, void (*visit)(domain_pass*, domain*),
                       void (*done)(domain_pass*)) {
  p->visit = visit;
  p->done = done;
  domain_walk_begin(&p->walk);
  if (!ev_is_active(&p->slice)) {
    ev_check_init(&p->slice, cb_pass_slice);
    // libev runs a turn's check watchers before its I/O callbacks of the
    // same priority: at the lowest priority the slice comes after the turn's
    // lookups and captures, so a request that arrived during a slice waits
    // for that one only, not for the next as well.
    ev_set_priority(&p->slice, EV_MINPRI);
    ev_check_start(loop, &p->slice);
  }
  if (!ev_is_active(&p->awake)) {
    ev_idle_init(&p->awake, [](struct ev_loop*, ev_idle*, int) {});
    ev_idle_start(loop, &p->awake);
  }
}

void domain_pass_cancel(domain_pass* p) {
  domain_walk_end(&p->walk);
  if (loop) {
    if (ev_is_active(&p->slice)) ev_check_stop(loop, &p->slice);
    if (ev_is_active(&p->awake)) ev_idle_stop(loop, &p->awake);
  }
}

bool domain_pass_running(const domain_pass* p) { return p->walk.active; }

devsniff* devsniff_alloc() {
  // Zeroed: no name, no handle, watcher inactive with no callback yet.
  auto* s = g_try_new0(devsniff, 1);
  if (!s) return nullptr;
  s->io.fd = -1;
  s->sock = -1;
  s->window.fd = -1;
  LOG(LV_DEBUG, "+++%p", static_cast<void*>(s));
  return s;
}

void devsniff_free(devsniff* s) {
  // -1 means the capture was never set up (descriptor 0 is standard input,
  // never a capture); a watcher of another thread's loop has been stopped
  // by its owner before this call.
  if (s->io.fd > 0 && ev_is_active(&s->io)) ev_io_stop(loop, &s->io);
  if (s->window.fd > 0) {
    if (ev_is_active(&s->window)) ev_io_stop(loop, &s->window);
    close(s->window.fd);
  }
  if (s->sock >= 0) close(s->sock);
  if (s->handle) pcap_close(s->handle);
  if (s->name) g_free(s->name);
  LOG(LV_DEBUG, "---%p", static_cast<void*>(s));
  g_free(s);
}

size_t ans_count() { return addrs() ? addrs()->index.count : 0; }
size_t domain_count() { return names() ? names()->count : 0; }

void ans_prefetch(uint64_t h) {
  const addr_index<addr4>& t = addrs()->index;
  if (t.slots) __builtin_prefetch(&t.slots[static_cast<size_t>(h) & t.mask]);
}

domain* domain_find(const char* name) {
  const uintptr_t* s = names_find(names(), name, name_hash(name));
  return s ? slot_domain(*s) : nullptr;
}

domain* ans_find_hashed(addr4 addr, uint64_t h) {
  const addr_slot<addr4>* s = addr_index_find(addrs()->index, addr, h);
  return s ? owner_of(*s) : nullptr;
}

domain* ans_find(const void* addr, ans* out) {
  addr4 a;
  memcpy(&a, addr, sizeof a);
  domain* d = ans_find_hashed(a, addr4_hash(a));
  if (d && out) *out = {a, d};
  return d;
}

bool ans_add(domain* d, addr4 addr, uint64_t h) {
  if (key_set_add(&d->ans_table, addr, h) < 0) return false;
  if (!addr_index_insert(&addrs()->index, addr, h, d)) {
    (void)key_set_remove(&d->ans_table, addr, h);
    return false;
  }
  return true;
}

bool ans_add(domain* d, const void* addr) {
  addr4 a;
  memcpy(&a, addr, sizeof a);
  return ans_add(d, a, addr4_hash(a));
}

bool ans_move(addr4 addr, uint64_t h, domain* to) {
  addr_slot<addr4>* s = addr_index_find(addrs()->index, addr, h);
  if (!s) return false;
  if (key_set_add(&to->ans_table, addr, h) < 0) return false;
  (void)key_set_remove(&owner_of(*s)->ans_table, addr, h);
  addr_slot_set_owner(s, to);
  return true;
}

int query_add(domain* d, addr4 client, uint64_t h) { return key_set_add(&d->query_table, client, h); }

int query_add(domain* d, const void* client) {
  addr4 c;
  memcpy(&c, client, sizeof c);
  return query_add(d, c, addr4_hash(c));
}

bool query_remove(domain* d, addr4 client, uint64_t h) {
  return key_set_remove(&d->query_table, client, h);
}

bool query_has(const domain* d, const void* client) {
  addr4 c;
  memcpy(&c, client, sizeof c);
  return key_set_contains(d->query_table, c, addr4_hash(c));
}

void ans_print(const ans* a) {
  LOG(LV_DEBUG, "ans IP => domain: %s => %s%s", ipbuf_format(&a->addr), a->domain->name,
      (a->domain->flags & DOMAIN_SSL) ? "(SSL)" : "");
}

void clear_domain(domain* d) {
  // Addresses first: each one's release line names its domain.
  ans_index* t = addrs();
  key_set_each(d->ans_table, [&](addr4 a) {
    const uint64_t h = addr4_hash(a);
    addr_slot<addr4>* s = addr_index_find(t->index, a, h);
    if (!s || owner_of(*s) != d) return;
    ans_release_line(a, d);
    addr_index_erase(&t->index, s);
    LOG(LV_DEBUG, "removed");
  });
  if (d->v6) domain6_forget(d);
  name_index* n = names();
  names_erase(n, d);
  heap_remove(n, d);
  domain_unlink(d);
  domain_release(d);
}

domain* domain_create(const char* name, uint32_t answer_ttl) {
  name_index* t = names();
  const uint64_t h = name_hash(name);
  // One record per name: the address index refers to domains by id.
  if (const uintptr_t* existing = names_find(t, name, h)) return slot_domain(*existing);
  if (!heap_room_for_one(t)) return nullptr;
  domain* d = domain_alloc(name);
  if (!d) return nullptr;
  if (!names_insert(t, d, h)) {
    domain_release(d);
    return nullptr;
  }
  const double now = loop ? ev_now(loop) : ev_time();
  d->ttl.repeat = answer_ttl < DOMAIN_MIN_TTL ? DOMAIN_MIN_TTL : answer_ttl;
  d->countdown.at = now + domain_countdown_seconds;
  d->ttl.at = now + d->ttl.repeat;
  domain_link(d);
  const uint32_t i = t->heap_len++;
  heap_place(t, i, d);
  heap_up(t, i);
  expiry_arm(t);
  return d;
}

void domain_mark_ssl(domain* d) {
  d->flags |= DOMAIN_SSL;
  d->countdown.at = 0;
  // Armed for its full repeat from now, whether it was running or not.
  d->ttl.at = (loop ? ev_now(loop) : ev_time()) + d->ttl.repeat;
  heap_update(names(), d);
}

double domain_countdown_remaining(const domain* d) {
  return d->countdown.at ? d->countdown.at - (loop ? ev_now(loop) : ev_time()) : 0.;
}

double domain_ttl_remaining(const domain* d) {
  return d->ttl.at ? d->ttl.at - (loop ? ev_now(loop) : ev_time()) : 0.;
}

size_t domain_expire_due() {
  name_index* t = names();
  const size_t n = expire_due(t, loop ? ev_now(loop) : ev_time(), 0.);
  expiry_arm(t);
  return n;
}

void domain_deadlines_changed(domain* d) {
  name_index* t = names();
  // A deadline moved earlier than the armed one: set the timer again.
  t->armed_at = 0;
  heap_update(t, d);
}

void dnsdata_init() {
  namelens.ans_table = g_new0(ans_index, 1);
  namelens.domain_table = g_new0(name_index, 1);
  ev_init(&namelens.domain_table->expiry, cb_expiry);
}

void dnsdata_free() {
  ans_index* a = namelens.ans_table;
  name_index* n = namelens.domain_table;
  if (a && n) {
    // Every address goes before any domain: its release line names its domain.
    LOG(LV_DEBUG, "ans_table size = %zu", a->index.count);
    addr_index_each(a->index, [&](const addr_slot<addr4>& s) {
      ans_release_line(s.addr, owner_of(s));
    });
    addr_index_clear(&a->index);
    LOG(LV_DEBUG, "domain_table size = %zu", n->count);
    if (loop && ev_is_active(&n->expiry)) ev_timer_stop(loop, &n->expiry);
    while (domain* d = namelens.newest_domain) {
      domain_unlink(d);
      domain_release(d);
    }
  }
  if (n) {
    while (void* b = n->blocks) {
      memcpy(&n->blocks, b, sizeof(void*));
      g_free(b);
    }
    g_free(n->slots);
    g_free(n->heap);
    g_free(n);
    namelens.domain_table = nullptr;
  }
  if (a) {
    g_free(a);
    namelens.ans_table = nullptr;
  }
}

const addr_index<addr4>& ans_table_index() { return addrs()->index; }

void dnsdata_clear() {
  while (domain* d = namelens.newest_domain) clear_domain(d);
}

size_t dnsdata_heap_bytes() {
  const ans_index* a = addrs();
  const name_index* n = names();
  if (!a || !n) return 0;
  size_t bytes = sizeof *a + sizeof *n + addr_index_heap_bytes(a->index) +
                 sizeof(uintptr_t) * (n->slots ? n->mask + 1 : 0) +
                 sizeof(domain*) * n->heap_room + n->record_bytes + n->block_bytes;
  return bytes;
}

domain* domain_query(const void* src, const void* dst, const char** name_out) {
  // The addresses may sit at any offset of a frame or a request datagram.
  uint32_t client;
  uint32_t server;
  memcpy(&client, src, sizeof client);
  memcpy(&server, dst, sizeof server);

  LOG(LV_INFO, "query srcIP = %s", ipbuf_format(&client));
  LOG(LV_INFO, "query dstIP = %s", ipbuf_format(&server));

  domain* d = ans_find(&server);
  if (!d) {
    LOG(LV_NOTICE, "search ans:%s failed", ipbuf_format(&server));
    return nullptr;
  }
  // Every client of a domain asked the domain's own name (entries are made
  // only under the domain cached for the name asked, exact and
  // case-sensitive), so the answer is that name whether or not the client
  // is among them.
  const char* answer = d->name;
  if (name_out) *name_out = answer;

  char serverbuf[16];
  LOG(LV_INFO, "[%s]found ans:%s, answer domain = %s", ipbuf_format(&client),
      ip_format(&server, serverbuf), answer);
  return d;
}
