// The daemon's counters, kept by each folder where the event happens, and
// the text form that the stats file (--stats_file) and the state dump show:
// the Prometheus text exposition format, one "# HELP" and one "# TYPE"
// line per metric, then its samples.
//
// Main thread only: every counter here is a plain integer that the main
// loop's callbacks increment on the thread that owns it, so the per-frame
// path pays one add and no lock. (The query log's counters are atomics of
// its own threads, querylog/dblog.h; the main module reads them with the
// rest when it writes the file.)
//
// Built with NAMELENS_NO_STATS (CMake -DNAMELENS_STATS=OFF) every increment
// compiles to nothing: only the benchmark of the counters' cost on the
// parse path builds that way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef NAMELENS_NO_STATS
constexpr bool STATS_ON = false;
#else
constexpr bool STATS_ON = true;
#endif

struct stats_counters {
  uint64_t answers;        // DNS responses that put an address into the cache (cache/dnsparse)
  uint64_t serverhellos;   // TLS ServerHello segments read (cache/dnsparse)
  uint64_t lookups_found;  // lookups answered with a name (lookup/server_cb)
  uint64_t lookups_unknown;         // lookups answered with no name
  uint64_t lookup_replies_dropped;  // replies given up: the peer's queue stayed full
  uint64_t commands_started;        // shell commands started (rules/runner)
  uint64_t commands_failed;         // commands that ended otherwise than with status 0
};
extern stats_counters stats;

inline void stats_add(uint64_t* counter, uint64_t n = 1) {
  if constexpr (STATS_ON) *counter += n;
}

// One capture's interface: its frames and the kernel's drops. The entry
// outlives the capture, so that a capture closed and opened again (a
// rescan, a link event) goes on counting: pcap's own drop count starts
// again at 0 with each capture.
struct stats_interface {
  std::string name;
  uint64_t frames;
  uint64_t drops_closed;  // drops of this interface's captures closed earlier
  uint64_t drops_open;    // drops of the capture open now, as pcap last said
};
// The native paths' adds to one kernel set (ipset "$set" or nftables
// "FAMILY TABLE SET"): addresses taken, and refused.
struct stats_set {
  std::string name;
  uint64_t ok;
  uint64_t refused;
};
// One entry per interface name and per set name: both come from the
// operator's files, which bound their number.
extern std::vector<stats_interface> stats_interfaces;
extern std::vector<stats_set> stats_sets;

// `n` frames read from the interface's capture (one call per read event).
void stats_frames(const char* interface, uint64_t n);
// The kernel's drop count of the interface's open capture, since it opened.
void stats_kernel_drops(const char* interface, uint64_t since_open);
// A new capture of the interface: its drop count starts at 0.
void stats_capture_opened(const char* interface);
// Adds to a set: `ok` taken, `refused` refused.
void stats_set_adds(const char* set, uint64_t ok, uint64_t refused);

// Seconds between two writes of the stats file.
constexpr double STATS_FILE_INTERVAL = 10.0;

// ---- the text form ------------------------------------------------------

struct stats_sample {
  std::string labels;  // "" or `name="value",...` (values escaped by stats_label)
  double value;
};
struct stats_metric {
  const char* name;
  const char* type;  // "counter" or "gauge"
  const char* help;
  std::vector<stats_sample> samples;
};

// `name="value"` with the value escaped as the text format asks (\\, \",
// \n), so that any set name yields a line that parses.
std::string stats_label(const char* name, const std::string& value);

// The exposition text of the metrics, in their order; every line ends with
// a line feed.
std::string stats_format(const std::vector<stats_metric>& metrics);

// Replaces the file at `path` by `text` so that a reader sees either the
// old file or the new one whole: the text goes to a new file in the same
// directory ("PATH.XXXXXX", mode 0644), which is then renamed over `path`.
// 0, or -1 with errno set (the temporary file removed again).
int stats_write_file(const char* path, const std::string& text);
