// Fuzz target of the blacklist buffer cutting. The first input byte picks a
// number of lists (1 to 8), the next ones where the rest of the input is
// split into their files; the lists are appended as the loader appends them
// (a NUL closes a last line without LF) and the buffer is cut. Every line
// must then be found in pat_table under a line number that pat_group_search
// credits to the list that holds it, counted here independently.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_rules_common.h"
#include "rules/blacklist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_rules::set_up();
  (void)ready;
  if (size < 1) return 0;
  const size_t lists = 1 + data[0] % 8;
  size_t at = 1;
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < lists && at < size; ++i) cuts.push_back(data[at++]);
  const uint8_t* body = data + at;
  const size_t body_size = size - at;

  // The lists' bytes, as load_file appends them.
  std::string buf;
  std::vector<uint32_t> list_of_line;
  std::vector<pat_node*> nodes;
  size_t from = 0;
  for (size_t i = 0; i < lists; ++i) {
    size_t to = i < cuts.size() ? from + cuts[i] : body_size;
    if (to > body_size) to = body_size;
    if (to > from) {
      buf.append(reinterpret_cast<const char*>(body + from), to - from);
      if (buf.back() != '\n') buf.push_back('\0');
      nodes.push_back(
          new pat_node{static_cast<uint32_t>(buf.size()), g_strdup("l"), nullptr});
    }
    from = to;
  }
  if (nodes.empty()) return 0;
  // Which list each line belongs to, by its line ends.
  size_t node = 0;
  for (size_t k = 0; k < buf.size(); ++k) {
    if (buf[k] == '\n' || buf[k] == '\0') list_of_line.push_back(static_cast<uint32_t>(node));
    if (k + 1 == nodes[node]->index) ++node;
  }

  // Exactly the buffer's size plus its closing NUL, on the heap.
  std::unique_ptr<char[]> heap(new char[buf.size() + 1]);
  memcpy(heap.get(), buf.data(), buf.size());
  heap[buf.size()] = '\0';
  pat_group = g_ptr_array_new();
  for (pat_node* n : nodes) {
    pat_node* owned = pat_node_alloc();
    *owned = *n;
    delete n;
    g_ptr_array_add(pat_group, owned);
  }
  pat_table = g_hash_table_new(g_str_hash, g_str_equal);
  const uint32_t count = pat_count_lines(heap.get(), buf.size());
  if (count != list_of_line.size()) abort();
  char** lines = pat_buffer_cut(heap.get(), buf.size(), count);
  for (uint32_t j = 0; j < count; ++j) {
    gpointer v;
    if (!g_hash_table_lookup_extended(pat_table, lines[j], nullptr, &v)) abort();
    const uint32_t line = GPOINTER_TO_UINT(v);  // the text's last occurrence
    if (line < j || line >= count) abort();
    const int found = pat_group_search(0, static_cast<int>(pat_group->len) - 1, line);
    if (found < 0 || static_cast<uint32_t>(found) != list_of_line[line]) abort();
  }
  if (lines[count] != nullptr) abort();
  g_free(lines);
  g_hash_table_destroy(pat_table);
  pat_table = nullptr;
  for (guint i = 0; i < pat_group->len; ++i)
    pat_node_free(static_cast<pat_node*>(g_ptr_array_index(pat_group, i)));
  g_ptr_array_free(pat_group, TRUE);
  pat_group = nullptr;
  return 0;
}
