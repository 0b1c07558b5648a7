// The state dump of SIGRTMAX-2: the counters, then each folder writes its
// part to the diagnostic log -- the cache (in slices between the loop's
// events, see cache/cache.h), then the rules. It only reads. Its lines are
// INFO: the dump is asked for, so it shows at the level an operator runs
// with (-D 6), without the per-packet lines of DEBUG.
#define LOG_MODULE "namelens"

#include "cache/cache.h"
#include "core/log.h"
#include "core/namelens.h"
#include "rules/rules.h"

namespace {

// What is left once the cache has been written: the groups and the
// commands, a few hundred lines at most.
void dump_rest() {
  rules_dump();
  LOG(LV_INFO, "+------------------end------------------+");
}

}  // namespace

void state_dump() {
  if (cache_dump_running()) {
    LOG(LV_NOTICE, "a state dump is under way: this request is dropped");
    return;
  }
  LOG(LV_INFO, "+------------------show all datas------------------+");
  stats_dump_head();
  cache_dump(dump_rest);
}

bool state_dump_running() { return cache_dump_running(); }

void state_dump_cancel() { cache_dump_cancel(); }
