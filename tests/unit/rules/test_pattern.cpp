// Pattern files and groups: the line rules of a pattern file as a table of
// crafted files, the directory walk over hostile entries, reloads, and the
// matching of domain names against the groups with commands run by the real
// shell.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <memory>

#include <pcap/pcap.h>

#include "cache/dnsparse.h"
#include "rules/lines.h"
#include "rules/pattern.h"
#include "rules/pattern_automaton.h"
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

TEST_F(PatternDir, EveryRegularFileButDotsIsAGroup) {
  write_file(pdir + "/plain", "cmd-plain\np\n");
  write_file(pdir + "/.hidden", "cmd-hidden\n");
  write_file(pdir + "/backup~", "cmd-backup\n");
  write_file(path("outside"), "cmd-link\nq\n");
  ASSERT_EQ(symlink(path("outside").c_str(), (pdir + "/link").c_str()), 0);
  ASSERT_EQ(symlink(path("missing").c_str(), (pdir + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((pdir + "/subdir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((pdir + "/fifo").c_str(), 0644), 0);
  // A device reads without end: a link to one must not hold the daemon.
  ASSERT_EQ(symlink("/dev/zero", (pdir + "/zero").c_str()), 0);
  // A file past the bound is refused whole, not read in part.
  {
    const int fd = open((pdir + "/huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, RULE_FILE_MAX_BYTES + 1), 0);
    close(fd);
  }
  write_file(pdir + "/binary", std::string("\0\xff\n\x01", 4));
  testing::internal::CaptureStderr();
  load_pattern_file();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  const std::vector<group_view> g = groups();
  // The dangling link cannot be opened: no group, no line. The directory,
  // the FIFO, the device and the oversized file are refused with a line each.
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].command, "");  // the binary file: its text ends at the NUL
  EXPECT_EQ(g[0].patterns, std::vector<std::string>{"\x01"});
  EXPECT_EQ(g[1].command, "cmd-backup");
  EXPECT_EQ(g[2].command, "cmd-hidden");
  EXPECT_EQ(g[3].command, "cmd-link");
  EXPECT_EQ(g[4].command, "cmd-plain");
  for (const char* name : {"subdir", "fifo", "zero"})
    EXPECT_EQ(rules_test::count_msg(msgs, "[" + pdir + "/" + name + "] is not a regular file: skipped"), 1)
        << name;
  EXPECT_EQ(rules_test::count_msg(msgs, "[" + pdir + "/huge] holds " +
                                            std::to_string(RULE_FILE_MAX_BYTES + 1) +
                                            " bytes, more than the " +
                                            std::to_string(RULE_FILE_MAX_BYTES) +
                                            " a rule file may: skipped"),
            1);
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

std::vector<uint8_t> answer_frame(const std::string& name, const std::vector<std::string>& addrs,
                                  const char* client, const char* server = "192.0.2.53") {
  return rules_test::answer_frame(rules_test::labels_of(name), addrs, client, server);
}

void parse(const std::vector<uint8_t>& frame) { rules_test::parse_frame(frame); }

// Commands the runner was handed in a dry run, as "address command".
std::vector<std::string> handed;
void hand(const char* command, const char* address, const char*, const void*, bool) {
  handed.push_back(std::string(address) + " " + command);
}

class AnswerRules : public Matching {
 protected:
  void SetUp() override {
    Matching::SetUp();
    handed.clear();
    ev_now_update(loop);
  }
  void TearDown() override {
    runner_set_dry_run(nullptr);
    ASSERT_TRUE(trusted_resolvers_set(nullptr));
    Matching::TearDown();
  }
};

// An answer acts on the addresses it carries, each once, and on no other
// address cached for its name: a name answered over and over costs work in
// proportion to its answers, not to its cache.
TEST_F(AnswerRules, CommandsRunForTheAnswersOwnAddressesOnce) {
  write_file(pdir + "/g", tag_command("g") + "\nmulti\n");
  load_pattern_file();
  run_until_idle();
  parse(answer_frame("multi.example", {"192.0.2.1", "192.0.2.2"}, "10.0.0.9"));
  run_until_idle();
  EXPECT_EQ(ran(), (std::vector<std::string>{"g 192.0.2.1", "g 192.0.2.2"}));
  // Another answer: one new address listed twice, one cached already.
  std::filesystem::remove(out);
  parse(answer_frame("multi.example", {"192.0.2.3", "192.0.2.3", "192.0.2.1"}, "10.0.0.9"));
  run_until_idle();
  EXPECT_EQ(ran(), (std::vector<std::string>{"g 192.0.2.1", "g 192.0.2.3"}));
  // An answer without an A record acts on nothing.
  std::filesystem::remove(out);
  parse(answer_frame("multi.example", {}, "10.0.0.9"));
  run_until_idle();
  EXPECT_TRUE(ran().empty());
  // An address another name held moves here and is acted on for this name.
  parse(answer_frame("other.example", {"192.0.2.9"}, "10.0.0.9"));
  parse(answer_frame("multi.example", {"192.0.2.9"}, "10.0.0.9"));
  run_until_idle();
  EXPECT_EQ(ran(), (std::vector<std::string>{"g 192.0.2.9"}));
}

TEST_F(AnswerRules, ManyAnswersOfOneNameCostTheirOwnAddresses) {
  write_file(pdir + "/g", "cmd $IP\nbusy\n");
  load_pattern_file();
  run_until_idle();
  runner_set_dry_run(hand);
  constexpr int ANSWERS = 200;
  for (int i = 0; i < ANSWERS; ++i) {
    std::vector<std::string> addrs;
    for (int k = 0; k < 4; ++k)
      addrs.push_back("10.1." + std::to_string(i) + "." + std::to_string(k + 1));
    parse(answer_frame("busy.example", addrs, "10.0.0.9"));
  }
  // Four per answer; walking the cache would hand 4 + 8 + ... + 800.
  EXPECT_EQ(handed.size(), static_cast<size_t>(4 * ANSWERS));
  EXPECT_EQ(static_cast<unsigned>(ans_count()), static_cast<guint>(4 * ANSWERS));
}

// With --trusted_resolvers only the named servers' answers enter the cache
// and act on the rules; a server the client picked itself changes nothing.
TEST_F(AnswerRules, OnlyTrustedResolversAnswersCount) {
  write_file(pdir + "/g", "cmd $IP\nguarded\n");
  load_pattern_file();
  run_until_idle();
  runner_set_dry_run(hand);
  struct row {
    const char* list;
    const char* server;
    bool taken;
  };
  const row rows[] = {
      {nullptr, "203.0.113.7", true},          {"", "203.0.113.7", true},
      {"192.0.2.53", "192.0.2.53", true},      {"192.0.2.53", "192.0.2.54", false},
      {"10.0.0.1, 192.0.2.0/24", "192.0.2.200", true},
      {"192.0.2.0/25", "192.0.2.200", false},  {"0.0.0.0/0", "198.51.100.1", true},
  };
  int n = 0;
  for (const row& r : rows) {
    ASSERT_TRUE(trusted_resolvers_set(r.list)) << (r.list ? r.list : "(null)");
    handed.clear();
    const std::string addr = "198.18.0." + std::to_string(++n);
    parse(answer_frame("guarded.example", {addr}, "10.0.0.9", r.server));
    const uint32_t a = test_util::ip(addr.c_str());
    EXPECT_EQ(ans_find(&a) != nullptr, r.taken) << r.server;
    EXPECT_EQ(handed.size(), r.taken ? 1u : 0u) << r.server;
  }
  // Lists that do not parse are refused with a line naming the entry, and
  // the list in force stays.
  ASSERT_TRUE(trusted_resolvers_set("192.0.2.53"));
  for (const char* bad : {"192.0.2.1/33", "192.0.2.1/", "192.0.2.1/x", "host.example",
                          "192.0.2", "192.0.2.1/8/8", "::1/129", "fd00::/x", "fd00::1::2"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(trusted_resolvers_set(bad)) << bad;
    const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(rules_test::count_msg(msgs, std::string("--trusted_resolvers: [") + bad +
                                              "] is not an address or ADDR/PREFIX (0-32 for "
                                              "IPv4, 0-128 for IPv6)"),
              1)
        << bad;
  }
  EXPECT_TRUE(trusted_resolver(test_util::ip("192.0.2.53")));
  EXPECT_FALSE(trusted_resolver(test_util::ip("192.0.2.54")));

  // IPv6 entries (for --ipv6 answers), prefixes on and off byte bounds;
  // each family's sources are held against that family's entries only.
  ASSERT_TRUE(trusted_resolvers_set("192.0.2.53, fd00:0:51::53, 2001:db8:a0::/43"));
  struct row6 {
    const char* source;
    bool taken;
  };
  for (const row6& r : std::initializer_list<row6>{{"fd00:0:51::53", true},
                                                   {"fd00:0:51::54", false},
                                                   {"2001:db8:a0::1", true},
                                                   {"2001:db8:bf:ffff::1", true},
                                                   {"2001:db8:c0::1", false},
                                                   {"::ffff:192.0.2.53", false}}) {
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, r.source, &a), 1) << r.source;
    EXPECT_EQ(trusted_resolver6(a.s6_addr), r.taken) << r.source;
  }
  EXPECT_TRUE(trusted_resolver(test_util::ip("192.0.2.53")));
  ASSERT_TRUE(trusted_resolvers_set("::/0"));
  EXPECT_FALSE(trusted_resolver(test_util::ip("192.0.2.53"))) << "an IPv6 list trusts no IPv4 source";
  ASSERT_TRUE(trusted_resolvers_set(nullptr));
}

// The re-check after a reload runs between the loop's events, not in the
// signal's turn; a reload during it starts it again with the new groups,
// and the old groups, freed by that reload, are never used again.
TEST_F(AnswerRules, ReloadRechecksInSlicesAndAReloadRestartsIt) {
  constexpr int N = 50000;
  for (int i = 0; i < N; ++i) cached("storm-" + std::to_string(i) + ".example", {});
  // Addresses for a few of them, so that commands come out of the pass.
  constexpr int WITH_ADDRESS = 100;
  for (int i = 0; i < WITH_ADDRESS; ++i) {
    domain* d = domain_find(("storm-" + std::to_string(i * 500) + ".example").c_str());
    ASSERT_NE(d, nullptr);
    const uint32_t addr = htonl(0x0A020000u + static_cast<uint32_t>(i));
    ASSERT_TRUE(ans_add(d, &addr));
  }
  runner_set_dry_run(hand);
  write_file(pdir + "/g", "first $IP\nstorm\n");
  load_pattern_file();
  EXPECT_TRUE(handed.empty());  // nothing in the signal's own turn
  EXPECT_TRUE(pattern_recheck_running());
  ev_run(loop, EVRUN_ONCE);
  EXPECT_TRUE(pattern_recheck_running());  // one slice does not cover 50,000 names
  write_file(pdir + "/g", "second $IP\nstorm\n");
  load_pattern_file();
  run_until_idle();
  size_t first = 0, second = 0;
  for (const auto& h : handed) {
    first += h.find(" first ") != std::string::npos;
    second += h.find(" second ") != std::string::npos;
  }
  EXPECT_LT(first, static_cast<size_t>(WITH_ADDRESS));
  EXPECT_EQ(second, static_cast<size_t>(WITH_ADDRESS));
}

}  // namespace

namespace {

// ---- The automaton against the search pattern by pattern

// A group read from "command\npattern\n...", as a pattern file gives it.
regex_group* group_of(const std::string& bytes) {
  std::unique_ptr<FILE, file_closer> in(
      fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r"));
  auto* g = static_cast<regex_group*>(g_malloc0(sizeof(regex_group)));
  pattern_file_read(in.get(), g);
  return g;
}

// What trying each pattern of each group finds: a group's position when any
// of its folded patterns is a substring of the folded name.
std::vector<uint32_t> found_one_by_one(const GSList* groups, const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = g_ascii_tolower(c);
  std::vector<uint32_t> out;
  uint32_t i = 0;
  for (const GSList* gl = groups; gl; gl = gl->next, ++i)
    for (const GSList* sl = static_cast<const regex_group*>(gl->data)->regex_sets; sl; sl = sl->next)
      if (folded.find(static_cast<const regex_set*>(sl->data)->folded) != std::string::npos) {
        out.push_back(i);
        break;
      }
  return out;
}

std::vector<uint32_t> found_at_once(pattern_automaton* a, const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = g_ascii_tolower(c);
  const uint32_t* hits;
  const size_t n = pattern_automaton_match(a, folded.data(), folded.size(), &hits);
  return std::vector<uint32_t>(hits, hits + n);
}

TEST(PatternAutomaton, FindsWhatEachPatternFindsInATableOfCases) {
  // Groups in list order (the list is built by prepending, as the loader does).
  const char* const files[] = {
      "g0\nexample\n",                  // a word at the start, middle, end
      "g1\nEXAMPLE.COM\n",              // upper case in the file
      "g2\nshe\nhe\nhers\n",            // the classic overlaps
      "g3\n.\n",                        // a dot, across labels
      "g4\n\n",                         // an empty pattern: every name
      "g5\n",                           // no pattern: never
      "g6\n aa\n",                      // a leading blank: never in a name
      "g7\naab\nab\nb\n",               // nested suffixes
      "g8\n\xc3\xa9t\xc3\xa9\n",        // bytes above 127 are not folded
      "g9\nqqqqq\n",                    // long runs of one byte
  };
  GSList* groups = nullptr;
  for (auto it = std::rbegin(files); it != std::rend(files); ++it)
    groups = g_slist_prepend(groups, group_of(*it));
  pattern_automaton* a = pattern_automaton_build(groups);
  ASSERT_NE(a, nullptr);
  const struct {
    const char* name;
    std::vector<uint32_t> want;
  } rows[] = {
      {"example", {0, 4}},  // no dot: not g3
      {"www.Example.COM", {0, 1, 3, 4}},
      {"ushers.test", {2, 3, 4}},
      {"aaab", {4, 7}},
      {"AB", {4, 7}},
      {"b", {4, 7}},
      {"caf\xc3\xa9t\xc3\xa9.fr", {3, 4, 8}},
      {"CAF\xc3\x89T\xc3\x89.fr", {3, 4}},
      {"qqqq", {4}},
      {"xqqqqqx", {4, 9}},
      {"", {4}},
      {" aa", {4, 6}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(found_at_once(a, r.name), found_one_by_one(groups, r.name));
    EXPECT_EQ(found_at_once(a, r.name), r.want);
  }
  pattern_automaton_free(a);
  regex_groups_free(&groups);
}

TEST(PatternAutomaton, FindsWhatEachPatternFindsInRandomNamesAndPatterns) {
  // A small alphabet, so that patterns overlap and share prefixes and
  // suffixes, and names hold many of them.
  uint64_t seed = 7;
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  const char alphabet[] = "abcAB.-";
  auto text = [&](size_t max) {
    std::string s;
    const size_t n = next(max + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[next(sizeof alphabet - 1)];
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    GSList* groups = nullptr;
    const int n_groups = 1 + static_cast<int>(next(30));
    for (int g = 0; g < n_groups; ++g) {
      std::string file = "cmd\n";
      const int n_patterns = static_cast<int>(next(8));
      // Empty patterns are rare: they take the group for every name.
      for (int p = 0; p < n_patterns; ++p) file += (next(50) == 0 ? std::string() : text(6)) + "\n";
      groups = g_slist_prepend(groups, group_of(file));
    }
    pattern_automaton* a = pattern_automaton_build(groups);
    ASSERT_NE(a, nullptr);
    for (int k = 0; k < 500; ++k) {
      const std::string name = text(40);
      ASSERT_EQ(found_at_once(a, name), found_one_by_one(groups, name)) << name;
    }
    pattern_automaton_free(a);
    regex_groups_free(&groups);
  }
}

}  // namespace
