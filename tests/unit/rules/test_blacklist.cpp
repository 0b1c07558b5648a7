// The blacklist: bkdr_hash and pat_group_search as written, loading of
// crafted list and command directories (line rules, the 10-byte rule, which
// list a line belongs to, hostile entries, a million names, the 4 GiB
// refusal), command files and their reload, and the blacklist step of
// matching with its "www." rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "querylog/dblog.h"
#include "rules/blacklist.h"
#include "rules/lines.h"
#include "rules/pattern.h"
#include "rules_util.h"

namespace {

using namespace std::string_literals;
using rules_test::RulesTest;
using rules_test::write_file;

TEST(Bkdr, AsWritten) {
  EXPECT_EQ(bkdr_hash("abc"), 96354u);
  EXPECT_EQ(bkdr_hash(""), 0u);
  // Bytes above 127 count as negative.
  EXPECT_EQ(bkdr_hash("\x80"), 0xFFFFFF80u);
  EXPECT_EQ(bkdr_hash("a\xff"), 97u * 31u - 1u);
  // Wraps in 32 bits: the sum of 'z' * 31^k for k < 200, taken mod 2^32
  // (worked out apart from this code).
  EXPECT_EQ(bkdr_hash(std::string(200, 'z').c_str()), 723260672u);
}

// pat_group with nodes of these bounds (owned by the test).
void set_group(const std::vector<uint32_t>& bounds) {
  blacklist_free();
  pat_group = g_ptr_array_new();
  for (uint32_t b : bounds) {
    pat_node* n = pat_node_alloc();
    *n = pat_node{b, g_strdup("n"), nullptr};
    g_ptr_array_add(pat_group, n);
  }
}

TEST(PatGroupSearch, FindsTheFirstNodeAboveTheLine) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint32_t>> cases = {{100}, {3, 5}, {3, 5, 9}, {1, 2, 3, 4, 5},
                                              {10, 20, 30, 40, 50, 60, 70}};
  for (int i = 0; i < 200; ++i) {
    std::vector<uint32_t> b;
    uint32_t at = 0;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) b.push_back(at += 1 + rng() % 50);
    cases.push_back(b);
  }
  for (const auto& bounds : cases) {
    set_group(bounds);
    for (uint32_t v = 0; v < bounds.back(); ++v) {
      const int want = static_cast<int>(
          std::upper_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
      ASSERT_EQ(pat_group_search(0, static_cast<int>(bounds.size()) - 1, v), want)
          << "line " << v << " of " << bounds.size() << " lists";
    }
  }
  blacklist_free();
}

