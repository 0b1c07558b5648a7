// Whole-line reading of the rule files: pattern files, the exclude file and
// the blacklist command files. A line is every byte up to its LF, of any
// length; the end of the file closes a last line that has no LF. Reading a
// line whole matters: a line cut into pieces would turn its tail into a
// pattern or a shell command of its own.
//
// What a line's text is follows the C-string view the files have always had:
// a NUL byte inside a line ends its text there.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/owned.h"

struct malloc_deleter {
  void operator()(void* p) const { free(p); }
};

// Opens a rule file for reading, close-on-exec. A FIFO or a device among the
// rule files opens without waiting for a writer and reads as empty instead
// of blocking the daemon (O_NONBLOCK). Null when it cannot be opened.
// dir_fd: AT_FDCWD or a directory the name is relative to.
FILE* open_rule_file(int dir_fd, const char* name);

// Reads lines from a stream it does not own.
struct line_reader {
  FILE* in;
  std::unique_ptr<char, malloc_deleter> buf;  // getline's buffer, grown as needed
  size_t cap;
};

inline line_reader line_reader_init(FILE* in) { return line_reader{in, nullptr, 0}; }

// The next line's text, NUL-terminated in the reader's buffer and valid
// until the next call, with its length (up to its LF, or its first NUL byte
// when that comes earlier) in *len. Null at the end of the stream or on a
// read error (reading a directory, for one).
char* read_line(line_reader* r, size_t* len);

// Removes every trailing CR and LF; the text may become empty. Returns the
// new length.
size_t trim_line_end(char* text, size_t len);

// Removes all trailing white space (blank, tab, CR, LF, vertical tab, form
// feed); the text may become empty. Returns the new length.
size_t trim_trailing_space(char* text, size_t len);
