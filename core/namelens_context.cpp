// Set-up and release of the context record: each folder's pair of state
// functions, in the order the context's fields are released, and the hook
// that lets the cache's parser hand answers to the rules.
#include "cache/cache.h"
#include "cache/dnsparse.h"
#include "core/keyed_hash.h"
#include "core/log.h"
#include "core/namelens.h"
#include "lookup/lookup.h"
#include "rules/pattern.h"
#include "rules/rules.h"

#define LOG_MODULE "namelens"

namelens_context* namelens_init(namelens_context* ctx) {
  // Before any table: the cache's and the runner's tables are keyed.
  if (!keyed_hash_init())
    LOG(LV_ERR_NOERRNO, "sodium_init() failed: hash tables use a fixed key");
  lookup_init(ctx);
  cache_init(ctx);
  rules_init(ctx);
  // The parser's step after an answer was cached: the rules act on it.
  dnsparse_set_answer_hook(domain_regex_check);
  dnsparse_set_answer6_hook(domain_regex_check6);
  return ctx;
}

void namelens_free(namelens_context* ctx) {
  dnsparse_set_answer_hook(nullptr);
  // A dump under way walks the domains released below.
  state_dump_cancel();
  lookup_free(ctx);
  cache_free(ctx);
  rules_free(ctx);
}
