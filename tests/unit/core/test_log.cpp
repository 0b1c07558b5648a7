#include "core/log.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/configs.h"
#include "log_lines.h"
#include "core/syslog_sink.h"

#define LOG_MODULE "test_log"

// An error text that carries conversions: the log must print it as it is.
// The resolver's texts are the only error texts a test can choose, so this
// one code is answered here and every other goes to the C library.
constexpr int PERCENT_ERRCODE = -9999;
constexpr const char* PERCENT_ERRTEXT = "100%s sure %n %d%%";

const char* gai_strerror(int code) noexcept {
  if (code == PERCENT_ERRCODE) return PERCENT_ERRTEXT;
  using fn = const char* (*)(int);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "gai_strerror"));
  return real ? real(code) : "?";
}

namespace {

std::string main_tag() { return ("[" + std::to_string(getpid()) + "]").substr(0, 8); }

template <typename F>
std::string captured(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

void set_debug(uint8_t d, int8_t syslog_switch = -1) {
  configs.debug.store(d);
  enable_syslog.store(syslog_switch);
}

std::string padded(const std::string& name) { return name + std::string(9 - name.size(), ' '); }

}  // namespace

TEST(LogLayout, LineOfNonErrLevel) {
  set_debug(0x08);
  const std::string out =
      captured([] { Log(nullptr, "configs", "config_print", 32, LV_INFO, "value %d %s", 5, "x"); });
  EXPECT_EQ(out, main_tag() + "[INFO]   [config_print:0032] value 5 x\n");
}

TEST(LogLayout, LevelNamesArePaddedToNine) {
  set_debug(0x0F);
  const std::vector<std::string> names = {"[EMERG]", "[ALERT]",   "[CRIT]",   "[ERR]",
                                          "[WARNING]", "[NOTICE]", "[INFO]",  "[DEBUG]",
                                          "[DEBUGv]", "", "", "", "", "", "", ""};
  for (int lv = 0; lv < 16; ++lv) {
    errno = 0;
    const std::string out = captured([lv] { Log(nullptr, "m", "f", 1, lv, "msg"); });
    EXPECT_EQ(out, main_tag() + padded(names[lv]) + "[f:0001] msg\n") << "level " << lv;
  }
}

TEST(LogLayout, LineNumberHasAtLeastFourDigits) {
  set_debug(0x08);
  const struct {
    int line;
    const char* text;
  } cases[] = {{0, "0000"}, {7, "0007"}, {123, "0123"}, {4321, "4321"}, {56789, "56789"}};
  for (const auto& c : cases) {
    const std::string out = captured([&] { Log(nullptr, "m", "fn", c.line, LV_DEBUG, "x"); });
    EXPECT_EQ(out, main_tag() + "[DEBUG]  [fn:" + c.text + "] x\n") << c.line;
  }
}

TEST(LogTag, MainThreadShowsPidOtherThreadsPlusTid) {
  set_debug(0x08);
  EXPECT_EQ(captured([] { Log(nullptr, "m", "f", 1, LV_INFO, "main"); }),
            main_tag() + "[INFO]   [f:0001] main\n");

  std::string out;
  long tid = 0;
  testing::internal::CaptureStderr();
  std::thread t([&tid] {
    tid = syscall(SYS_gettid);
    Log(nullptr, "m", "f", 1, LV_INFO, "worker");
  });
  t.join();
  out = testing::internal::GetCapturedStderr();
  ASSERT_NE(tid, getpid());
  const std::string tag = ("[+" + std::to_string(tid) + "]").substr(0, 8);
  EXPECT_EQ(out, tag + "[INFO]   [f:0001] worker\n");
}

TEST(LogTag, NumberReplacesThreadIdAndIsCutToEight) {
  set_debug(0x08);
  const struct {
    int32_t num;
    const char* tag;
  } cases[] = {{7, "[0007]"},     {0, "[0000]"},     {123456, "[123456]"},
               {-5, "[-0005]"},   {1234567, "[1234567"}, {-2147483647 - 1, "[-214748"}};
  for (const auto& c : cases) {
    const std::string out = captured([&] { Log(&c.num, "m", "f", 1, LV_INFO, "n"); });
    EXPECT_EQ(out, std::string(c.tag) + "[INFO]   [f:0001] n\n") << c.num;
  }
}

TEST(LogErrorText, AppendedOnlyAtErrByErrnoSign) {
  set_debug(0x08);
  const std::string enoent = strerror(ENOENT);
  const struct {
    int err;
    int level;
    const char* fmt;
    std::string tail;  // what follows "[f:0001] "
  } cases[] = {
      {ENOENT, LV_ERR, "open", "open: " + enoent + "\n"},
      {EAI_NONAME, LV_ERR, "resolve", std::string("resolve: ") + gai_strerror(EAI_NONAME) + "\n"},
      {0, LV_ERR, "plain", "plain\n"},
      {ENOENT, LV_ERR_NOERRNO, "quiet", "quiet\n"},
      {ENOENT, LV_WARNING, "warn", "warn\n"},
      {ENOENT, LV_CRIT, "crit", "crit\n"},
      // Empty format: no joiner, the error text follows the position directly.
      {ENOENT, LV_ERR, "", enoent + "\n"},
  };
  for (const auto& c : cases) {
    const std::string name = (c.level & 0x0f) == LV_ERR       ? "[ERR]"
                             : (c.level & 0x0f) == LV_WARNING ? "[WARNING]"
                                                              : "[CRIT]";
    const std::string out = captured([&] {
      errno = c.err;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
      Log(nullptr, "m", "f", 1, c.level, c.fmt);
#pragma GCC diagnostic pop
    });
    EXPECT_EQ(out, main_tag() + padded(name) + "[f:0001] " + c.tail)
        << "errno " << c.err << " level " << c.level << " fmt '" << c.fmt << "'";
  }
}

TEST(LogPlainText, PercentInFunctionNameAndErrorTextIsNotAConversion) {
  set_debug(0x08);
  EXPECT_EQ(captured([] { Log(nullptr, "m", "f%sn", 1, LV_INFO, "x"); }),
            main_tag() + "[INFO]   [f%sn:0001] x\n");
  EXPECT_EQ(captured([] {
              errno = PERCENT_ERRCODE;
              Log(nullptr, "m", "g%n", 2, LV_ERR, "m %d", 3);
            }),
            main_tag() + "[ERR]    [g%n:0002] m 3: " + PERCENT_ERRTEXT + "\n");
  // A bare line takes the error text as plain text as well.
  EXPECT_EQ(captured([] {
              errno = PERCENT_ERRCODE;
              Log(nullptr, "m", "f", 1, LV_BARE | LV_ERR, "b");
            }),
            main_tag() + "b: " + PERCENT_ERRTEXT);
}

TEST(LogBare, NoNameNoPositionNoNewlineAlwaysOnStderr) {
  set_debug(0x00);  // no ordinary line passes this threshold
  const std::string enoent = strerror(ENOENT);
  const struct {
    int err;
    int level;
    std::string expected_after_tag;
  } cases[] = {
      {ENOENT, LV_BARE | LV_INFO, "b 1"},
      {ENOENT, LV_BARE | LV_DEBUGV, "b 1"},
      {ENOENT, LV_BARE | LV_ERR, "b 1: " + enoent},
      {0, LV_BARE | LV_ERR, "b 1"},
      {ENOENT, LV_BARE | LV_ERR_NOERRNO, "b 1"},
  };
  for (const auto& c : cases) {
    const std::string out = captured([&] {
      errno = c.err;
      Log(nullptr, "m", "f", 1, c.level, "b %d", 1);
    });
    EXPECT_EQ(out, main_tag() + c.expected_after_tag) << "level " << c.level;
  }
  EXPECT_EQ(captured([] { Log(nullptr, "m", "f", 1, LV_INFO, "not bare"); }), "");
}

TEST(LogThreshold, DefaultsLetOnlyLevelZeroThrough) {
  config_init(&configs);
  config_apply_levels(&configs, -1, -1);
  ASSERT_EQ(configs.debug.load(), 0xF0);
  ASSERT_LT(enable_syslog.load(), 0);
  for (int lv = 1; lv < 16; ++lv)
    EXPECT_EQ(captured([lv] { Log(nullptr, "m", "f", 1, lv, "hidden"); }), "") << "level " << lv;
  EXPECT_EQ(captured([] { Log(nullptr, "m", "f", 1, LV_EMERG, "shown"); }),
            main_tag() + "[EMERG]  [f:0001] shown\n");
  config_free(&configs);
}

TEST(LogThreshold, LevelPassesWhenNotAboveTheStderrNibble) {
  set_debug(0x75);  // syslog threshold 7 but syslog off
  EXPECT_NE(captured([] { Log(nullptr, "m", "f", 1, LV_NOTICE, "n"); }), "");
  EXPECT_EQ(captured([] { Log(nullptr, "m", "f", 1, LV_INFO, "i"); }), "");
}

TEST(LogMacro, ArgumentsAreEvaluatedOnlyForWantedLines) {
  int calls = 0;
  auto count = [&calls] { return ++calls; };

  set_debug(0x05);
  const std::string out = captured([&] {
    LOG(LV_INFO, "%d", count());
    LOG(LV_DEBUGV, "%d", count());
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, "");

  captured([&] { LOG(LV_NOTICE, "%d", count()); });
  EXPECT_EQ(calls, 1);

  // Wanted by syslog alone (stderr threshold 0, syslog on with threshold 6).
  set_debug(0x60, 1);
  captured([&] { LOG(LV_INFO, "%d", count()); });
  EXPECT_EQ(calls, 2);
  // Same thresholds with syslog off: not wanted.
  set_debug(0x60, -1);
  captured([&] { LOG(LV_INFO, "%d", count()); });
  EXPECT_EQ(calls, 2);
}

namespace {

// The messages of the DEBUGv lines Log_bin wrote, position prefix removed.
std::vector<std::string> bin_rows(const std::string& out) {
  return messages_of(out, "[DEBUGv] ", "Log_bin");
}

}  // namespace

TEST(LogBin, EighteenBytesGiveHeaderAndTwoRows) {
  set_debug(0x08);
  const unsigned char data[18] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'a', 'b',
                                  'c',  'd',  'e',  'f',  'g',  'h',  '%',  0x01, 'z'};
  const auto rows = bin_rows(captured([&] { Log_bin(nullptr, "dnsparse", "parse", 77, data, 18); }));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "[dnsparse:0077:parse]");
  EXPECT_EQ(rows[1], "001F 207E 7F80 FF61 6263 6465 6667 6825 \t\t.. ~...abcdefgh%");
  const std::string second = "017A" + std::string(36, ' ') + "\t\t.z";
  EXPECT_EQ(rows[2], second);
  EXPECT_EQ(rows[2].find('\t'), 40u);
}

