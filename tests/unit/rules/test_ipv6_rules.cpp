// The rules with --ipv6: IPv6 lines of the exclude file (prefixes 0-128)
// and the exclude test over them, and which template runs for an address
// of which family ("$IP" for IPv4, "$IP6" for IPv6), seen through the dry
// run. Without the setting an IPv6 line is refused as before.
#include <arpa/inet.h>

#include <algorithm>

#include "cache/addr6.h"
#include "rules/exclude.h"
#include "rules_util.h"

namespace {

using rules_test::RulesTest;
using rules_test::write_file;

std::vector<uint8_t> v6(const char* text) {
  std::vector<uint8_t> b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

class Ipv6Rules : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    configs.ipv6 = TRUE;
  }
  void TearDown() override {
    configs.ipv6 = FALSE;
    runner_set_dry_run(nullptr);
    RulesTest::TearDown();
  }
};

TEST_F(Ipv6Rules, ExcludeLinesTakeIpv6AddressesAndPrefixes) {
  const std::string file = path("exclude");
  configs.exclude_list_file = g_strdup(file.c_str());
  struct row {
    const char* line;
    bool taken;
  };
  const row lines[] = {
      {"2001:db8::1", true},          {"2001:db8:1::/48", true}, {"::/0", true},
      {"fd00::/7", true},             {"2001:db8::/129", false}, {"2001:db8::/", false},
      {"2001:db8::/x", false},        {"2001:zz8::1", false},    {"2001:db8::1/128", true},
  };
  for (const row& r : lines) {
    write_file(file, std::string(r.line) + "\n");
    testing::internal::CaptureStderr();
    load_exclude_ip();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(namelens.exclude_ips != nullptr, r.taken) << r.line;
  }

  write_file(file, "2001:db8:1::/48\nfd00::/7\n2001:db8::7\n10.0.0.0/8\n");
  load_exclude_ip();
  struct probe {
    const char* addr;
    bool excluded;
  };
  const probe probes[] = {
      {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false}, {"fdff::1", true},
      {"fe00::1", false},           {"2001:db8::7", true},    {"2001:db8::8", false},
  };
  for (const probe& p : probes) EXPECT_EQ(exclude_ip6_match(v6(p.addr).data()), p.excluded) << p.addr;
  // The IPv4 entries and the IPv6 ones do not meet.
  const uint32_t ten = test_util::ip("10.1.2.3");
  EXPECT_TRUE(exclude_ip_match(&ten));
  const uint32_t other = test_util::ip("0.0.0.0");
  EXPECT_FALSE(exclude_ip_match(&other));

  // Without --ipv6 an IPv6 line is refused as it always was.
  configs.ipv6 = FALSE;
  write_file(file, "2001:db8::1\n");
  testing::internal::CaptureStderr();
  load_exclude_ip();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(namelens.exclude_ips, nullptr);
}

std::vector<std::string> dry_commands;

void keep_command(const char* command, const char*, const char*, const void*, bool) {
  dry_commands.emplace_back(command);
}

TEST_F(Ipv6Rules, EachFamilyRunsTheTemplatesOfItsPlaceholder) {
  domain* d = domain_create("t.example", 600);
  ASSERT_NE(d, nullptr);
  const uint32_t four = test_util::ip("192.0.2.1");
  const ip_addr a4 = ip_addr_v4(&four);
  const ip_addr a6 = ip_addr_v6(v6("2001:db8::1").data());
  const ip_addr client = ip_addr_v6(v6("fd00:1::2").data());
  struct row {
    const char* tmpl;
    std::vector<std::string> want;  // commands for a4, then a6
  };
  const row rows[] = {
      {"add4 $IP", {"add4 192.0.2.1"}},
      {"add6 $IP6", {"add6 2001:db8::1"}},
      {"both $IP and $IP6", {"both 192.0.2.1 and $IP6", "both $IP and 2001:db8::1"}},
      {"six first $IP6 then $IP", {"six first $IP6 then 192.0.2.1", "six first 2001:db8::1 then $IP"}},
      {"no placeholder", {"no placeholder"}},
  };
  runner_set_dry_run(keep_command);
  for (const row& r : rows) {
    dry_commands.clear();
    const cmd_ref ref{0, r.tmpl};
    foreach_addr(&a4, &ref, d, &client);
    foreach_addr(&a6, &ref, d, &client);
    EXPECT_EQ(dry_commands, r.want) << r.tmpl;
  }
}

// The re-check after a reload runs over the domain's addresses of both
// families, each by its own placeholder.
TEST_F(Ipv6Rules, TheRecheckRunsOverBothFamilies) {
  domain* d = domain_create("both.example", 600);
  ASSERT_NE(d, nullptr);
  const uint32_t a4 = test_util::ip("192.0.2.7");
  ASSERT_TRUE(ans_add(d, &a4));
  ASSERT_NE(ans6_add(d, v6("2001:db8::7").data()), nullptr);
  for (const char* text : {"six $IP6\nboth.example\n", "four $IP\nboth.example\n"}) {
    auto* g = static_cast<regex_group*>(g_malloc0(sizeof(regex_group)));
    FILE* in = fmemopen(const_cast<char*>(text), strlen(text), "r");
    ASSERT_NE(in, nullptr);
    pattern_file_read(in, g);
    fclose(in);
    namelens.regex_groups = g_slist_prepend(namelens.regex_groups, g);
  }
  dry_commands.clear();
  runner_set_dry_run(keep_command);
  domain_regex_check(d, nullptr);
  std::sort(dry_commands.begin(), dry_commands.end());
  EXPECT_EQ(dry_commands, (std::vector<std::string>{"four 192.0.2.7", "six 2001:db8::7"}));
}

}  // namespace
