// Set-up and release of the context record.
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/keyed_hash.h"
#include "core/log.h"
#include "core/namelens.h"
#include "lookup/packet.h"
#include "lookup/server_cb.h"
#include "rules/pattern.h"
#include "rules/runner.h"

#define LOG_MODULE "namelens"

namelens_context* namelens_init(namelens_context* ctx) {
  ctx->idle_packets = packets_alloc();
  ctx->busy_packets = packets_alloc();
  ctx->devsniff_array = g_ptr_array_new();
  // Names, answer addresses and the commands made from them come from the
  // network: keyed hashes, so that nobody can aim keys at one bucket.
  if (!keyed_hash_init())
    LOG(LV_ERR_NOERRNO, "sodium_init() failed: hash tables use a fixed key");
  // Tables never release their keys: each key lives inside its value.
  ctx->ans_table = g_hash_table_new_full(keyed_addr_hash, g_int_equal, nullptr,
                                         [](gpointer v) { ans_free(static_cast<ans*>(v)); });
  ctx->domain_table = g_hash_table_new_full(keyed_str_hash, g_str_equal, nullptr, [](gpointer v) {
    domain_free(static_cast<domain*>(v));
  });
  ctx->child_table = g_hash_table_new_full(keyed_str_hash, g_str_equal, nullptr, [](gpointer v) {
    child_set_free(static_cast<child_set*>(v));
  });
  ctx->regex_groups = nullptr;
  ctx->exclude_ips = nullptr;
  // The parser's step after an answer was cached: the rules act on it.
  dnsparse_set_answer_hook(domain_regex_check);
  return ctx;
}

void namelens_free(namelens_context* ctx) {
  // Passes over the cache keep watchers on the loop and walks over the
  // domains released below.
  dnsparse_set_answer_hook(nullptr);
  pattern_recheck_cancel();
  state_dump_cancel();
  link_watch_stop();
  packets_free(ctx->idle_packets, 1);
  ctx->idle_packets = nullptr;
  packets_free(ctx->busy_packets, 1);
  ctx->busy_packets = nullptr;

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
  if (ctx->domain_table) {
    LOG(LV_DEBUG, "domain_table size = %u", g_hash_table_size(ctx->domain_table));
    g_hash_table_destroy(ctx->domain_table);
    ctx->domain_table = nullptr;
  }

  reply_drops_free(ctx->dropped_replies);
  ctx->dropped_replies = nullptr;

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
}
