// Query-log producer benchmark: the log thread's parse of captured frames
// plus db_queue_push for every question, over the reference workload read
// from a file, against the least work the same frames cost to deliver.
//
// Both passes read the same capture file through libpcap with the filter
// "udp port 53" (the file is Ethernet, so the packet-type tests of the live
// filter do not apply) and time one pcap_loop over the whole file. The
// floor's callback only counts; ours is dblog::parse_packet with the queue
// set up, so every question is made into a record and appended (both locks,
// the allocation, the copies, the time stamp). The records are freed in
// batches with the clock stopped (see DRAIN_EVERY); records dropped at the
// cap are counted and reported. Each pass runs in a child of its own.
//
// Usage: bench_dblog_producer FILE.pcap [--runs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "querylog/dblog.h"

namespace {

struct pass_result {
  double seconds;
  uint64_t frames;
  uint64_t records;
  uint64_t dropped;
};

pcap_ptr open_dns(const char* path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_ptr p(pcap_open_offline(path, err));
  if (!p) {
    std::fprintf(stderr, "pcap_open_offline %s: %s\n", path, err);
    return nullptr;
  }
  bpf_program prog;
  if (pcap_compile(p.get(), &prog, "udp port 53", 1, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(p.get(), &prog) < 0) {
    std::fprintf(stderr, "filter: %s\n", pcap_geterr(p.get()));
    return nullptr;
  }
  pcap_freecode(&prog);
  return p;
}

void count_frame(u_char* user, const pcap_pkthdr*, const u_char*) {
  ++*reinterpret_cast<uint64_t*>(user);
}

bool floor_pass(const char* path, pass_result* r) {
  pcap_ptr p = open_dns(path);
  if (!p) return false;
  uint64_t frames = 0;
  const double t0 = bench::mono_now();
  const int rc = pcap_loop(p.get(), -1, count_frame, reinterpret_cast<u_char*>(&frames));
  const double t1 = bench::mono_now();
  if (rc < 0) return false;
  *r = {t1 - t0, frames, 0, 0};
  return true;
}

// Every DRAIN_EVERY frames the records made so far are taken off the queue
// and freed with the clock stopped: freeing is the writer's work, and the
// queue then never reaches its cap.
constexpr uint64_t DRAIN_EVERY = 2048;

struct ours_state {
  uint64_t frames = 0;
  uint64_t records = 0;
  double paused = 0;
};

void parse_and_drain(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* st = reinterpret_cast<ours_state*>(user);
  dblog::parse_packet(nullptr, h, bytes);
  if (++st->frames % DRAIN_EVERY) return;
  const double t0 = bench::mono_now();
  pthread_mutex_lock(&lock);
  while (void* rec = g_queue_pop_head(db_queue)) {
    log_data_free(rec);
    ++st->records;
  }
  pthread_mutex_unlock(&lock);
  st->paused += bench::mono_now() - t0;
}

bool ours_pass(const char* path, pass_result* r) {
  config_init(&configs);
  config_apply_levels(&configs, -1, -1);  // the daemon's default thresholds
  ethhdr_size = 14;
  pcap_ptr p = open_dns(path);
  if (!p) return false;
  pthread_mutex_lock(&lock);
  db_queue = g_queue_new();
  pthread_mutex_unlock(&lock);

  ours_state st;
  const uint64_t dropped0 = dblog_counters_get().dropped_full;
  const double t0 = bench::mono_now();
  const int rc = pcap_loop(p.get(), -1, parse_and_drain, reinterpret_cast<u_char*>(&st));
  const double t1 = bench::mono_now();
  if (rc < 0) return false;
  st.records += g_queue_get_length(db_queue);
  *r = {t1 - t0 - st.paused, st.frames, st.records, dblog_counters_get().dropped_full - dropped0};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 1, "FILE.pcap [--runs N]");
  const char* path = args.positional(0);
  const int runs = args.get_int("--runs", 3, 1);
  args.done();

  pass_result warm{};
  if (bench::run_forked([&](pass_result* r) { return floor_pass(path, r); }, &warm) != 0) {
    std::fprintf(stderr, "producer: floor pass failed\n");
    return 1;
  }
  std::vector<double> f, o;
  pass_result last{};
  for (int i = 0; i < runs; ++i) {
    pass_result a{}, b{};
    if (bench::run_forked([&](pass_result* r) { return floor_pass(path, r); }, &a) != 0 ||
        bench::run_forked([&](pass_result* r) { return ours_pass(path, r); }, &b) != 0) {
      std::fprintf(stderr, "producer: a pass failed\n");
      return 1;
    }
    std::fprintf(stderr, "producer run %d: floor %.3f s (%llu frames), ours %.3f s (%llu records, "
                 "%llu dropped)\n", i + 1, a.seconds, static_cast<unsigned long long>(a.frames),
                 b.seconds, static_cast<unsigned long long>(b.records),
                 static_cast<unsigned long long>(b.dropped));
    f.push_back(a.seconds);
    o.push_back(b.seconds);
    last = b;
    last.frames = a.frames;
  }
  const double tf = bench::best(f);
  const double to = bench::best(o);
  const double ratio = to / tf;
  std::printf("| producer: log-thread parse + db_queue_push, %.3g M frames from a pcap, best of %d "
              "| %.2f M frames/s (%.2f s, %.3g M records, %llu dropped) | %.2f M frames/s (%.2f s) "
              "| %.2f | ratio ≤ 4 | %s |\n",
              last.frames / 1e6, runs, last.frames / to / 1e6, to, last.records / 1e6,
              static_cast<unsigned long long>(last.dropped), last.frames / tf / 1e6, tf, ratio,
              ratio <= 4.0 ? "yes" : "no");
  return 0;
}
