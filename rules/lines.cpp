#define LOG_MODULE "namelens"

#include "rules/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

bool rule_file_usable(int fd, const char* name) {
  struct stat st;
  if (fstat(fd, &st) < 0) {
    LOG(LV_WARNING, "[%s] cannot be examined: skipped", name);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    LOG(LV_WARNING, "[%s] is not a regular file: skipped", name);
    return false;
  }
  if (st.st_size > RULE_FILE_MAX_BYTES) {
    LOG(LV_WARNING, "[%s] holds %lld bytes, more than the %lld a rule file may: skipped", name,
        static_cast<long long>(st.st_size), RULE_FILE_MAX_BYTES);
    return false;
  }
  return true;
}

FILE* open_rule_file(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!rule_file_usable(fd, name)) {
    close(fd);
    errno = 0;  // reported already
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  if (!f) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

char* read_line(line_reader* r, size_t* len) {
  if (r->left <= 0) return nullptr;
  char* p = r->buf.release();
  const ssize_t n = getline(&p, &r->cap, r->in);
  r->buf.reset(p);
  if (n < 0) return nullptr;
  r->left -= n;
  *len = strnlen(p, static_cast<size_t>(n));
  p[*len] = '\0';
  return p;
}

size_t trim_line_end(char* text, size_t len) {
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = '\0';
  return len;
}

size_t trim_trailing_space(char* text, size_t len) {
  while (len > 0 && strchr(" \t\r\n\v\f", text[len - 1]) && text[len - 1] != '\0')
    text[--len] = '\0';
  return len;
}
