#include "rules/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

FILE* open_rule_file(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

char* read_line(line_reader* r, size_t* len) {
  char* p = r->buf.release();
  const ssize_t n = getline(&p, &r->cap, r->in);
  r->buf.reset(p);
  if (n < 0) return nullptr;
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
