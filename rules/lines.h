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

// Most bytes one pattern, exclude or command file may hold. Matching scans
// the groups and the exclude list linearly, so files far below this are
// already slow; the bound is there so that a wrong path (a log file, a disk
// image) cannot fill the daemon's memory.
constexpr long long RULE_FILE_MAX_BYTES = 16ll << 20;

// Whether the open descriptor is a rule file the daemon may read: a regular
// file of at most RULE_FILE_MAX_BYTES. A FIFO, a device (/dev/zero reads
// without end), a directory or a socket is reported as not a regular file,
// a larger file as too large, each with a WARNING naming `name`; false then.
bool rule_file_usable(int fd, const char* name);

// Opens a rule file for reading, close-on-exec, if rule_file_usable allows.
// Null when it cannot be opened (errno says why; no message) or when it was
// refused (errno 0; the WARNING is out). The open does not wait for the
// writer of a FIFO (O_NONBLOCK).
// dir_fd: AT_FDCWD or a directory the name is relative to.
FILE* open_rule_file(int dir_fd, const char* name);

// Reads lines from a stream it does not own, at most RULE_FILE_MAX_BYTES in
// all, so that a file that grows while it is read ends all the same.
struct line_reader {
  FILE* in;
  std::unique_ptr<char, malloc_freer> buf;  // getline's buffer, grown as needed
  size_t cap;
  long long left;  // bytes the reader may still take
};

inline line_reader line_reader_init(FILE* in) {
  return line_reader{in, nullptr, 0, RULE_FILE_MAX_BYTES};
}

// The next line's text, NUL-terminated in the reader's buffer and valid
// until the next call, with its length (up to its LF, or its first NUL byte
// when that comes earlier) in *len. Null at the end of the stream, on a
// read error (reading a directory, for one), or once the reader has taken
// RULE_FILE_MAX_BYTES.
char* read_line(line_reader* r, size_t* len);

// Removes every trailing CR and LF; the text may become empty. Returns the
// new length.
size_t trim_line_end(char* text, size_t len);

// Removes all trailing white space (blank, tab, CR, LF, vertical tab, form
// feed); the text may become empty. Returns the new length.
size_t trim_trailing_space(char* text, size_t len);
