// The exclude list: every line form of the exclude file as a table, the
// prefix rule (a whole decimal number from 0 to 32 or the line is refused),
// the exclude test, and reloads.
#include <arpa/inet.h>

#include "rules/exclude.h"
#include "rules_util.h"

namespace {

using rules_test::RulesTest;
using rules_test::write_file;

class Exclude : public RulesTest {
 protected:
  std::string file;
  void SetUp() override {
    RulesTest::SetUp();
    file = path("exclude");
    configs.exclude_list_file = g_strdup(file.c_str());
  }
  // Entries as "addr/prefix", list order.
  static std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const GSList* l = namelens.exclude_ips; l; l = l->next) {
      const auto* e = static_cast<const exclude_ip*>(l->data);
      char buf[16];
      out.push_back(std::string(ip_format(&e->addr, buf)) + "/" + std::to_string(e->prefix));
    }
    return out;
  }
  static bool excluded(const char* addr) {
    const uint32_t a = test_util::ip(addr);
    return exclude_ip_match(&a);
  }
};

TEST_F(Exclude, LineForms) {
  const std::string mega(1 << 20, '1');
  struct row {
    std::string line;
    std::string entry;    // "" when the line is refused
    std::string message;  // the line's log message
  };
  const row rows[] = {
      {"10.0.0.1", "10.0.0.1/32", "add to list 10.0.0.1/32 (10.0.0.1)"},
      {"10.1.2.3/8", "10.1.2.3/8", "add to list 10.1.2.3/8 (10.0.0.0)"},
      {"0.0.0.0/0", "0.0.0.0/0", "add to list 0.0.0.0/0 (0.0.0.0)"},
      {"192.0.2.77/32", "192.0.2.77/32", "add to list 192.0.2.77/32 (192.0.2.77)"},
      {"192.0.2.77/008", "192.0.2.77/8", "add to list 192.0.2.77/8 (192.0.0.0)"},
      {"172.16.5.4\r", "172.16.5.4/32", "add to list 172.16.5.4/32 (172.16.5.4)"},
      {"10.0.0.0/", "", "[10.0.0.0/] format error"},
      {"10.0.0.0/x", "", "[10.0.0.0/x] format error"},
      {"10.0.0.0/33", "", "[10.0.0.0/33] format error"},
      {"10.0.0.0/256", "", "[10.0.0.0/256] format error"},
      {"10.0.0.0/-1", "", "[10.0.0.0/-1] format error"},
      {"10.0.0.0/ 8", "", "[10.0.0.0/ 8] format error"},
      {"10.0.0.0/8 ", "", "[10.0.0.0/8 ] format error"},
      {"10.0.0.0/99999999999999999999", "", "[10.0.0.0/99999999999999999999] format error"},
      {"host.example", "", "getaddrinfo error: Name or service not known"},
      {"", "", "getaddrinfo error: Name or service not known"},
      {"# a comment", "", "getaddrinfo error: Name or service not known"},
      {" 10.0.0.1", "", "getaddrinfo error: Name or service not known"},
      {"2001:db8::1", "", "getaddrinfo error: Address family for hostname not supported"},
      {mega, "", "getaddrinfo error: Name or service not known"},
  };
  for (const auto& r : rows) {
    write_file(file, r.line + "\n");
    testing::internal::CaptureStderr();
    load_exclude_ip();
    const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
    const std::vector<std::string> want =
        r.entry.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.entry};
    EXPECT_EQ(entries(), want) << r.line.substr(0, 40);
    ASSERT_EQ(msgs.size(), 1u) << r.line.substr(0, 40);
    // ERR lines of this kind carry no system error text.
    EXPECT_EQ(msgs[0], r.message) << r.line.substr(0, 40);
  }
}

TEST_F(Exclude, ListOrderTestAndReloads) {
  write_file(file, "10.0.0.0/8\r\nbad\n10.1.0.0/16\n192.0.2.5\n");
  load_exclude_ip();
  EXPECT_EQ(entries(), (std::vector<std::string>{"192.0.2.5/32", "10.1.0.0/16", "10.0.0.0/8"}));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(excluded("10.1.2.3"));
  EXPECT_TRUE(excluded("10.200.0.1"));
  EXPECT_TRUE(excluded("192.0.2.5"));
  EXPECT_FALSE(excluded("192.0.2.6"));
  EXPECT_FALSE(excluded("11.0.0.0"));
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  // Two entries cover 10.1.2.3: the later line of the file is reported.
  EXPECT_EQ(rules_test::count_msg(msgs, "10.1.2.3 match 10.1.0.0/16 (10.1.0.0) in exclude IP"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, "10.200.0.1 match 10.0.0.0/8 (10.0.0.0) in exclude IP"), 1);

  // The address is kept unmasked, the test masks both sides.
  write_file(file, "10.1.2.3/8\n");
  load_exclude_ip();
  EXPECT_TRUE(excluded("10.9.9.9"));
  EXPECT_FALSE(excluded("11.1.2.3"));

  // /0 covers everything, /32 one address.
  write_file(file, "0.0.0.0/0\n");
  load_exclude_ip();
  EXPECT_TRUE(excluded("203.0.113.200"));

  // The file removed: the list is empty, nothing is excluded.
  std::filesystem::remove(file);
  load_exclude_ip();
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(excluded("203.0.113.200"));

  // The option unset: the list stays as it is.
  write_file(file, "192.0.2.1\n");
  load_exclude_ip();
  g_free(configs.exclude_list_file);
  configs.exclude_list_file = nullptr;
  write_file(path("other"), "192.0.2.2\n");
  load_exclude_ip();
  EXPECT_EQ(entries(), std::vector<std::string>{"192.0.2.1/32"});
}

TEST_F(Exclude, HostileFiles) {
  // Binary bytes, NUL bytes, CR-only line ends, a directory in its place.
  using namespace std::string_literals;
  write_file(file, "\x00\x01\xff\n10.0.0.1\r10.0.0.2\n\x00"s + "10.0.0.3\n10.0.0.4"s);
  load_exclude_ip();
  EXPECT_EQ(entries(), std::vector<std::string>{"10.0.0.4/32"});
  std::filesystem::remove(file);
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  load_exclude_ip();
  EXPECT_TRUE(entries().empty());
  // A device named as the exclude file is refused at once, not read for ever.
  write_file(path("good"), "10.0.0.5\n");
  g_free(configs.exclude_list_file);
  configs.exclude_list_file = g_strdup(path("good").c_str());
  load_exclude_ip();
  ASSERT_EQ(entries(), std::vector<std::string>{"10.0.0.5/32"});
  g_free(configs.exclude_list_file);
  configs.exclude_list_file = g_strdup("/dev/zero");
  testing::internal::CaptureStderr();
  load_exclude_ip();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(rules_test::count_msg(msgs, "[/dev/zero] is not a regular file: skipped"), 1);
}

}  // namespace
