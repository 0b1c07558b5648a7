#include "core/configs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "log_lines.h"
#include "core/syslog_sink.h"

namespace {

struct parse_result {
  bool ok = false;
  std::string error;
  int debug_level = -1;
  int debug_syslog = -1;
  gboolean version = FALSE;
};

// Parses a command line (program name excluded) into `configs` the way the
// daemon does: its option table as the main group of a GOption parser.
parse_result parse(const std::vector<std::string>& args) {
  parse_result r;
  std::vector<std::string> store = {"namelens"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(store.size());
  char** av = argv.data();

  GOptionEntry entries[CONFIG_OPTION_COUNT + 1];
  config_option_entries(entries, &configs, &r.debug_level, &r.debug_syslog, &r.version);
  GOptionContext* ctx = g_option_context_new(nullptr);
  g_option_context_add_main_entries(ctx, entries, nullptr);
  GError* err = nullptr;
  r.ok = g_option_context_parse(ctx, &argc, &av, &err);
  if (err) {
    r.error = err->message;
    g_error_free(err);
  }
  g_option_context_free(ctx);
  return r;
}

void fresh() {
  config_init(&configs);
  enable_syslog.store(-1);
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The messages of config_print's lines, position prefix removed.
std::vector<std::string> print_messages(const std::string& out) {
  return messages_of(out, "[INFO]   ", "config_print");
}

TEST(ConfigCheck, ValuesThatMeanNothingAreABadCommandLine) {
  struct row {
    std::vector<std::string> args;
    std::string error;  // "" for a good line
  };
  const row rows[] = {
      {{}, ""},
      {{"-d", "0", "-D", "8"}, ""},
      {{"-d", "42"}, "--debug_level (-d) must be a level from 0 to 8, not 42"},
      {{"-d", "-1"}, "--debug_level (-d) must be a level from 0 to 8, not -1"},
      {{"-D", "-1"}, "--debug_syslog (-D) must be a level from 0 to 8, not -1"},
      {{"-D", "9", "-d", "3"}, "--debug_syslog (-D) must be a level from 0 to 8, not 9"},
      {{"--command_timeout", "0"}, "--command_timeout must be 1 second or more, not 0"},
      {{"--command_timeout", "1"}, ""},
      {{"-d", "7", "stray"}, "unexpected argument [stray]: namelens takes options only"},
      {{"--", "-d"}, "unexpected argument [-d]: namelens takes options only"},
  };
  for (const auto& r : rows) {
    fresh();
    std::vector<std::string> store = {"namelens"};
    store.insert(store.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(store.size());
    char** av = argv.data();
    int debug_level = CONFIG_LEVEL_UNSET, debug_syslog = CONFIG_LEVEL_UNSET;
    gboolean version = FALSE;
    GOptionEntry entries[CONFIG_OPTION_COUNT + 1];
    config_option_entries(entries, &configs, &debug_level, &debug_syslog, &version);
    GOptionContext* ctx = g_option_context_new(nullptr);
    g_option_context_add_main_entries(ctx, entries, nullptr);
    ASSERT_TRUE(g_option_context_parse(ctx, &argc, &av, nullptr)) << join(r.args);
    g_option_context_free(ctx);
    EXPECT_EQ(config_check(&configs, debug_level, debug_syslog, argc, av), r.error)
        << join(r.args);
    config_free(&configs);
  }
}

}  // namespace

TEST(ConfigLevels, EveryRowOfTheLevelRule) {
  const struct {
    std::vector<std::string> args;
    uint8_t debug;
    int syslog_switch;
    bool foreground;
  } rows[] = {
      {{}, 0xF0, -1, false},
      {{"-d", "7"}, 0x07, -1, true},
      {{"-d", "0"}, 0x00, -1, false},
      {{"-D", "6"}, 0x66, 1, false},
      {{"-D", "6", "-d", "8"}, 0x68, 1, true},
      {{"-d", "8", "-D", "6"}, 0x68, 1, true},
      {{"-D", "3", "-d", "0"}, 0x30, 1, false},
      {{"-d", "-1"}, 0xF0, -1, false},
      {{"-D", "6", "-d", "-1"}, 0x66, 1, false},
      {{"--debug_syslog=5", "--debug_level", "2"}, 0x52, 1, true},
      // Not limited to 0..8: a large -d spills into the syslog nibble.
      {{"-d", "18"}, 0x12, -1, true},
  };
  for (const auto& row : rows) {
    fresh();
    const auto r = parse(row.args);
    ASSERT_TRUE(r.ok) << join(row.args) << ": " << r.error;
    config_apply_levels(&configs, r.debug_level, r.debug_syslog);
    EXPECT_EQ(configs.debug.load(), row.debug) << join(row.args);
    EXPECT_EQ(enable_syslog.load(), row.syslog_switch) << join(row.args);
    EXPECT_EQ(config_foreground(r.debug_level), row.foreground) << join(row.args);
    config_free(&configs);
  }
}

TEST(ConfigPrint, EightLinesWithAbsentTexts) {
  fresh();
  const auto r = parse({"-d", "6"});
  ASSERT_TRUE(r.ok) << r.error;
  config_apply_levels(&configs, r.debug_level, r.debug_syslog);
  testing::internal::CaptureStderr();
  config_print(&configs);
  const auto msgs = print_messages(testing::internal::GetCapturedStderr());
  const std::vector<std::string> expected = {
      "debug level:         06", "unix socket:         (null)", "pattern dir:         (null)",
      "exclude list file:   (null)", "default_pattern_dir: (null)", "default_ipset_dir:   (null)",
      "sniffer_ssl:         01", "if_file:             (null)"};
  EXPECT_EQ(msgs, expected);
  config_free(&configs);
}

TEST(ConfigPrint, EveryTextOptionLandsInItsField) {
  fresh();
  const auto r = parse({"-d", "6", "-u", "/run/nl.sock", "-f", "/pat", "-e", "/ex.txt",
                        "--default_pattern_dir", "/dp", "--default_ipset_dir=/di", "-s", "-i",
                        "/if.txt", "left", "over"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.version);
  config_apply_levels(&configs, r.debug_level, r.debug_syslog);
  testing::internal::CaptureStderr();
  config_print(&configs);
  const auto msgs = print_messages(testing::internal::GetCapturedStderr());
  const std::vector<std::string> expected = {
      "debug level:         06", "unix socket:         /run/nl.sock",
      "pattern dir:         /pat", "exclude list file:   /ex.txt",
      "default_pattern_dir: /dp", "default_ipset_dir:   /di",
      "sniffer_ssl:         01", "if_file:             /if.txt"};
  EXPECT_EQ(msgs, expected);
  config_free(&configs);
}

TEST(ConfigPrint, DefaultThresholdsPrintF0ToSyslogOnly) {
  // With no level options the lines reach stderr nowhere; once syslog is
  // switched on they all go there, carrying the F0 value.
  const auto cap = run_with_syslog([] {
    config_init(&configs);
    config_apply_levels(&configs, -1, -1);
    enable_syslog.store(1);
    config_print(&configs);
  });
  ASSERT_EQ(cap.error, "");
  EXPECT_EQ(cap.stderr_text, "");
  std::string all;
  for (const auto& d : cap.datagrams) {
    int prio;
    all += syslog_message(d, &prio);
    EXPECT_EQ(prio, LOG_DAEMON | LOG_INFO);
  }
  const auto msgs = print_messages(all);
  ASSERT_EQ(msgs.size(), 8u) << all;
  EXPECT_EQ(msgs[0], "debug level:         F0");
  EXPECT_EQ(msgs[6], "sniffer_ssl:         01");
}

TEST(ConfigOptions, SnifferSslStaysOneWithAndWithoutFlag) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-s"}, {"--sniffer_ssl"}}) {
    fresh();
    const auto r = parse(args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(configs.sniffer_ssl & 0xff, 1) << join(args);
    config_free(&configs);
  }
}

TEST(ConfigOptions, VersionFlag) {
  fresh();
  auto r = parse({"-v"});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.version);
  r = parse({"--version"});
  EXPECT_TRUE(r.version);
  config_free(&configs);
}

TEST(ConfigOptions, ParserRejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"-x"},         {"-d"},         {"-u"},        {"-d", "abc"},
      {"-D", "7x"}, {"--debug_level=1.5"}, {"-d", ""}, {"-i"},
  };
  for (const auto& args : bad) {
    fresh();
    const auto r = parse(args);
    EXPECT_FALSE(r.ok) << join(args);
    EXPECT_NE(r.error, "") << join(args);
    config_free(&configs);
  }
}
