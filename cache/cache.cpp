// The cache folder's state: its set-up and teardown, and its part of the
// state dump, written in slices between the loop's events.
//
// A cache of hundreds of thousands of names takes seconds to write out, so
// the two walks over it (the addresses, then the domains) run in slices:
// lookups and captures go on while the dump is written. Each domain is
// written whole within one slice; domains that come or go meanwhile are
// written or not, as the walk finds them. The sizes are those of the moment
// each walk begins.
#define LOG_MODULE "namelens"

#include "cache/cache.h"

#include <glib.h>

#include "cache/addr6.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "core/container_of.h"
#include "core/ipbuf.h"
#include "core/keyed_hash.h"
#include "core/log.h"

cache_state cache;

namespace {

struct dump_state {
  domain_pass pass;
  unsigned count;  // answer addresses over the domains written so far
  void (*done)();
} dump;

void dump_ans_of(domain_pass* p, domain* d) {
  (void)p;
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, d->ans_table);
  // The text of ans_print, at the dump's level.
  while (g_hash_table_iter_next(&it, &key, nullptr)) {
    const auto* a = static_cast<const ans*>(key);
    LOG(LV_INFO, "ans IP => domain: %s => %s%s", ipbuf_format(&a->addr), a->domain->name,
        (a->domain->flags & DOMAIN_SSL) ? "(SSL)" : "");
  }
}

void dump_domain(domain_pass* p, domain* d) {
  dump_state* s = CONTAINER_OF(p, dump_state, pass);
  LOG(LV_INFO, "domain name = %s%s", d->name, (d->flags & DOMAIN_SSL) ? "(SSL)" : "");
  LOG(LV_INFO, "TTL ramain %f", ev_timer_remaining(loop, &d->ttl));
  const unsigned n = g_hash_table_size(d->ans_table);
  LOG(LV_INFO, "ans_table size = %u", n);
  GHashTableIter ai;
  gpointer key;
  g_hash_table_iter_init(&ai, d->ans_table);
  while (g_hash_table_iter_next(&ai, &key, nullptr))
    LOG(LV_INFO, "answer IP = %s", ipbuf_format(&static_cast<const ans*>(key)->addr));
  s->count += n;
  // --ipv6: the domain's IPv6 addresses, with a count of their own.
  if (d->v6) {
    LOG(LV_DEBUG, "ans6_table size = %u", domain6_count(d));
    domain6_foreach(d, [](const ans6* a, void*) {
      char text[IP6_TEXT_SIZE];
      LOG(LV_DEBUG, "answer IP = %s", ip6_format(a->addr, text));
    }, nullptr);
    s->count += domain6_count(d);
  }
}

void dump_end(dump_state* s) {
  LOG(LV_INFO, "count = %u", s->count);
  if (s->done) s->done();
}

void domains_done(domain_pass* p) { dump_end(CONTAINER_OF(p, dump_state, pass)); }

void domains_begin() {
  LOG(LV_INFO, "domain_table size = %u", g_hash_table_size(namelens.domain_table));
  dump.count = 0;
}

void ans_done(domain_pass* p) {
  domains_begin();
  domain_pass_start(p, dump_domain, domains_done);
}

}  // namespace

void cache_init(namelens_context* ctx) {
  ctx->devsniff_array = g_ptr_array_new();
  // Names and answer addresses come from the network: keyed hashes (the
  // main module draws the key first), so that nobody can aim keys at one
  // bucket. Tables never release their keys: each key lives inside its value.
  ctx->ans_table = g_hash_table_new_full(keyed_addr_hash, g_int_equal, nullptr,
                                         [](gpointer v) { ans_free(static_cast<ans*>(v)); });
  ctx->domain_table = g_hash_table_new_full(keyed_str_hash, g_str_equal, nullptr, [](gpointer v) {
    domain_free(static_cast<domain*>(v));
  });
}

void cache_free(namelens_context* ctx) {
  link_watch_stop();
  sniffdev_free();
  ipfrag_free();
  tcpdns_free();

  if (ctx->devsniff_array) {
    for (guint i = 0; i < ctx->devsniff_array->len; ++i)
      devsniff_free(static_cast<devsniff*>(g_ptr_array_index(ctx->devsniff_array, i)));
    g_ptr_array_free(ctx->devsniff_array, TRUE);
    ctx->devsniff_array = nullptr;
  }

  // Every ans goes before any domain: releasing an ans prints its domain's name.
  if (ctx->ans_table) {
    LOG(LV_DEBUG, "ans_table size = %u", g_hash_table_size(ctx->ans_table));
    g_hash_table_destroy(ctx->ans_table);
    ctx->ans_table = nullptr;
  }
  addr6_free();
  if (ctx->domain_table) {
    LOG(LV_DEBUG, "domain_table size = %u", g_hash_table_size(ctx->domain_table));
    g_hash_table_destroy(ctx->domain_table);
    ctx->domain_table = nullptr;
  }
}

void cache_dump(void (*done)()) {
  dump.done = done;
  LOG(LV_INFO, "ans_table size = %u", g_hash_table_size(namelens.ans_table));
  // Every per-entry line is INFO: without it there is nothing to walk for.
  if (!log_wanted(LV_INFO) || !loop) {
    domains_begin();
    dump_end(&dump);
    return;
  }
  domain_pass_start(&dump.pass, dump_ans_of, ans_done);
}

unsigned cache_name_count() {
  return namelens.domain_table ? g_hash_table_size(namelens.domain_table) : 0;
}

unsigned cache_address_count() {
  // Both families: with --ipv6 the IPv6 addresses are cached apart.
  return (namelens.ans_table ? g_hash_table_size(namelens.ans_table) : 0) + ans6_count();
}

bool cache_dump_running() { return domain_pass_running(&dump.pass); }

void cache_dump_cancel() { domain_pass_cancel(&dump.pass); }
