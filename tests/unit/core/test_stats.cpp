// The counters' text form and the stats file's writer: the lines a
// collector parses, the counts that go on across a capture opened again,
// and a file that a reader never sees half written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/stats.h"
#include "test_util.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(StatsFormat, HelpTypeAndSamplesOfEachMetric) {
  const std::vector<stats_metric> metrics = {
      {"a_total", "counter", "What a counts.", {{"", 3}}},
      {"b", "gauge", "What b is.",
       {{stats_label("x", "one"), 0}, {stats_label("x", "two") + "," + stats_label("y", "z"), 12}}},
      {"c_total", "counter", "Nothing seen yet.", {}},
      {"t_seconds", "gauge", "A time.", {{"", 1766000000.25}}},
      {"big_total", "counter", "A large count.", {{"", 9007199254740992.0}}},
  };
  EXPECT_EQ(stats_format(metrics),
            "# HELP a_total What a counts.\n# TYPE a_total counter\na_total 3\n"
            "# HELP b What b is.\n# TYPE b gauge\nb{x=\"one\"} 0\nb{x=\"two\",y=\"z\"} 12\n"
            "# HELP c_total Nothing seen yet.\n# TYPE c_total counter\n"
            "# HELP t_seconds A time.\n# TYPE t_seconds gauge\nt_seconds 1766000000.250\n"
            "# HELP big_total A large count.\n# TYPE big_total counter\n"
            "big_total 9007199254740992.000\n");
}

TEST(StatsFormat, LabelValuesAreEscaped) {
  const struct {
    const char* value;
    const char* label;
  } cases[] = {
      {"plain", "s=\"plain\""},
      {"inet fw web", "s=\"inet fw web\""},
      {"a\"b", "s=\"a\\\"b\""},
      {"back\\slash", "s=\"back\\\\slash\""},
      {"two\nlines", "s=\"two\\nlines\""},
      {"", "s=\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_label("s", c.value), c.label) << c.value;
}

TEST(StatsCounters, InterfacesAndSetsAreCountedByName) {
  stats_frames("eth0", 5);
  stats_frames("eth1", 2);
  stats_frames("eth0", 1);
  stats_frames("eth0", 0);
  // pcap's count starts again with each capture: an interface's drops go
  // on from what its closed captures had dropped.
  stats_capture_opened("eth0");
  stats_kernel_drops("eth0", 7);
  stats_kernel_drops("eth0", 9);
  stats_capture_opened("eth0");
  stats_kernel_drops("eth0", 4);
  ASSERT_EQ(stats_interfaces.size(), 2u);
  EXPECT_EQ(stats_interfaces[0].name, "eth0");
  EXPECT_EQ(stats_interfaces[0].frames, 6u);
  EXPECT_EQ(stats_interfaces[0].drops_closed + stats_interfaces[0].drops_open, 13u);
  EXPECT_EQ(stats_interfaces[1].frames, 2u);

  stats_set_adds("web", 3, 0);
  stats_set_adds("inet fw web", 0, 2);
  stats_set_adds("web", 1, 1);
  stats_set_adds("none", 0, 0);  // nothing sent: no entry
  ASSERT_EQ(stats_sets.size(), 2u);
  EXPECT_EQ(stats_sets[0].name, "web");
  EXPECT_EQ(stats_sets[0].ok, 4u);
  EXPECT_EQ(stats_sets[0].refused, 1u);
  EXPECT_EQ(stats_sets[1].refused, 2u);
}

TEST(StatsFile, ReplacesTheFileReadableByAll) {
  test_util::temp_dir dir("nl-stats");
  const std::string path = dir.path + "/namelens.prom";
  ASSERT_EQ(stats_write_file(path.c_str(), "first\n"), 0);
  ASSERT_EQ(stats_write_file(path.c_str(), "second\n"), 0);
  EXPECT_EQ(slurp(path), "second\n");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()), 1);
}

TEST(StatsFile, AFailedWriteSaysWhyAndLeavesNothing) {
  test_util::temp_dir dir("nl-stats");
  const std::string missing = dir.path + "/no/such/dir/namelens.prom";
  errno = 0;
  EXPECT_EQ(stats_write_file(missing.c_str(), "x\n"), -1);
  EXPECT_EQ(errno, ENOENT);
  // A directory in the file's place: the rename fails, the temporary goes.
  const std::string taken = dir.path + "/taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((taken + "/inside").c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(stats_write_file(taken.c_str(), "x\n"), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()), 1);
}

// A reader that opens the file 10,000 times while it is rewritten without
// pause sees one of the two texts whole every time, never a part of one.
TEST(StatsFile, ReadTenThousandTimesWhileRewrittenNeverPartial) {
  test_util::temp_dir dir("nl-stats");
  const std::string path = dir.path + "/namelens.prom";
  std::string small = "# HELP x_total X.\n# TYPE x_total counter\nx_total 1\n";
  std::string large;
  for (int i = 0; i < 600; ++i)
    large += "# HELP m" + std::to_string(i) + " M.\n# TYPE m" + std::to_string(i) +
             " gauge\nm" + std::to_string(i) + " " + std::to_string(i) + "\n";
  ASSERT_GT(large.size(), 16384u);  // more than one write's page, more than one read
  ASSERT_EQ(stats_write_file(path.c_str(), small), 0);

  std::atomic<bool> done{false};
  std::atomic<unsigned> rewrites{0};
  std::thread writer([&] {
    for (unsigned i = 0; !done.load(); ++i) {
      if (stats_write_file(path.c_str(), i % 2 ? small : large) != 0) {
        ADD_FAILURE() << "write failed: " << strerror(errno);
        return;
      }
      rewrites.fetch_add(1);
    }
  });
  unsigned partial = 0, seen_small = 0, seen_large = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string got = slurp(path);
    if (got == small)
      ++seen_small;
    else if (got == large)
      ++seen_large;
    else
      ++partial;
  }
  done.store(true);
  writer.join();
  EXPECT_EQ(partial, 0u);
  EXPECT_GT(rewrites.load(), 100u);
  EXPECT_GT(seen_small, 0u);
  EXPECT_GT(seen_large, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()), 1);
}

}  // namespace
