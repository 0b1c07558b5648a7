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
#include "core/log.h"

cache_state cache;

namespace {

struct dump_state {
  domain_pass pass;
  unsigned count;  // answer addresses over the domains written so far
  void (*done)();
} dump;

// The dump's lines are written by named functions, not by the lambdas that
// walk the sets: a line carries its function's name, and readers of the
// dump cut that prefix off by its form.
void dump_ans_line(const ans* a) {
  // The text of ans_print, at the dump's level.
  LOG(LV_INFO, "ans IP => domain: %s => %s%s", ipbuf_format(&a->addr), a->domain->name,
      (a->domain->flags & DOMAIN_SSL) ? "(SSL)" : "");
}

void dump_answer_ip(addr4 a) { LOG(LV_INFO, "answer IP = %s", ipbuf_format(&a)); }

void dump_answer_ip6(const ans6* a, void*) {
  char text[IP6_TEXT_SIZE];
  LOG(LV_INFO, "answer IP = %s", ip6_format(a->addr, text));
}

void dump_ans_of(domain_pass* p, domain* d) {
  (void)p;
  domain_each_ans(d, [](const ans* a) { dump_ans_line(a); });
}

void dump_domain(domain_pass* p, domain* d) {
  dump_state* s = CONTAINER_OF(p, dump_state, pass);
  LOG(LV_INFO, "domain name = %s%s", d->name, (d->flags & DOMAIN_SSL) ? "(SSL)" : "");
  LOG(LV_INFO, "TTL ramain %f", domain_ttl_remaining(d));
  const unsigned n = d->ans_table.count;
  LOG(LV_INFO, "ans_table size = %u", n);
  key_set_each(d->ans_table, [](addr4 a) { dump_answer_ip(a); });
  s->count += n;
  // --ipv6: the domain's IPv6 addresses, with a count of their own.
  if (d->v6) {
    LOG(LV_INFO, "ans6_table size = %u", domain6_count(d));
    domain6_foreach(d, dump_answer_ip6, nullptr);
    s->count += domain6_count(d);
  }
}

void dump_end(dump_state* s) {
  LOG(LV_INFO, "count = %u", s->count);
  if (s->done) s->done();
}

void domains_done(domain_pass* p) { dump_end(CONTAINER_OF(p, dump_state, pass)); }

void domains_begin() {
  LOG(LV_INFO, "domain_table size = %zu", domain_count());
  dump.count = 0;
}

void ans_done(domain_pass* p) {
  domains_begin();
  domain_pass_start(p, dump_domain, domains_done);
}

}  // namespace

void cache_init(namelens_context* ctx) {
  ctx->devsniff_array = g_ptr_array_new();
  // Names and answer addresses come from the network: the tables take
  // their positions from the keyed hash (the main module draws the key
  // first), so that nobody can aim keys at one bucket.
  dnsdata_init();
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

  // Every address goes before any domain: its release line names its domain.
  // The IPv6 records first: they point at the domains.
  addr6_free();
  dnsdata_free();
}

void cache_dump(void (*done)()) {
  dump.done = done;
  LOG(LV_INFO, "ans_table size = %zu", ans_count());
  // Every per-entry line is INFO: without it there is nothing to walk for.
  if (!log_wanted(LV_INFO) || !loop) {
    domains_begin();
    dump_end(&dump);
    return;
  }
  domain_pass_start(&dump.pass, dump_ans_of, ans_done);
}

unsigned cache_name_count() {
  return namelens.domain_table ? static_cast<unsigned>(domain_count()) : 0;
}

unsigned cache_address_count() {
  // Both families: with --ipv6 the IPv6 addresses are cached apart.
  return (namelens.ans_table ? static_cast<unsigned>(ans_count()) : 0) + ans6_count();
}

bool cache_dump_running() { return domain_pass_running(&dump.pass); }

void cache_dump_cancel() { domain_pass_cancel(&dump.pass); }
