// The state dump of SIGRTMAX-2: the main thread's cache, pattern groups and
// running commands written to the diagnostic log. It only reads.
#define LOG_MODULE "namelens"

#include <glib.h>

#include "cache/dnsdata.h"
#include "core/log.h"
#include "core/namelens.h"
#include "rules/pattern.h"

void state_dump() {
  LOG(LV_DEBUG, "+------------------show all datas------------------+");

  LOG(LV_INFO, "ans_table size = %u", g_hash_table_size(namelens.ans_table));
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, namelens.ans_table);
  while (g_hash_table_iter_next(&it, nullptr, &value)) ans_print(static_cast<const ans*>(value));

  LOG(LV_INFO, "domain_table size = %u", g_hash_table_size(namelens.domain_table));
  unsigned count = 0;
  g_hash_table_iter_init(&it, namelens.domain_table);
  while (g_hash_table_iter_next(&it, nullptr, &value)) {
    auto* d = static_cast<domain*>(value);
    LOG(LV_DEBUG, "domain name = %s%s", d->name, (d->flags & DOMAIN_SSL) ? "(SSL)" : "");
    LOG(LV_DEBUG, "TTL ramain %f", ev_timer_remaining(loop, &d->ttl));
    const unsigned n = g_hash_table_size(d->ans_table);
    LOG(LV_DEBUG, "ans_table size = %u", n);
    GHashTableIter ai;
    g_hash_table_iter_init(&ai, d->ans_table);
    while (g_hash_table_iter_next(&ai, &key, nullptr))
      LOG(LV_DEBUG, "answer IP = %s", ipbuf_format(&static_cast<const ans*>(key)->addr));
    count += n;
  }
  LOG(LV_DEBUG, "count = %u", count);

  LOG(LV_INFO, "show all execute cmds and related patterns");
  for (const GSList* gl = namelens.regex_groups; gl; gl = gl->next) {
    const auto* g = static_cast<const regex_group*>(gl->data);
    LOG(LV_DEBUG, "execmd [%s]", g->command ? g->command : "(null)");
    for (const GSList* sl = g->regex_sets; sl; sl = sl->next)
      LOG(LV_DEBUG, "       %s", static_cast<const regex_set*>(sl->data)->pattern);
  }

  LOG(LV_INFO, "show all execute children");
  g_hash_table_iter_init(&it, namelens.child_table);
  while (g_hash_table_iter_next(&it, &key, nullptr))
    LOG(LV_DEBUG, "child execmd [%s]", static_cast<const char*>(key));

  LOG(LV_DEBUG, "+------------------end------------------+");
}
