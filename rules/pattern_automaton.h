// One automaton over the patterns of every group (Aho-Corasick): a name is
// read once, byte by byte, and comes out with the groups that have at least
// one pattern in it, whatever the number of patterns. It gives the same
// answer as looking for each folded pattern in the folded name (a substring
// test regardless of ASCII case; an empty pattern is in every name), group
// by group.
//
// Built from the groups after each load and kept beside them (it holds
// their records, not copies): it answers for exactly the list it was built
// from, and the groups' owner drops it before that list changes. Main thread
// only (its scratch state is reused by every match).
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

struct pattern_automaton;

// The automaton of every pattern of `groups` (regex_group*, list order), or
// null when memory runs out (matching then takes each pattern in turn).
pattern_automaton* pattern_automaton_build(const GSList* groups);
void pattern_automaton_free(pattern_automaton* a);

// The list the automaton was built from.
const GSList* pattern_automaton_groups(const pattern_automaton* a);

// The groups (their positions in the list, ascending) with a pattern in the
// ASCII-folded name folded[0..len). The array belongs to the automaton and
// is valid until its next match.
size_t pattern_automaton_match(pattern_automaton* a, const char* folded, size_t len,
                               const uint32_t** groups);

// The group at a position of the list the automaton was built from.
struct regex_group* pattern_automaton_group(const pattern_automaton* a, uint32_t position);
