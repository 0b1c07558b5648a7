// The IPv6 records of the cache: ans6, the per-domain record, the lookup
// by a pair of addresses of either family.
#define LOG_MODULE "dnsdata"

#include "cache/addr6.h"

#include <cstring>

#include "cache/cache.h"
#include "cache/dnsdata.h"
#include "core/alloc.h"
#include "core/context.h"
#include "core/keyed_hash.h"
#include "core/log.h"

namespace {

domain6* domain6_of(domain* d) {
  if (d->v6) return d->v6;
  auto* r = g_try_new0(domain6, 1);
  if (!r) return nullptr;
  r->ans6_table = g_hash_table_new(keyed_addr6_hash, keyed_addr6_equal);
  d->v6 = r;
  return r;
}

// The IPv6 clients' table, made at the first IPv6 client: most domains
// with AAAA answers have only IPv4 clients.
GHashTable* clients_of(domain6* r) {
  if (!r->clients)
    r->clients = g_hash_table_new_full(keyed_addr6_hash, keyed_addr6_equal, g_free, g_free);
  return r->clients;
}

void ans6_release(gpointer v) {
  auto* a = static_cast<ans6*>(v);
  char text[IP6_TEXT_SIZE];
  LOG(LV_DEBUG, "ans IP => domain: %s => %s", ip6_format(a->addr, text),
      a->domain ? a->domain->name : "");
  g_free(a);
}

}  // namespace

void addr6_init() {
  if (cache.v6.ans6_table) return;
  cache.v6.ans6_table =
      g_hash_table_new_full(keyed_addr6_hash, keyed_addr6_equal, nullptr, ans6_release);
}

void addr6_free() {
  if (!cache.v6.ans6_table) return;
  g_hash_table_destroy(cache.v6.ans6_table);
  cache.v6.ans6_table = nullptr;
}

ans6* ans6_find(const void* addr16) {
  if (!cache.v6.ans6_table) return nullptr;
  return static_cast<ans6*>(g_hash_table_lookup(cache.v6.ans6_table, addr16));
}

ans6* ans6_add(domain* d, const void* addr16) {
  if (!cache.v6.ans6_table) addr6_init();
  domain6* r = domain6_of(d);
  if (!r) return nullptr;
  auto* a = g_try_new0(ans6, 1);
  if (!a) return nullptr;
  memcpy(a->addr, addr16, sizeof a->addr);
  a->domain = d;
  g_hash_table_add(r->ans6_table, a);
  g_hash_table_add(cache.v6.ans6_table, a);
  return a;
}

void ans6_move(ans6* a, domain* to) {
  domain6* r = domain6_of(to);
  if (!r) return;
  if (a->domain && a->domain->v6) g_hash_table_steal(a->domain->v6->ans6_table, a);
  g_hash_table_add(r->ans6_table, a);
  a->domain = to;
}

unsigned ans6_count() {
  return cache.v6.ans6_table ? g_hash_table_size(cache.v6.ans6_table) : 0;
}

bool domain6_add_client(domain* d, const void* client16, const char* name) {
  domain6* r = domain6_of(d);
  if (!r) return false;
  GHashTable* clients = clients_of(r);
  if (g_hash_table_contains(clients, client16)) return true;
  auto* key = static_cast<uint8_t*>(g_try_malloc(16));
  char* copy = try_strdup(name);
  if (!key || !copy) {
    g_free(key);
    g_free(copy);
    return false;
  }
  memcpy(key, client16, 16);
  g_hash_table_insert(clients, key, copy);
  char text[IP6_TEXT_SIZE];
  LOG(LV_INFO, "insert query %s -> %s", ip6_format(client16, text), name);
  return true;
}

void domain6_remove_client(domain* d, const void* client16) {
  if (d->v6 && d->v6->clients) g_hash_table_remove(d->v6->clients, client16);
}

const char* domain6_client_name(const domain* d, const void* client16) {
  if (!d->v6 || !d->v6->clients) return nullptr;
  return static_cast<const char*>(g_hash_table_lookup(d->v6->clients, client16));
}

unsigned domain6_count(const domain* d) {
  return d->v6 ? g_hash_table_size(d->v6->ans6_table) : 0;
}

void domain6_foreach(const domain* d, void (*fn)(const ans6* a, void* user), void* user) {
  if (!d->v6) return;
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, d->v6->ans6_table);
  while (g_hash_table_iter_next(&it, &key, nullptr)) fn(static_cast<const ans6*>(key), user);
}

void domain6_forget(domain* d) {
  if (!d->v6 || !cache.v6.ans6_table) return;
  // The domain's own table only hands the records over; the global table
  // releases each, and the domain's is destroyed unread by domain6_free.
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, d->v6->ans6_table);
  while (g_hash_table_iter_next(&it, &key, nullptr))
    g_hash_table_remove(cache.v6.ans6_table, static_cast<ans6*>(key)->addr);
  g_hash_table_steal_all(d->v6->ans6_table);
}

void domain6_free(domain* d) {
  if (!d->v6) return;
  g_hash_table_destroy(d->v6->ans6_table);
  if (d->v6->clients) g_hash_table_destroy(d->v6->clients);
  g_free(d->v6);
  d->v6 = nullptr;
}

domain* domain_query_any(const ip_addr* client, const ip_addr* server, const char** name_out) {
  if (client->family == 4 && server->family == 4)
    return domain_query(client->bytes, server->bytes, name_out);
  char ctext[IP6_TEXT_SIZE];
  char stext[IP6_TEXT_SIZE];
  ip_addr_format(client, ctext);
  ip_addr_format(server, stext);
  LOG(LV_INFO, "query srcIP = %s", ctext);
  LOG(LV_INFO, "query dstIP = %s", stext);
  domain* d = nullptr;
  if (server->family == 4) {
    d = ans_find(server->bytes);
  } else if (ans6* a = ans6_find(server->bytes)) {
    d = a->domain;
  }
  if (!d) {
    LOG(LV_NOTICE, "search ans:%s failed", stext);
    return nullptr;
  }
  // The name a client asked is the domain's own (the IPv4 clients keep no
  // copy of it); an IPv6 client's copy is the same text.
  const char* asked = client->family == 4 ? nullptr : domain6_client_name(d, client->bytes);
  const char* answer = asked ? asked : d->name;
  if (name_out) *name_out = answer;
  LOG(LV_INFO, "[%s]found ans:%s, answer domain = %s", ctext, stext, answer);
  return d;
}
