// Diagnostic log: every line of every thread goes through Log.
//
// A line has a level (0..15) and two flags packed into one int. Whether it
// reaches standard error and/or syslog is decided by the two thresholds in
// the debug byte of `configs` (low nibble: stderr, high nibble: syslog) and
// by the process-wide syslog switch `enable_syslog`. The LOG macro tests the
// thresholds before it evaluates its arguments, so a filtered line costs a
// few loads and compares and formats nothing -- arguments of LOG must
// therefore never carry side effects the caller relies on.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/configs.h"

enum log_level : int {
  LV_EMERG = 0,
  LV_ALERT = 1,
  LV_CRIT = 2,
  LV_ERR = 3,
  LV_WARNING = 4,
  LV_NOTICE = 5,
  LV_INFO = 6,
  LV_DEBUG = 7,
  LV_DEBUGV = 8,
};

// Flags in the level argument.
constexpr int LV_NO_ERRNO = 0x10;  // at ERR: no error text appended
constexpr int LV_BARE = 0x20;      // no level name or position; always to stderr
constexpr int LV_ERR_NOERRNO = LV_ERR | LV_NO_ERRNO;  // 0x13

// Syslog switch: negative means off. Starts at -1. Read by every thread.
extern std::atomic<int8_t> enable_syslog;

// Lines of level WARNING or worse that reached Log (that is, passed a
// threshold), since start: what --check counts as problems.
extern std::atomic<unsigned> log_problems;

// True when a line of this level argument would reach at least one output.
inline bool log_wanted(int level) {
  if (level & LV_BARE) return true;
  const int lv = level & 0x0f;
  const uint8_t d = configs.debug.load(std::memory_order_relaxed);
  if (lv <= (d & 0x0f)) return true;
  return lv <= (d >> 4) && enable_syslog.load(std::memory_order_relaxed) >= 0;
}

// The one diagnostic call. `num`, when not null, replaces the thread id in
// the tag. The function name and the error text are inserted as plain text;
// only `fmt` is a format. Safe from any thread; reports no failure.
void Log(const int32_t* num, const char* module, const char* func, int line, int level,
         const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Hex dump of `len` bytes at DEBUGv (len -1: a zero-terminated text).
void Log_bin(const int32_t* num, const char* module, const char* func, int line, const void* data,
             int len);

// Each .cpp defines LOG_MODULE (its module name) before using LOG.
#define LOG(level, ...)                                                    \
  do {                                                                     \
    if (log_wanted(level)) Log(nullptr, LOG_MODULE, __func__, __LINE__, (level), __VA_ARGS__); \
  } while (0)

#define LOG_BIN(data, len) Log_bin(nullptr, LOG_MODULE, __func__, __LINE__, (data), (len))
