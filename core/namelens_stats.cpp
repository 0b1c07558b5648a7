// The stats file (--stats_file) and the counters at the head of the state
// dump: the figures of every folder gathered on the main thread, in the
// Prometheus text format (core/stats.h), written every STATS_FILE_INTERVAL
// seconds and at SIGRTMAX-2.
#define LOG_MODULE "namelens"

#include <pcap/pcap.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/namelens.h"
#include "core/stats.h"
#include "querylog/dblog.h"
#include "rules/runner.h"

namespace {

double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) * 1e-3;
}

// When the process started, as the text format's *_start_time_seconds.
const double start_time = wall_now();

struct stats_file_state {
  ev_timer every;     // STATS_FILE_INTERVAL
  bool failing;       // the last write failed: its WARNING is out
} file;

void cb_stats_file(struct ev_loop* l, ev_timer* w, int revents) {
  (void)l;
  (void)w;
  LOG_TRACE(0, revents);
  stats_file_write();
}

stats_sample plain(double v) { return stats_sample{"", v}; }

double d(uint64_t v) { return static_cast<double>(v); }

// The kernel's drop count of every open capture, asked now: the capture's
// own look waits for its next frame.
void refresh_kernel_drops() {
  GPtrArray* a = namelens.devsniff_array;
  if (!a) return;
  for (guint i = 0; i < a->len; ++i) {
    auto* s = static_cast<devsniff*>(g_ptr_array_index(a, i));
    if (s->name && capture_read_drops(s)) stats_kernel_drops(s->name, s->kernel_drops);
  }
}

}  // namespace

std::vector<stats_metric> stats_collect() {
  refresh_kernel_drops();
  std::vector<stats_metric> m;
  {
    stats_metric frames{"namelens_frames_total", "counter",
                        "Frames the interface's capture handed to the parser.", {}};
    stats_metric drops{"namelens_kernel_drops_total", "counter",
                       "Frames the kernel dropped because the capture's ring was full.", {}};
    for (const stats_interface& i : stats_interfaces) {
      const std::string label = stats_label("interface", i.name);
      frames.samples.push_back({label, d(i.frames)});
      drops.samples.push_back({label, d(i.drops_closed + i.drops_open)});
    }
    m.push_back(std::move(frames));
    m.push_back(std::move(drops));
  }
  m.push_back({"namelens_answers_total", "counter",
               "DNS responses that put at least one address into the cache.",
               {plain(d(stats.answers))}});
  m.push_back({"namelens_serverhellos_total", "counter", "TLS ServerHello segments read.",
               {plain(d(stats.serverhellos))}});
  m.push_back({"namelens_cache_names", "gauge", "Names in the cache.",
               {plain(cache_name_count())}});
  m.push_back({"namelens_cache_addresses", "gauge", "Answer addresses in the cache.",
               {plain(cache_address_count())}});
  m.push_back({"namelens_lookups_total", "counter",
               "Lookups answered, with a name (found) or without (unknown).",
               {{stats_label("result", "found"), d(stats.lookups_found)},
                {stats_label("result", "unknown"), d(stats.lookups_unknown)}}});
  m.push_back({"namelens_lookup_replies_dropped_total", "counter",
               "Lookup replies given up because the peer's receive queue stayed full.",
               {plain(d(stats.lookup_replies_dropped))}});
  m.push_back({"namelens_commands_started_total", "counter", "Commands of the rules started.",
               {plain(d(stats.commands_started))}});
  m.push_back({"namelens_commands_failed_total", "counter",
               "Commands that ended otherwise than with status 0 (a signal or the time limit "
               "included).",
               {plain(d(stats.commands_failed))}});
  m.push_back({"namelens_commands_running", "gauge", "Commands running now.",
               {plain(runner_running())}});
  m.push_back({"namelens_commands_waiting", "gauge", "Commands waiting for a slot.",
               {plain(runner_waiting())}});
  {
    stats_metric adds{"namelens_set_adds_total", "counter",
                      "Addresses the native paths added to a kernel set (ok) or that the "
                      "kernel refused (refused).", {}};
    for (const stats_set& s : stats_sets) {
      const std::string set = stats_label("set", s.name);
      adds.samples.push_back({set + "," + stats_label("result", "ok"), d(s.ok)});
      adds.samples.push_back({set + "," + stats_label("result", "refused"), d(s.refused)});
    }
    m.push_back(std::move(adds));
  }
  // Without the query log its counters stay at 0 and it is not connected.
  const dblog_counters q = dblog_counters_get();
  m.push_back({"namelens_querylog_records_total", "counter",
               "Query-log records offered to the writer's queue (queued or dropped full).",
               {plain(d(q.queued + q.dropped_full))}});
  m.push_back({"namelens_querylog_rows_written_total", "counter",
               "Query-log records whose statement the database took.",
               {plain(d(q.written))}});
  m.push_back({"namelens_querylog_records_dropped_total", "counter",
               "Query-log records dropped: the queue full, or the database out of reach.",
               {plain(d(q.dropped_full + q.dropped_offline))}});
  m.push_back({"namelens_querylog_connected", "gauge",
               "1 while the query log's connection to its database is up, else 0.",
               {plain(q.connected ? 1 : 0)}});
  m.push_back({"namelens_start_time_seconds", "gauge",
               "When the daemon started, in seconds since the epoch.", {plain(start_time)}});
  m.push_back({"namelens_build_info", "gauge", "The daemon's version, in its label.",
               {{stats_label("version", NAMELENS_VERSION), 1}}});
  return m;
}

void stats_file_write() {
  if (!configs.stats_file) return;
  if (stats_write_file(configs.stats_file, stats_format(stats_collect())) == 0) {
    if (file.failing) LOG(LV_INFO, "stats file [%s] written again", configs.stats_file);
    file.failing = false;
    return;
  }
  // Once until a write succeeds again: the next try is due in 10 s.
  if (!file.failing)
    LOG(LV_WARNING, "stats file [%s] cannot be written (%s)", configs.stats_file,
        strerror(errno));
  file.failing = true;
}

void stats_file_start() {
  if (!configs.stats_file || !loop) return;
  stats_file_write();
  ev_timer_init(&file.every, cb_stats_file, STATS_FILE_INTERVAL, STATS_FILE_INTERVAL);
  ev_timer_start(loop, &file.every);
}

void stats_file_stop() {
  if (loop && ev_is_active(&file.every)) ev_timer_stop(loop, &file.every);
}

void stats_dump_head() {
  const std::string text = stats_format(stats_collect());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text[at] != '#')
      LOG(LV_INFO, "%.*s", static_cast<int>(end - at), text.data() + at);
    at = end + 1;
  }
}
