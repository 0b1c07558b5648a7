// Fuzz target of the command-file reader: one input is one "<list>.default"
// file. Commands keep their file order and carry no trailing white space and
// no line end.
#include <cstdlib>

#include "fuzz_rules_common.h"
#include "rules/blacklist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_rules::set_up();
  (void)ready;
  fuzz_rules::input in(data, size);
  if (!in.stream) return 0;
  pat_node node{0, g_strdup("fuzz"), nullptr};
  pat_node_save_cmds(&node, in.release());  // closes the stream
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (size && data[size - 1] != '\n') ++lines;
  if (g_slist_length(node.cmds) != lines) abort();
  for (const GSList* l = node.cmds; l; l = l->next) {
    const auto* c = static_cast<const char*>(l->data);
    const size_t n = strlen(c);
    if (strchr(c, '\n') || (n && strchr(" \t\r\v\f", c[n - 1]))) abort();
  }
  g_free(node.name);
  g_slist_free_full(node.cmds, g_free);
  return 0;
}