TEST(LogBin, TextLengthAndEmptyData) {
  set_debug(0x08);
  auto rows = bin_rows(captured([] { Log_bin(nullptr, "m", "f", 1, "hi", -1); }));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "6869 00" + std::string(33, ' ') + "\t\thi.");

  for (int len : {0, -2}) {
    rows = bin_rows(captured([len] { Log_bin(nullptr, "m", "f", 9, "abc", len); }));
    ASSERT_EQ(rows.size(), 2u) << len;
    EXPECT_EQ(rows[0], "[m:0009:f]");
    EXPECT_EQ(rows[1], "(null)");
  }

  // Sixteen bytes exactly: one full row, no empty second row.
  rows = bin_rows(captured([] { Log_bin(nullptr, "m", "f", 1, "0123456789abcdef", 16); }));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "3031 3233 3435 3637 3839 6162 6364 6566 \t\t0123456789abcdef");

  set_debug(0x07);
  EXPECT_EQ(captured([] { Log_bin(nullptr, "m", "f", 1, "abc", 3); }), "");
}

TEST(LogSyslog, PriorityByLevelAndMessageEqualsStderrLine) {
  // stderr up to 15, syslog up to 6, syslog switched on.
  const auto cap = run_with_syslog([] {
    configs.debug.store(0x6F);
    enable_syslog.store(-1);
    Log(nullptr, "m", "f", 1, LV_INFO, "while off");
    enable_syslog.store(1);
    for (int lv = 0; lv < 16; ++lv) {
      errno = lv == LV_ERR ? ENOENT : 0;
      Log(nullptr, "m", "f", 100 + lv, lv, "level %d", lv);
    }
    // A bare line always reaches stderr and shares its template with syslog.
    Log(nullptr, "m", "bare_fn", 5, LV_BARE | LV_NOTICE, "bare");
  });
  ASSERT_EQ(cap.error, "");

  // The stderr lines with their newlines (the bare one has none).
  std::vector<std::string> lines = split_lines(cap.stderr_text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) lines[i] += "\n";
  ASSERT_EQ(lines.size(), 18u) << cap.stderr_text;
  EXPECT_NE(lines[0].find("while off"), std::string::npos);
  EXPECT_NE(lines[1 + LV_ERR].find("level 3: " + std::string(strerror(ENOENT)) + "\n"),
            std::string::npos);

  // Levels 0..6 reach syslog, then the bare line.
  ASSERT_EQ(cap.datagrams.size(), 8u);
  for (int lv = 0; lv <= LV_INFO; ++lv) {
    int prio;
    const std::string msg = syslog_message(cap.datagrams[lv], &prio);
    // Each level at the syslog priority of the same number.
    EXPECT_EQ(prio, LOG_DAEMON | lv) << "level " << lv;
    EXPECT_EQ(msg, lines[1 + lv]) << "level " << lv;
  }
  EXPECT_EQ(cap.datagrams[LV_INFO].substr(0, 4), "<30>");
  EXPECT_EQ(cap.datagrams[LV_ERR].substr(0, 4), "<27>");
  EXPECT_EQ(cap.datagrams[LV_WARNING].substr(0, 4), "<28>");
  int prio;
  const std::string bare = syslog_message(cap.datagrams[7], &prio);
  EXPECT_EQ(prio, LOG_DAEMON | LOG_NOTICE);
  const std::string tag = lines[1].substr(0, lines[1].find(']') + 1);
  EXPECT_EQ(lines[17], tag + "bare");
  // Both outputs share the one template, so syslog gets the bare text too.
  EXPECT_EQ(bare, tag + "bare");
}
