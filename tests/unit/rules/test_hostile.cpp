// Hostile domain names never reach the shell: names with quotes, "$(...)",
// semicolons, backticks and line breaks are matched by a pattern group and
// by the blacklist, through domain_regex_check and through parse_packet
// with a captured answer, and the shell runs exactly the template with the
// dotted address in it: nothing else happens.
#include <pcap/pcap.h>

#include <filesystem>

#include "cache/dnsparse.h"
#include "rules/pattern.h"
#include "rules_util.h"

namespace {

using namespace std::string_literals;
using rules_test::RulesTest;
using rules_test::write_file;

class Hostile : public RulesTest {
 protected:
  std::string out, marker, pdir, ldir, idir;
  void SetUp() override {
    RulesTest::SetUp();
    configs.debug = 0x08;
    out = path("out");
    marker = path("pwned");
    pdir = path("patterns");
    ldir = path("lists");
    idir = path("cmds");
    for (const auto& d : {pdir, ldir, idir}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    configs.pattern_dir = g_strdup(pdir.c_str());
  }
  // Names that would run `touch marker` if any part of them reached a shell.
  std::vector<std::string> names() const {
    return {
        "evil$(touch " + marker + ").example",
        "evil`touch " + marker + "`.example",
        "evil;touch " + marker + ";.example",
        "evil' ; touch " + marker + " ; '.example",
        "evil\" ; touch " + marker + " ; \".example",
        "evil\n touch " + marker + "\n.example",
        "evil|touch " + marker + "&.example",
    };
  }
};

TEST_F(Hostile, NamesThroughMatching) {
  write_file(pdir + "/g", "echo group \"$IP\" >> " + out + "\nevil\n");
  load_pattern_file();
  const auto list = names();
  std::string listed;
  for (const auto& n : list)
    if (n.find('\n') == std::string::npos) listed += n + "\n";
  write_file(ldir + "/bl", listed);
  write_file(idir + "/bl.default", "echo list \"$IP\" >> " + out + "\n");
  configs.default_pattern_dir = g_strdup(ldir.c_str());
  configs.default_ipset_dir = g_strdup(idir.c_str());
  load_blacklist();

  const uint32_t client = test_util::ip("10.0.0.9");
  int listed_names = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string addr = "192.0.2." + std::to_string(i + 1);
    domain* d = cached(list[i], {addr});
    testing::internal::CaptureStderr();
    domain_regex_check(d, &client);
    run_until_idle();
    const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(rules_test::count_msg(msgs, "command = [echo group \"" + addr + "\" >> " + out + "]"),
              1) << list[i];
    const bool in_list = list[i].find('\n') == std::string::npos;
    listed_names += in_list;
    EXPECT_EQ(rules_test::count_msg(msgs, "command = [echo list \"" + addr + "\" >> " + out + "]"),
              in_list ? 1 : 0) << list[i];
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto lines = rules_test::file_lines(out);
  EXPECT_EQ(lines.size(), list.size() + static_cast<size_t>(listed_names));
  for (const auto& l : lines)
    EXPECT_TRUE(l.rfind("group 192.0.2.", 0) == 0 || l.rfind("list 192.0.2.", 0) == 0) << l;
}

TEST_F(Hostile, NamesThroughTheAnswerParser) {
  write_file(pdir + "/g", "echo \"$IP\" >> " + out + "\nevil\n");
  load_pattern_file();
  const std::vector<std::vector<std::string>> questions = {
      {"evil$(touch " + marker + ")", "example"},
      {"evil`touch " + marker + "`", "example"},
      {"evil;touch " + marker + ";", "example"},
      {"evil'\";\n\r touch " + marker, "example"},
      {"evil\\$(touch " + marker + ")", "example"},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < questions.size(); ++i) {
    const std::string addr = "198.51.100." + std::to_string(i + 1);
    const auto frame = rules_test::answer_frame(questions[i], {addr}, "10.0.0.9");
    testing::internal::CaptureStderr();
    rules_test::parse_frame(frame);
    run_until_idle();
    const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(rules_test::count_msg(msgs, "command = [echo \"" + addr + "\" >> " + out + "]"), 1)
        << questions[i][0];
    want.push_back(addr);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(rules_test::file_lines(out), want);
}

}  // namespace
