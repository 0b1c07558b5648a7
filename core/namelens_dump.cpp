// The state dump of SIGRTMAX-2: the main thread's cache, pattern groups and
// running commands written to the diagnostic log. It only reads.
//
// A cache of hundreds of thousands of names takes seconds to write out, so
// the two walks over it (the addresses, then the domains) run in slices
// between the loop's events: lookups and captures go on while the dump is
// written. Each domain is written whole within one slice; domains that come
// or go meanwhile are written or not, as the walk finds them. The sizes are
// those of the moment each walk begins.
#define LOG_MODULE "namelens"

#include <glib.h>

#include "cache/dnsdata.h"
#include "core/container_of.h"
#include "core/ipbuf.h"
#include "core/log.h"
#include "core/namelens.h"
#include "rules/pattern.h"

namespace {

struct dump_state {
  domain_pass pass;
  unsigned count;  // answer addresses over the domains written so far
} dump;

void dump_ans_of(domain_pass* p, domain* d) {
  (void)p;
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, d->ans_table);
  while (g_hash_table_iter_next(&it, &key, nullptr)) ans_print(static_cast<const ans*>(key));
}

void dump_domain(domain_pass* p, domain* d) {
  dump_state* s = CONTAINER_OF(p, dump_state, pass);
  LOG(LV_DEBUG, "domain name = %s%s", d->name, (d->flags & DOMAIN_SSL) ? "(SSL)" : "");
  LOG(LV_DEBUG, "TTL ramain %f", ev_timer_remaining(loop, &d->ttl));
  const unsigned n = g_hash_table_size(d->ans_table);
  LOG(LV_DEBUG, "ans_table size = %u", n);
  GHashTableIter ai;
  gpointer key;
  g_hash_table_iter_init(&ai, d->ans_table);
  while (g_hash_table_iter_next(&ai, &key, nullptr))
    LOG(LV_DEBUG, "answer IP = %s", ipbuf_format(&static_cast<const ans*>(key)->addr));
  s->count += n;
}

// What is left once the cache has been written: the groups and the
// commands, a few hundred lines at most.
void dump_rules(dump_state* s) {
  LOG(LV_DEBUG, "count = %u", s->count);

  LOG(LV_INFO, "show all execute cmds and related patterns");
  for (const GSList* gl = namelens.regex_groups; gl; gl = gl->next) {
    const auto* g = static_cast<const regex_group*>(gl->data);
    LOG(LV_DEBUG, "execmd [%s]", g->command ? g->command : "(null)");
    for (const GSList* sl = g->regex_sets; sl; sl = sl->next)
      LOG(LV_DEBUG, "       %s", static_cast<const regex_set*>(sl->data)->pattern);
  }

  LOG(LV_INFO, "show all execute children");
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, namelens.child_table);
  while (g_hash_table_iter_next(&it, &key, nullptr))
    LOG(LV_DEBUG, "child execmd [%s]", static_cast<const char*>(key));

  LOG(LV_DEBUG, "+------------------end------------------+");
}

void domains_done(domain_pass* p) { dump_rules(CONTAINER_OF(p, dump_state, pass)); }

void domains_begin() {
  LOG(LV_INFO, "domain_table size = %u", g_hash_table_size(namelens.domain_table));
  dump.count = 0;
}

void ans_done(domain_pass* p) {
  domains_begin();
  domain_pass_start(p, dump_domain, domains_done);
}

}  // namespace

void state_dump() {
  if (domain_pass_running(&dump.pass)) {
    LOG(LV_NOTICE, "a state dump is under way: this request is dropped");
    return;
  }
  LOG(LV_DEBUG, "+------------------show all datas------------------+");
  LOG(LV_INFO, "ans_table size = %u", g_hash_table_size(namelens.ans_table));
  // Every per-entry line is DEBUG: without it there is nothing to walk for.
  if (!log_wanted(LV_DEBUG) || !loop) {
    domains_begin();
    dump_rules(&dump);
    return;
  }
  domain_pass_start(&dump.pass, dump_ans_of, ans_done);
}

bool state_dump_running() { return domain_pass_running(&dump.pass); }

void state_dump_cancel() { domain_pass_cancel(&dump.pass); }