class Blacklist : public RulesTest {
 protected:
  std::string pdir, idir;
  void SetUp() override {
    RulesTest::SetUp();
    pdir = path("lists");
    idir = path("cmds");
    ASSERT_EQ(mkdir(pdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(idir.c_str(), 0755), 0);
    g_free(configs.default_pattern_dir);
    g_free(configs.default_ipset_dir);
    configs.default_pattern_dir = g_strdup(pdir.c_str());
    configs.default_ipset_dir = g_strdup(idir.c_str());
  }
  void list(const std::string& name, const std::string& names, const std::string& cmds) {
    write_file(pdir + "/" + name, names);
    write_file(idir + "/" + name + ".default", cmds);
  }
  // The list a name belongs to, or "" when it is not in pat_table.
  static std::string list_of(const std::string& name) {
    gpointer v;
    if (!pat_table || !g_hash_table_lookup_extended(pat_table, name.c_str(), nullptr, &v))
      return "";
    const int at = pat_group_search(0, static_cast<int>(pat_group->len) - 1, GPOINTER_TO_UINT(v));
    return static_cast<pat_node*>(g_ptr_array_index(pat_group, at))->name;
  }
  static std::vector<std::string> cmds_of(const std::string& list) {
    std::vector<std::string> out;
    for (guint i = 0; pat_group && i < pat_group->len; ++i) {
      auto* n = static_cast<pat_node*>(g_ptr_array_index(pat_group, i));
      if (list != n->name) continue;
      for (const GSList* l = n->cmds; l; l = l->next) out.push_back(static_cast<char*>(l->data));
    }
    return out;
  }
  static std::vector<std::string> load() {
    testing::internal::CaptureStderr();
    load_blacklist();
    return rules_test::messages(testing::internal::GetCapturedStderr());
  }
};

const std::string CMD11 = "$some_set  \n";  // 12 bytes: loaded

TEST_F(Blacklist, LinesBelongToTheirLists) {
  list("three", "a.example\nb.example\nc.example\n", CMD11);
  list("two", "d.example\ne.example", CMD11);
  const auto msgs = load();
  ASSERT_NE(pat_list, nullptr);
  EXPECT_EQ(rules_test::count_msg(msgs, "n_pat = 5"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, "read blacklist done"), 1);
  // Two lists: each gets its line bound.
  const bool three_first = std::string(static_cast<pat_node*>(pat_group->pdata[0])->name) == "three";
  EXPECT_EQ(rules_test::count_msg(msgs, three_first ? "index = 3" : "index = 2"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, "index = 5"), 1);
  for (const char* n : {"a.example", "b.example", "c.example"}) EXPECT_EQ(list_of(n), "three") << n;
  for (const char* n : {"d.example", "e.example"}) EXPECT_EQ(list_of(n), "two") << n;
  // Line 0 is a line like any other.
  gpointer v = nullptr;
  ASSERT_TRUE(g_hash_table_lookup_extended(pat_table, three_first ? "a.example" : "d.example",
                                           nullptr, &v));
  EXPECT_EQ(GPOINTER_TO_UINT(v), 0u);
  EXPECT_EQ(cmds_of("three"), std::vector<std::string>{"$some_set"});
}

TEST_F(Blacklist, OneListLogsNoBound) {
  list("only", "x.example\ny.example\n", CMD11);
  const auto msgs = load();
  for (const auto& m : msgs) EXPECT_NE(m.rfind("index = ", 0), 0u) << m;
  EXPECT_EQ(list_of("y.example"), "only");
}

TEST_F(Blacklist, ANameInTwoListsBelongsToTheLaterOne) {
  list("first", "shared.example\none.example\n", CMD11);
  list("second", "two.example\nshared.example\n", CMD11);
  load();
  const std::string later = static_cast<pat_node*>(pat_group->pdata[1])->name;
  EXPECT_EQ(list_of("shared.example"), later);
}

TEST_F(Blacklist, ListLineRules) {
  list("l", "  lead.example\ntrail.example  \ncrlf.example\r\ncr.example\rjunk\n"s +
                "nul.example\0after\n\n\tx.example\nlast.example"s,
       CMD11);
  const auto msgs = load();
  for (const char* n : {"lead.example", "trail.example  ", "crlf.example", "cr.example",
                        "nul.example", "after", "", "x.example", "last.example"})
    EXPECT_EQ(list_of(n), "l") << "[" << n << "]";
  for (const char* n : {"  lead.example", "trail.example", "junk", "cr.example\rjunk"})
    EXPECT_EQ(list_of(n), "") << "[" << n << "]";
  // LF and NUL bytes end lines: 8 of them plus the closing NUL of the last line.
  EXPECT_EQ(rules_test::count_msg(msgs, "n_pat = 9"), 1);
}

TEST_F(Blacklist, BinaryAndHugeLines) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const std::string mega(1 << 20, 'q');
  list("bin", bytes + "\n" + mega + "\nafter.example\n", CMD11);
  load();
  EXPECT_EQ(list_of(mega), "bin");
  EXPECT_EQ(list_of("after.example"), "bin");
  // The bytes up to the first NUL are a line of their own (empty here).
  EXPECT_EQ(list_of(""), "bin");
}

TEST_F(Blacklist, WhichListsAreLoaded) {
  list("short", "short.example\n", "$tenbytes\n");  // exactly 10 bytes
  list("eleven", "eleven.example\n", "$elevenbyt\n");  // 11 bytes
  write_file(pdir + "/nocmd", "nocmd.example\n");
  list("empty", "", CMD11);
  ASSERT_EQ(mkdir((pdir + "/subdir").c_str(), 0755), 0);
  write_file(idir + "/subdir.default", CMD11);
  write_file(path("elsewhere"), "linked.example\n");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), (pdir + "/link").c_str()), 0);
  write_file(idir + "/link.default", CMD11);
  const auto msgs = load();
  EXPECT_EQ(rules_test::count_msg(msgs, "guess short.default have no ipset command"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, "skip pattern file:nocmd"), 1);
  EXPECT_EQ(list_of("eleven.example"), "eleven");
  for (const char* n : {"short.example", "nocmd.example", "linked.example"})
    EXPECT_EQ(list_of(n), "") << n;
  // Only "eleven" made a node: the empty list adds no byte.
  ASSERT_EQ(pat_group->len, 1u);
  EXPECT_EQ(rules_test::count_msg(msgs, "n_pat = 1"), 1);
}

