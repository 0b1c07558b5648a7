// The rules folder's state: set-up, teardown and its part of the dump.
#define LOG_MODULE "namelens"

#include "rules/rules.h"

#include "core/keyed_hash.h"
#include "core/log.h"
#include "rules/blacklist.h"
#include "rules/pattern.h"
#include "rules/runner.h"

void rules_init(namelens_context* ctx) {
  // Tables never release their keys: each key lives inside its value.
  ctx->child_table = g_hash_table_new_full(keyed_str_hash, g_str_equal, nullptr, [](gpointer v) {
    child_set_free(static_cast<child_set*>(v));
  });
  ctx->regex_groups = nullptr;
  ctx->exclude_ips = nullptr;
}

void rules_free(namelens_context* ctx) {
  // The pass keeps watchers on the loop and a walk over the cache.
  pattern_recheck_cancel();
  regex_groups_free(&ctx->regex_groups);

  // Running commands are ended with their process groups (SIGTERM, then
  // SIGKILL after a short grace) and reaped, so that none outlives the
  // daemon, and their records released; the table is empty by then.
  runner_free();
  if (ctx->child_table) {
    g_hash_table_destroy(ctx->child_table);
    ctx->child_table = nullptr;
  }

  g_slist_free_full(ctx->exclude_ips, g_free);
  ctx->exclude_ips = nullptr;

  // The blacklist store: buffer, line array, name table and lists.
  blacklist_free();
}

void rules_dump() {
  LOG(LV_INFO, "show all execute cmds and related patterns");
  for (const GSList* gl = namelens.regex_groups; gl; gl = gl->next) {
    const auto* g = static_cast<const regex_group*>(gl->data);
    LOG(LV_INFO, "execmd [%s]", g->command ? g->command : "(null)");
    for (const GSList* sl = g->regex_sets; sl; sl = sl->next)
      LOG(LV_INFO, "       %s", static_cast<const regex_set*>(sl->data)->pattern);
  }

  LOG(LV_INFO, "show all execute children");
  if (!namelens.child_table) return;
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, namelens.child_table);
  while (g_hash_table_iter_next(&it, &key, nullptr))
    LOG(LV_INFO, "child execmd [%s]", static_cast<const char*>(key));
}
