// Blacklist load benchmark: load_pat_list over a directory with one list of
// N names (bench/gen_blacklist.py) and its command file, against the least
// work the same job needs: reading the same file into one buffer in 8192-byte
// pieces and inserting each line into a GLib string table with the same hash
// (bkdr_hash) and the line number as value.
//
// Each pass runs in a child of its own; the figures are the pass's time and
// the growth of its peak resident set over the child's own before the pass.
// Best of N passes of each kind, run alternately.
//
// Usage: bench_rules_load LIST_FILE [--runs N]
// Details go to stderr, one markdown table row to stdout.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "rules/blacklist.h"

namespace {

struct pass_result {
  double seconds;
  long rss_kib;      // growth of the peak resident set during the pass
  uint32_t lines;
};

long peak_rss_kib() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

bool ours(const std::string& pdir, const std::string& idir, pass_result* r) {
  if (!bench::daemon_state_init()) return false;
  const long before = peak_rss_kib();
  uint32_t count = 0;
  const double t0 = bench::mono_now();
  pat_list = load_pat_list(pdir.c_str(), idir.c_str(), &count);
  const double t1 = bench::mono_now();
  if (!pat_list) return false;
  *r = {t1 - t0, peak_rss_kib() - before, count};
  return true;
}

guint floor_hash(gconstpointer key) { return bkdr_hash(static_cast<const char*>(key)); }

bool floor_pass(const std::string& file, pass_result* r) {
  if (!bench::daemon_state_init()) return false;
  const long before = peak_rss_kib();
  const double t0 = bench::mono_now();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) < 0) return false;
  const size_t cap = static_cast<size_t>(st.st_size) + 2;
  auto* buf = static_cast<char*>(g_malloc(cap));
  size_t len = 0;
  for (ssize_t n; len + 1 < cap && (n = read(fd, buf + len, std::min<size_t>(8192, cap - 1 - len))) > 0;)
    len += static_cast<size_t>(n);
  close(fd);
  buf[len] = '\0';
  GHashTable* table = g_hash_table_new(floor_hash, g_str_equal);
  uint32_t line = 0;
  char* start = buf;
  for (size_t k = 0; k < len; ++k) {
    if (buf[k] != '\n') continue;
    buf[k] = '\0';
    g_hash_table_insert(table, start, GUINT_TO_POINTER(line++));
    start = buf + k + 1;
  }
  const double t1 = bench::mono_now();
  *r = {t1 - t0, peak_rss_kib() - before, line};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 1, "LIST_FILE [--runs N]");
  const std::string list = args.positional(0);
  const int runs = args.get_int("--runs", 5, 1);
  args.done();

  // The list in a pattern directory of its own, its command file beside.
  char tmpl[] = "/tmp/nl-bench-bl-XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl, pdir = dir + "/lists", idir = dir + "/cmds";
  std::filesystem::create_directories(pdir);
  std::filesystem::create_directories(idir);
  std::error_code ec;
  std::filesystem::create_hard_link(list, pdir + "/names", ec);
  if (ec) std::filesystem::copy_file(list, pdir + "/names");
  std::ofstream(idir + "/names.default") << "$bench_blacklist_set\n";

  std::vector<double> t_ours, t_floor;
  std::vector<long> m_ours, m_floor;
  uint32_t lines = 0, floor_lines = 0;
  for (int i = 0; i < runs; ++i) {
    pass_result f{}, o{};
    if (bench::run_forked<pass_result>([&](pass_result* r) { return floor_pass(list, r); }, &f) < 0 ||
        bench::run_forked<pass_result>([&](pass_result* r) { return ours(pdir, idir, r); }, &o) < 0) {
      std::fprintf(stderr, "rules_load: a pass failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    std::fprintf(stderr, "blacklist load run %d: floor %.3f s %ld KiB, ours %.3f s %ld KiB\n", i + 1,
                 f.seconds, f.rss_kib, o.seconds, o.rss_kib);
    t_floor.push_back(f.seconds);
    t_ours.push_back(o.seconds);
    m_floor.push_back(f.rss_kib);
    m_ours.push_back(o.rss_kib);
    lines = o.lines;
    floor_lines = f.lines;
  }
  std::filesystem::remove_all(dir);
  const double to = bench::best(t_ours);
  const double tf = bench::best(t_floor);
  const long mo = bench::best(m_ours);
  const long mf = bench::best(m_floor);
  std::fprintf(stderr, "blacklist load: %u names (floor %u)\n", lines, floor_lines);
  const double rt = to / tf, rm = static_cast<double>(mo) / static_cast<double>(mf);
  const bool ok = rt <= 1.3 && rm <= 1.3;
  std::printf("| blacklist load: %u names, best of %d (time; peak RSS growth) | %.3f s; %.1f MiB | "
              "%.3f s; %.1f MiB | %.2f; %.2f | ≤ 1.3 both | %s |\n",
              lines, runs, to, mo / 1024.0, tf, mf / 1024.0, rt, rm, ok ? "yes" : "no");
  return 0;
}
