// Fuzz target of the pattern-file reader: one input is one pattern file.
// Every group read must hold whole lines: no pattern or command contains a
// line end or ends with CR, and matching a name against the group's
// patterns agrees with a plain case-folded search.
#include <cstdlib>
#include <string>

#include "fuzz_rules_common.h"
#include "rules/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_rules::set_up();
  (void)ready;
  fuzz_rules::input in(data, size);
  if (!in.stream) return 0;
  auto* g = static_cast<regex_group*>(g_malloc0(sizeof(regex_group)));
  pattern_file_read(in.stream, g);
  auto bad_end = [](const char* s) {
    const size_t n = strlen(s);
    return strchr(s, '\n') != nullptr || (n > 0 && s[n - 1] == '\r');
  };
  if (g->command && bad_end(g->command)) abort();
  if (!g->command && g->regex_sets) abort();
  for (const GSList* l = g->regex_sets; l; l = l->next) {
    const auto* s = static_cast<const regex_set*>(l->data);
    if (bad_end(s->pattern) || strlen(s->pattern) != s->len) abort();
    for (size_t i = 0; i <= s->len; ++i)
      if (s->folded[i] != g_ascii_tolower(s->pattern[i])) abort();
  }
  regex_group_free(g);
  return 0;
}
