// Pattern groups and domain matching.
//
// The pattern directory (configs.pattern_dir) holds one group per entry: the
// file's first line is a command template, every further line a pattern, a
// plain text looked for anywhere in a domain name regardless of ASCII case
// (no regular-expression syntax, no comments; an empty pattern is found in
// every name). Lines are read whole; trailing CR and LF bytes are removed and
// nothing else is trimmed. `namelens.regex_groups` holds the group of the
// file read last first, and each group's `regex_sets` its last pattern line
// first.
//
// domain_regex_check runs, for a cached domain, the command of every group
// with a pattern found in its name and, when the answer's client is known,
// the command lines of the blacklist list that holds the name (without a
// leading "www.", any case) exactly; each through foreach_ip
// (rules/runner.h) over the addresses that the answer carried, or, in the
// re-check after a reload, over every address cached for the domain.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdio>

#include <glib.h>

struct ans;
struct domain;

struct regex_set {
  char* pattern;  // owned, the line as read without its line end
  char* folded;   // owned, pattern in ASCII lower case (what matching compares)
  size_t len;     // bytes of pattern
};

struct regex_group {
  char* command;       // owned; "" for an empty first line, null when the file had no line
  GSList* regex_sets;  // regex_set*, owned, last pattern line first
};

void regex_set_free(regex_set* s);
// Frees the command, then each set in list order, then the group.
void regex_group_free(regex_group* g);
// Frees every group of the list, in order, and leaves it empty.
void regex_groups_free(GSList** groups);

// Reads one pattern file into an empty group: the first line becomes the
// command, each further line a set at the head of regex_sets.
void pattern_file_read(FILE* in, regex_group* g);

// Reloads every group from configs.pattern_dir (unset: nothing changes), then
// re-checks every cached domain without a client address: in slices between
// the loop's events, from its next turn on (a reload during the re-check
// starts it again).
void load_pattern_file();
// Whether the re-check of the last reload is still under way.
bool pattern_recheck_running();
// Stops the re-check (teardown).
void pattern_recheck_cancel();

// Runs the commands that the domain's name selects over the addresses of
// the answer that named it: addrs[0..count), each at most once (the caller
// leaves out repeats), or every address cached for the domain when addrs is
// null. client: the asking host (4 bytes, network order) or null, in which
// case the blacklist is not consulted.
void domain_regex_check(domain* d, const void* client, const ans* const* addrs = nullptr,
                        size_t count = 0);

// The same for the answers that --ipv6 adds (cache/dnsparse.h,
// answer_cached6_fn): a client of either family, the answer's IPv4
// addresses and its IPv6 ones. With --ipv6 the re-check after a reload
// (domain_regex_check without addresses) runs over both families.
struct ans6;
struct ip_addr;
void domain_regex_check6(domain* d, const ip_addr* client, const ans* const* addrs, size_t count,
                         const ans6* const* addrs6, size_t count6);