TEST_F(Blacklist, NothingToLoad) {
  // An empty directory: the tables exist and are empty.
  auto msgs = load();
  EXPECT_EQ(pat_list, nullptr);
  ASSERT_NE(pat_table, nullptr);
  EXPECT_EQ(g_hash_table_size(pat_table), 0u);
  EXPECT_EQ(rules_test::count_msg(msgs, "no blacklist loaded"), 1);
  blacklist_free();

  // Missing and wrong directories.
  g_free(configs.default_pattern_dir);
  configs.default_pattern_dir = g_strdup(path("missing").c_str());
  msgs = load();
  EXPECT_EQ(pat_table, nullptr);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].rfind("stat(" + path("missing") + ") failed", 0), 0u) << msgs[0];

  write_file(path("plainfile"), "x\n");
  g_free(configs.default_pattern_dir);
  configs.default_pattern_dir = g_strdup(path("plainfile").c_str());
  msgs = load();
  EXPECT_EQ(rules_test::count_msg(
                msgs, "'" + path("plainfile") + "' and '" + idir + "' must both are directory"),
            1);
  EXPECT_EQ(pat_table, nullptr);
}

TEST_F(Blacklist, AMillionNames) {
  std::string names;
  names.reserve(20'000'000);
  for (int i = 0; i < 1'000'000; ++i) names += "n" + std::to_string(i) + ".big.example\n";
  list("big", names, CMD11);
  const auto msgs = load();
  EXPECT_EQ(rules_test::count_msg(msgs, "n_pat = 1000000"), 1);
  EXPECT_EQ(g_hash_table_size(pat_table), 1'000'000u);
  for (int i : {0, 1, 4711, 999'999}) EXPECT_EQ(list_of("n" + std::to_string(i) + ".big.example"), "big");
  EXPECT_EQ(list_of("n1000000.big.example"), "");
}

TEST_F(Blacklist, AListThatWouldPass4GiBIsRefused) {
  list("small", "small.example\n", CMD11);
  // A sparse file: its size is real, its blocks are not.
  const std::string huge = pdir + "/huge";
  const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(PAT_BUFFER_MAX)), 0);
  close(fd);
  write_file(idir + "/huge.default", CMD11);
  const auto msgs = load();
  EXPECT_EQ(rules_test::count_msg(msgs, "huge refused: the blacklist would pass 4 GiB"), 1);
  EXPECT_EQ(list_of("small.example"), "small");
  ASSERT_EQ(pat_group->len, 1u);
}

TEST(CommandFile, LineRules) {
  const std::string c127(127, 'c');
  const std::string c300(300, 'k');
  struct row {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"file order", "one\ntwo\nthree\n", {"one", "two", "three"}},
      {"blanks only: an empty command", "   \t\n", {""}},
      {"just $", "$\n", {"$"}},
      {"blanks after a set name go", "$myset \t \n", {"$myset"}},
      {"blanks before $ stay", "  $myset\n", {"  $myset"}},
      {"CR LF like LF", "a\r\nb\r\n", {"a", "b"}},
      {"vertical tab and form feed are trimmed", "a\v\f\n", {"a"}},
      {"127 characters: one command", c127 + "\n", {c127}},
      {"a long command stays whole", c300 + "\nnext\n", {c300, "next"}},
      {"last line without LF", "x\ny", {"x", "y"}},
      {"a NUL byte ends a line's text", "ab\0cd\nef\n"s, {"ab", "ef"}},
      {"a megabyte line is one command", std::string(1 << 20, 'm') + "\nz\n",
       {std::string(1 << 20, 'm'), "z"}},
      {"CR alone ends no line", "a\rb\rc", {"a\rb\rc"}},
  };
  for (const auto& r : rows) {
    pat_node node{0, g_strdup("n"), nullptr};
    FILE* in = fmemopen(const_cast<char*>(r.bytes.data()), r.bytes.size(), "r");
    ASSERT_NE(in, nullptr);
    pat_node_save_cmds(&node, in);  // closes the stream
    std::vector<std::string> got;
    for (const GSList* l = node.cmds; l; l = l->next) got.push_back(static_cast<char*>(l->data));
    EXPECT_EQ(got, r.want) << r.what;
    g_free(node.name);
    g_slist_free_full(node.cmds, g_free);
  }
  pat_node node{0, nullptr, nullptr};
  pat_node_save_cmds(&node, nullptr);
  EXPECT_EQ(node.cmds, nullptr);
}

