// Pattern files and groups: the line rules of a pattern file as a table of
// crafted files, the directory walk over hostile entries, reloads, and the
// matching of domain names against the groups with commands run by the real
// shell.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <memory>

#include "rules/lines.h"
#include "rules/pattern.h"
#include "rules_util.h"

namespace {

using rules_test::RulesTest;
using rules_test::write_file;

struct group_view {
  bool has_command;
  std::string command;
  std::vector<std::string> patterns;  // list order: the last line first
};

group_view view_of(const regex_group* g) {
  group_view v{g->command != nullptr, g->command ? g->command : "", {}};
  for (const GSList* l = g->regex_sets; l; l = l->next)
    v.patterns.push_back(static_cast<const regex_set*>(l->data)->pattern);
  return v;
}

group_view read_bytes(const std::string& bytes) {
  std::unique_ptr<FILE, file_closer> in(
      fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r"));
  EXPECT_NE(in, nullptr);
  auto* g = static_cast<regex_group*>(g_malloc0(sizeof(regex_group)));
  if (!bytes.empty()) pattern_file_read(in.get(), g);
  group_view v = view_of(g);
  regex_group_free(g);
  return v;
}

TEST(PatternFile, LineRules) {
  const std::string long127(127, 'x');
  const std::string mega(1 << 20, 'm');
  const std::string long_cmd(300, 'c');
  struct row {
    const char* what;
    std::string bytes;
    group_view want;
  };
  const row rows[] = {
      {"empty file: no command", "", {false, "", {}}},
      {"single line: command, no pattern", "cmd $IP\n", {true, "cmd $IP", {}}},
      {"empty first line: empty command", "\npat\n", {true, "", {"pat"}}},
      {"patterns in reverse file order", "cmd\na\nb\nc\n", {true, "cmd", {"c", "b", "a"}}},
      {"CR LF ends like LF ends", "cmd\r\na\r\nb\r\n", {true, "cmd", {"b", "a"}}},
      {"several CR before LF all go", "cmd\r\r\na\r\r\r\n", {true, "cmd", {"a"}}},
      {"number sign is a pattern", "cmd\n#c\n", {true, "cmd", {"#c"}}},
      {"blanks and tabs are kept", "cmd \n a\t\n", {true, "cmd ", {" a\t"}}},
      {"an empty line is an empty pattern", "cmd\n\nx\n", {true, "cmd", {"x", ""}}},
      {"last line without LF", "cmd\nlast", {true, "cmd", {"last"}}},
      {"127 characters stay one pattern", "cmd\n" + long127 + "\n", {true, "cmd", {long127}}},
      {"a megabyte line is one pattern", "cmd\n" + mega + "\nz\n", {true, "cmd", {"z", mega}}},
      {"a long command keeps its tail", long_cmd + "\np\n", {true, long_cmd, {"p"}}},
      {"a NUL byte ends the line's text", std::string("cmd\nab\0cd\nef\n", 13),
       {true, "cmd", {"ef", "ab"}}},
      {"CR alone ends no line", "cmd\ra\rb\r", {true, "cmd\ra\rb", {}}},
      {"binary bytes are text", std::string("\x01\xff\x80\n\xfe\n", 6),
       {true, "\x01\xff\x80", {"\xfe"}}},
  };
  for (const auto& r : rows) {
    const group_view got = read_bytes(r.bytes);
    EXPECT_EQ(got.has_command, r.want.has_command) << r.what;
    EXPECT_EQ(got.command, r.want.command) << r.what;
    EXPECT_EQ(got.patterns, r.want.patterns) << r.what;
  }
}

class PatternDir : public RulesTest {
 protected:
  std::string pdir;
  void SetUp() override {
    RulesTest::SetUp();
    pdir = path("patterns");
    ASSERT_EQ(mkdir(pdir.c_str(), 0755), 0);
    configs.pattern_dir = g_strdup(pdir.c_str());
  }
  // The groups by command text (directory order is the listing's).
  std::vector<group_view> groups() const {
    std::vector<group_view> out;
    for (const GSList* l = namelens.regex_groups; l; l = l->next)
      out.push_back(view_of(static_cast<const regex_group*>(l->data)));
    std::sort(out.begin(), out.end(), [](const group_view& a, const group_view& b) {
      return std::tie(a.has_command, a.command) < std::tie(b.has_command, b.command);
    });
    return out;
  }
};

TEST_F(PatternDir, EveryEntryButDotsIsAGroup) {
  write_file(pdir + "/plain", "cmd-plain\np\n");
  write_file(pdir + "/.hidden", "cmd-hidden\n");
  write_file(pdir + "/backup~", "cmd-backup\n");
  write_file(path("outside"), "cmd-link\nq\n");
  ASSERT_EQ(symlink(path("outside").c_str(), (pdir + "/link").c_str()), 0);
  ASSERT_EQ(symlink(path("missing").c_str(), (pdir + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((pdir + "/subdir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((pdir + "/fifo").c_str(), 0644), 0);
  write_file(pdir + "/binary", std::string("\0\xff\n\x01", 4));
  load_pattern_file();
  const std::vector<group_view> g = groups();
  // The dangling link cannot be opened: no group. The directory and the
  // FIFO open but yield no line: a group without command that never fires.
  ASSERT_EQ(g.size(), 7u);
  EXPECT_FALSE(g[0].has_command);
  EXPECT_FALSE(g[1].has_command);
  EXPECT_TRUE(g[0].patterns.empty() && g[1].patterns.empty());
  EXPECT_EQ(g[2].command, "");  // the binary file: its text ends at the NUL
  EXPECT_EQ(g[2].patterns, std::vector<std::string>{"\x01"});
  EXPECT_EQ(g[3].command, "cmd-backup");
  EXPECT_EQ(g[4].command, "cmd-hidden");
  EXPECT_EQ(g[5].command, "cmd-link");
  EXPECT_EQ(g[6].command, "cmd-plain");
}

TEST_F(PatternDir, ReloadsReplaceAndAbsentDirectoriesEmpty) {
  write_file(pdir + "/a", "one\nx\n");
  load_pattern_file();
  ASSERT_EQ(groups().size(), 1u);
  write_file(pdir + "/a", "two\ny\n");
  write_file(pdir + "/b", "three\n");
  load_pattern_file();
  const auto g = groups();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].command, "three");
  EXPECT_EQ(g[1].command, "two");
  EXPECT_EQ(g[1].patterns, std::vector<std::string>{"y"});

  std::filesystem::remove_all(pdir);
  load_pattern_file();
  EXPECT_TRUE(groups().empty());

  ASSERT_EQ(mkdir(pdir.c_str(), 0755), 0);
  load_pattern_file();  // empty directory
  EXPECT_TRUE(groups().empty());

  // Option unset: the groups stay as they are.
  write_file(pdir + "/c", "four\n");
  load_pattern_file();
  g_free(configs.pattern_dir);
  configs.pattern_dir = nullptr;
  write_file(pdir + "/d", "five\n");
  load_pattern_file();
  EXPECT_EQ(groups().size(), 1u);
}

// Matching with commands that append the group's tag and the address to a
// file through the real shell.
class Matching : public PatternDir {
 protected:
  std::string out;
  void SetUp() override {
    PatternDir::SetUp();
    out = path("out");
  }
  std::string tag_command(const std::string& tag) const {
    return "echo " + tag + " $IP >> " + out;
  }
  std::vector<std::string> ran() const {
    auto v = rules_test::file_lines(out);
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Matching, GroupsFireOncePerCallAndAllMatchingGroupsFire) {
  write_file(pdir + "/g1", tag_command("g1") + "\nexample\nEXAMPLE.COM\n");
  write_file(pdir + "/g2", tag_command("g2") + "\nwww.\n");
  write_file(pdir + "/g3", tag_command("g3") + "\n example\nnomatch\n");
  load_pattern_file();
  domain* d = cached("WWW.Example.com", {"192.0.2.1", "192.0.2.2"});
  testing::internal::CaptureStderr();
  domain_regex_check(d, nullptr);
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  // g1 matches with both patterns but runs once per address; g3's leading
  // blank never matches a name.
  EXPECT_EQ(ran(), (std::vector<std::string>{"g1 192.0.2.1", "g1 192.0.2.2", "g2 192.0.2.1",
                                             "g2 192.0.2.2"}));
  // The last pattern line is tried first and ends the group.
  EXPECT_EQ(rules_test::count_msg(msgs, "[WWW.Example.com] Match [EXAMPLE.COM]"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, "[WWW.Example.com] Match [example]"), 0);
  EXPECT_EQ(rules_test::count_msg(msgs, "[WWW.Example.com] No match [ example]"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, "[WWW.Example.com] No match [nomatch]"), 1);
}

TEST_F(Matching, CaseAndPosition) {
  struct row {
    const char* name;
    const char* pattern;
    bool match;
  };
  const row rows[] = {
      {"ads.example.com", "ADS", true},        {"ADS.EXAMPLE.COM", "ads", true},
      {"x.ExAmPlE.org", "example", true},      {"example.org", "le.or", true},
      {"example.org", "ORG", true},            {"example.org", "example.org.", false},
      {"example.org", " example", false},      {"example.org", "exampl3", false},
      {"example.org", "", true},
  };
  for (const auto& r : rows) {
    write_file(pdir + "/g", tag_command("hit") + "\n" + r.pattern + "\n");
    load_pattern_file();
    std::filesystem::remove(out);
    domain* d = cached(r.name, {"192.0.2.9"});
    domain_regex_check(d, nullptr);
    run_until_idle();
    EXPECT_EQ(ran().size(), r.match ? 1u : 0u) << r.name << " / [" << r.pattern << "]";
    clear_domain(d);
  }
}

TEST_F(Matching, EdgeGroups) {
  // An empty first line runs an empty command; a single-line file never
  // fires; a group command beginning with "$" is run as written.
  write_file(pdir + "/empty-cmd", "\nhit\n");
  write_file(pdir + "/only-cmd", tag_command("never") + "\n");
  write_file(pdir + "/dollar", "$NOT_SET " + tag_command("dollar") + "\nhit\n");
  load_pattern_file();
  domain* none = cached("hit.nowhere.test", {});
  domain* d = cached("hit.example.test", {"192.0.2.7"});
  testing::internal::CaptureStderr();
  domain_regex_check(none, nullptr);
  domain_regex_check(d, nullptr);
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(ran(), std::vector<std::string>{"dollar 192.0.2.7"});
  EXPECT_EQ(rules_test::count_msg(msgs, "[hit.nowhere.test] Match [hit]"), 2);
  int empty_started = 0;
  const std::string tail = "] for command = []";
  for (const auto& m : msgs)
    empty_started += m.rfind("new child[fd=", 0) == 0 && m.size() > tail.size() &&
                     m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
  EXPECT_EQ(empty_started, 1);
}

TEST_F(Matching, ReloadRechecksCachedDomains) {
  domain* d = cached("cached.example", {"192.0.2.3", "192.0.2.4"});
  (void)d;
  load_pattern_file();
  run_until_idle();
  EXPECT_TRUE(ran().empty());
  write_file(pdir + "/new", tag_command("new") + "\ncached\n");
  load_pattern_file();
  run_until_idle();
  EXPECT_EQ(ran(), (std::vector<std::string>{"new 192.0.2.3", "new 192.0.2.4"}));
}

}  // namespace
