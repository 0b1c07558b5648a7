#include "core/log.h"

#include <netdb.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#define LOG_MODULE "log"

std::atomic<int8_t> enable_syslog{-1};
std::atomic<unsigned> log_problems{0};

namespace {

const char* const level_names[16] = {"[EMERG]", "[ALERT]", "[CRIT]",  "[ERR]", "[WARNING]",
                                     "[NOTICE]", "[INFO]", "[DEBUG]", "[DEBUGv]", "",
                                     "",        "",       "",        "",      "",
                                     ""};

constexpr size_t TAG_MAX = 8;

// Appends text to the template so that no '%' in it can act as a conversion.
char* put_plain(char* out, const char* text) {
  for (; *text; ++text) {
    if (*text == '%') *out++ = '%';
    *out++ = *text;
  }
  return out;
}

char* put_raw(char* out, const char* text) {
  size_t n = strlen(text);
  memcpy(out, text, n);
  return out + n;
}

// Worst case of put_plain: every character doubled.
size_t plain_size(const char* text) { return 2 * strlen(text); }

}  // namespace

void Log(const int32_t* num, const char* module, const char* func, int line, int level,
         const char* fmt, ...) {
  (void)module;
  const int saved_errno = errno;
  const int lv = level & 0x0f;
  const bool no_errno = level & LV_NO_ERRNO;
  const bool bare = level & LV_BARE;
  if (lv <= LV_WARNING) log_problems.fetch_add(1, std::memory_order_relaxed);

  const uint8_t d = configs.debug.load(std::memory_order_relaxed);
  const bool to_stderr = bare || lv <= (d & 0x0f);
  const bool to_syslog =
      enable_syslog.load(std::memory_order_relaxed) >= 0 && lv <= (d >> 4);
  if (!to_stderr && !to_syslog) return;

  // Error text, only at ERR without no_errno.
  const char* errtext = "";
  char errbuf[256];
  if (lv == LV_ERR && !no_errno) {
    if (saved_errno > 0)
      errtext = strerror_r(saved_errno, errbuf, sizeof errbuf);
    else if (saved_errno < 0)
      errtext = gai_strerror(saved_errno);
  }

  char tag[TAG_MAX + 1];
  if (num) {
    snprintf(tag, sizeof tag, "[%.04d]", *num);
  } else {
    const auto tid = static_cast<unsigned>(syscall(SYS_gettid));
    if (tid == static_cast<unsigned>(getpid()))
      snprintf(tag, sizeof tag, "[%u]", tid);
    else
      snprintf(tag, sizeof tag, "[+%u]", tid);
  }

  const char* joiner = (fmt[0] != '\0' && saved_errno != 0 && errtext[0] != '\0') ? ": " : "";
  const bool is_err = lv == LV_ERR;

  // Tag 8, padded name 9, "[" ":" 4+ digits "] ", joiner, newline, NUL,
  // plus room for escaped '%' and an int line number of any width.
  const size_t need = TAG_MAX + 9 + plain_size(func) + strlen(fmt) + plain_size(errtext) + 32;
  char stackbuf[1024];
  std::unique_ptr<char[]> heapbuf;
  char* tmpl = stackbuf;
  if (need > sizeof stackbuf) {
    heapbuf.reset(new (std::nothrow) char[need]);
    if (!heapbuf) return;
    tmpl = heapbuf.get();
  }

  auto build = [&](bool bare_layout) {
    char* p = put_raw(tmpl, tag);
    if (bare_layout) {
      p = put_raw(p, fmt);
      if (is_err) {
        p = put_raw(p, joiner);
        p = put_plain(p, errtext);
      }
    } else {
      const char* name = level_names[lv];
      size_t n = strlen(name);
      p = put_raw(p, name);
      for (; n < 9; ++n) *p++ = ' ';
      *p++ = '[';
      p = put_plain(p, func);
      p += snprintf(p, 16, ":%.04d] ", line);
      p = put_raw(p, fmt);
      if (is_err) {
        p = put_raw(p, joiner);
        p = put_plain(p, errtext);
      }
      *p++ = '\n';
    }
    *p = '\0';
  };

  bool built = false;
  if (to_stderr) {
    build(bare);
    built = true;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, tmpl, ap);
    va_end(ap);
  }
  if (to_syslog) {
    if (!built) build(false);
    va_list ap;
    va_start(ap, fmt);
    // Levels 0 to 7 are syslog's own, so that a filter on priority (journalctl
    // -p warning) finds the daemon's errors; DEBUGv and beyond are debug.
    vsyslog(lv <= LV_DEBUG ? lv : LOG_DEBUG, tmpl, ap);
    va_end(ap);
  }
  errno = saved_errno;
}

void Log_bin(const int32_t* num, const char* module, const char* func, int line, const void* data,
             int len) {
  (void)num;
  if (!log_wanted(LV_DEBUGV)) return;
  LOG(LV_DEBUGV, "[%s:%.04d:%s]", module, line, func);
  if (len == -1 && data) len = static_cast<int>(strlen(static_cast<const char*>(data))) + 1;
  if (len <= 0 || !data) {
    LOG(LV_DEBUGV, "(null)");
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const char hex[] = "0123456789ABCDEF";
  for (int off = 0; off < len; off += 16) {
    char row[40 + 2 + 16 + 1];
    char* p = row;
    for (int i = 0; i < 16; ++i) {
      if (off + i < len) {
        *p++ = hex[bytes[off + i] >> 4];
        *p++ = hex[bytes[off + i] & 0x0f];
      } else {
        *p++ = ' ';
        *p++ = ' ';
      }
      if (i & 1) *p++ = ' ';
    }
    *p++ = '\t';
    *p++ = '\t';
    for (int i = 0; i < 16 && off + i < len; ++i) {
      const unsigned char c = bytes[off + i];
      *p++ = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
    }
    *p = '\0';
    LOG(LV_DEBUGV, "%s", row);
  }
}