TEST_F(Blacklist, CommandFilesReload) {
  list("keep", "keep.example\n", "$set_keep_old\n");
  list("empty", "empty.example\n", "$set_empty_old\n");
  list("shrink", "shrink.example\n", "$set_shrink_old\n");
  load();
  std::filesystem::remove(idir + "/keep.default");
  write_file(idir + "/empty.default", "");
  write_file(idir + "/shrink.default", "$s\n");
  write_file(idir + "/unknown.default", "$whatever_it_is\n");
  load_ipset_files(idir.c_str());
  EXPECT_EQ(cmds_of("keep"), std::vector<std::string>{"$set_keep_old"});
  EXPECT_TRUE(cmds_of("empty").empty());
  EXPECT_EQ(cmds_of("shrink"), std::vector<std::string>{"$s"});
  EXPECT_TRUE(cmds_of("unknown").empty());

  // A hit on the emptied list starts nothing.
  domain* d = cached("empty.example", {"192.0.2.1"});
  const uint32_t client = test_util::ip("10.0.0.9");
  testing::internal::CaptureStderr();
  domain_regex_check(d, &client);
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(rules_test::count_msg(msgs, "'empty' have no commands"), 1);
  EXPECT_EQ(runner_running(), 0u);
  // A directory that cannot be opened changes nothing.
  load_ipset_files(path("missing").c_str());
  EXPECT_EQ(cmds_of("shrink"), std::vector<std::string>{"$s"});
  // A command file turned into a link to a device keeps the list's
  // commands, like a missing one, instead of being read without end.
  std::filesystem::remove(idir + "/shrink.default");
  ASSERT_EQ(symlink("/dev/zero", (idir + "/shrink.default").c_str()), 0);
  testing::internal::CaptureStderr();
  load_ipset_files(idir.c_str());
  const auto dev = rules_test::messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(cmds_of("shrink"), std::vector<std::string>{"$s"});
  EXPECT_EQ(rules_test::count_msg(dev, "[shrink.default] is not a regular file: skipped"), 1);
}

TEST_F(Blacklist, ReloadWithoutBlacklist) {
  testing::internal::CaptureStderr();
  load_ipset_files(idir.c_str());
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(msgs, std::vector<std::string>{"pat_table must create first"});
}

TEST_F(Blacklist, MatchingWithTheWwwRule) {
  const std::string out = path("out");
  list("bl", "bl.example\nwww\n", "echo bl $IP >> " + out + "\n");
  load();
  const uint32_t client = test_util::ip("10.0.0.9");
  struct row {
    const char* name;
    bool match;
  };
  const row rows[] = {
      {"bl.example", true},       {"www.bl.example", true}, {"WWW.bl.example", true},
      {"wWw.bl.example", true},   {"www", true},            {"sub.bl.example", false},
      {"wwwbl.example", false},   {"BL.example", false},    {"www.www.bl.example", false},
      {"bl.example.org", false},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(out);
    domain* d = cached(r.name, {"192.0.2.1"});
    testing::internal::CaptureStderr();
    domain_regex_check(d, &client);
    run_until_idle();
    const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(rules_test::file_lines(out).size(), r.match ? 1u : 0u) << r.name;
    if (r.match) {
      const std::string lookup = g_ascii_strncasecmp(r.name, "www.", 4) == 0 ? r.name + 4 : r.name;
      EXPECT_EQ(rules_test::count_msg(msgs, "[" + lookup + "] Match blacklist [bl]"), 1) << r.name;
    }
    clear_domain(d);
  }
  // Without a client address (a re-check) the blacklist is not consulted.
  std::filesystem::remove(out);
  domain* d = cached("bl.example", {"192.0.2.1"});
  domain_regex_check(d, nullptr);
  run_until_idle();
  EXPECT_TRUE(rules_test::file_lines(out).empty());
}

}  // namespace
