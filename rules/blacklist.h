// The blacklist: name lists loaded once at start-up, each with a file of
// commands that can be reloaded.
//
// The blacklist pattern directory holds one list per regular file, one
// domain name per line. A list is loaded only when the ipset directory holds
// its command file "<list>.default" of at least 11 bytes. All loaded lists
// go back to back into one pattern buffer, which is then cut into
// NUL-terminated lines in place: `pat_table` maps each line's text (a
// pointer into the buffer) to the line's number over the whole buffer, and
// `pat_group` holds one `pat_node` per list in buffer order, whose `index`
// bounds let pat_group_search find the list of any line number without a
// record per line. `pat_list` owns the array of line starts; `pat_buffer`
// is the buffer itself.
//
// Command file: one command per line, trailing white space removed, in file
// order; "$SETNAME" is the short form of the built-in ipset add and
// "@FAMILY TABLE SET" the nftables form (see rules/runner.h); an ill-formed
// "@" line is reported when the file is read. The command files are read again by load_ipset_files.
//
// Line numbers and `index` are 32-bit: a list that would make the buffer
// pass 4 GiB is refused.
//
// Main thread only.
#pragma once

#include <dirent.h>
#include <glib.h>

#include <cstdint>
#include <cstdio>

#include "rules/rules.h"

struct pat_node {
  uint32_t index;  // buffer length after this list; after cutting (2+ lists), lines up to its end
  char* name;      // list file name, owned
  GSList* cmds;    // owned command texts, file order
};

// The store itself (pat_list, pat_buffer, pat_table, pat_group) is declared
// with the rest of the folder's state in rules/rules.h.

// The largest pattern buffer whose byte length and line numbers fit `index`.
constexpr uint64_t PAT_BUFFER_MAX = 0xFFFFFFFFu;

// Loads the blacklist from configs.default_pattern_dir and
// configs.default_ipset_dir into the globals above.
void load_blacklist();

// Loads the lists of pattern_dir whose command files are in ipset_dir.
// Gives the new pat_list (and its line count in *count when count is not
// null), or null when nothing was loaded; pat_table and pat_group exist
// afterwards whenever both directories could be opened.
char** load_pat_list(const char* pattern_dir, const char* ipset_dir, uint32_t* count);

// Appends the file `name` of the open directory to the buffer (absent: a new
// one) and gives the buffer, possibly moved. *len and *cap are its used
// length and reserved capacity. The file's last line always ends with LF or
// NUL inside the buffer, and a NUL follows the used length.
char* load_file(DIR* dir, const char* name, char* buffer, uint64_t* len, uint64_t* cap);

// Lines of a buffer: its LF and NUL bytes over len.
uint32_t pat_count_lines(const char* buffer, uint64_t len);

// Cuts buffer[0..len) into lines in place (CR and line ends become NUL),
// enters every line into pat_table (which must exist) and turns the nodes'
// byte bounds into line bounds. count is pat_count_lines of the buffer, at
// least 1. Gives the new array of count + 2 line starts, closed by null.
char** pat_buffer_cut(char* buffer, uint64_t len, uint32_t count);

// Position in pat_group[lo..hi] of the first node whose index exceeds the
// line number v: the list that holds line v.
int pat_group_search(int lo, int hi, uint32_t v);

// The list that holds `name` exactly (case-sensitive, whole text), or null
// when no list does. Allocates nothing, logs nothing.
const pat_node* blacklist_lookup(const char* name);
// Whether any list name is loaded: the lookup can find something.
bool blacklist_loaded();

pat_node* pat_node_alloc();
void pat_node_free(pat_node* node);

// Multiply by 31 and add each byte as a signed 8-bit value, unsigned 32-bit
// arithmetic: "abc" gives 96354.
uint32_t bkdr_hash(const char* text);

// Fills node->cmds from the stream, in file order, and closes the stream.
// A null stream does nothing.
void pat_node_save_cmds(pat_node* node, FILE* stream);

// Re-reads the command file of every loaded list; a list whose command file
// cannot be opened keeps its commands.
void load_ipset_files(const char* ipset_dir);

// Releases the buffer, pat_list, pat_table and every node (exit, and tests).
void blacklist_free();
