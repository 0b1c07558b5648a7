// Aho-Corasick over the folded patterns: a trie of every pattern, with
// failure links (the longest proper suffix of a node's text that is also a
// node) and output links (the nearest node down the failure chain that ends
// a pattern). Children are kept sorted in one flat array; the root's are a
// direct table, since most bytes of a name start over from the root.
#define LOG_MODULE "namelens"

#include "rules/pattern_automaton.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/log.h"
#include "rules/pattern.h"

struct pattern_automaton {
  const GSList* built_for;
  std::vector<regex_group*> groups;     // list order
  std::vector<uint32_t> always;         // groups with an empty pattern
  // Nodes: 0 is the root.
  std::vector<uint32_t> edge_start;     // node -> first edge; edge_start[n + 1] ends it
  std::vector<uint8_t> edge_byte;       // sorted within a node
  std::vector<uint32_t> edge_to;
  uint32_t root_next[256];              // the root's child by byte, 0: none
  std::vector<uint32_t> fail;
  std::vector<uint32_t> out_link;       // nearest node with output down the chain, 0: none
  std::vector<uint32_t> out_start;      // node -> first group it ends a pattern of
  std::vector<uint32_t> out_groups;
  // Scratch of a match: a stamp per group instead of a cleared set.
  std::vector<uint32_t> stamp;
  uint32_t generation = 0;
  std::vector<uint32_t> hits;
};

namespace {

uint32_t child(const pattern_automaton* a, uint32_t node, uint8_t c) {
  if (node == 0) return a->root_next[c];
  const uint32_t* first = a->edge_to.data();
  for (uint32_t e = a->edge_start[node]; e < a->edge_start[node + 1]; ++e) {
    if (a->edge_byte[e] == c) return first[e];
    if (a->edge_byte[e] > c) break;
  }
  return 0;
}

bool has_output(const pattern_automaton* a, uint32_t node) {
  return a->out_start[node] < a->out_start[node + 1];
}

void build(pattern_automaton* a, const GSList* groups) {
  // The trie, children in a vector per node while it grows.
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> kids(1);
  std::vector<std::vector<uint32_t>> ends(1);
  uint32_t gi = 0;
  for (const GSList* gl = groups; gl; gl = gl->next, ++gi) {
    auto* g = static_cast<regex_group*>(gl->data);
    a->groups.push_back(g);
    for (const GSList* sl = g->regex_sets; sl; sl = sl->next) {
      const auto* s = static_cast<const regex_set*>(sl->data);
      if (s->len == 0) {
        if (a->always.empty() || a->always.back() != gi) a->always.push_back(gi);
        continue;
      }
      uint32_t node = 0;
      for (size_t i = 0; i < s->len; ++i) {
        const auto c = static_cast<uint8_t>(s->folded[i]);
        uint32_t next = 0;
        for (const auto& [b, to] : kids[node])
          if (b == c) next = to;
        if (!next) {
          next = static_cast<uint32_t>(kids.size());
          kids[node].emplace_back(c, next);
          kids.emplace_back();
          ends.emplace_back();
        }
        node = next;
      }
      if (ends[node].empty() || ends[node].back() != gi) ends[node].push_back(gi);
    }
  }
  const size_t n = kids.size();
  a->edge_start.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    std::sort(kids[i].begin(), kids[i].end());
    a->edge_start[i + 1] = a->edge_start[i] + static_cast<uint32_t>(kids[i].size());
  }
  a->edge_byte.reserve(a->edge_start[n]);
  a->edge_to.reserve(a->edge_start[n]);
  for (size_t i = 0; i < n; ++i)
    for (const auto& [b, to] : kids[i]) {
      a->edge_byte.push_back(b);
      a->edge_to.push_back(to);
    }
  std::fill(std::begin(a->root_next), std::end(a->root_next), 0u);
  for (const auto& [b, to] : kids[0]) a->root_next[b] = to;
  a->out_start.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i)
    a->out_start[i + 1] = a->out_start[i] + static_cast<uint32_t>(ends[i].size());
  for (size_t i = 0; i < n; ++i) a->out_groups.insert(a->out_groups.end(), ends[i].begin(), ends[i].end());

  // Failure and output links, breadth first: a node's links come from its
  // parent's, which are done before it.
  a->fail.assign(n, 0);
  a->out_link.assign(n, 0);
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (const auto& [b, to] : kids[0]) queue.push_back(to);
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t u = queue[q];
    for (const auto& [c, v] : kids[u]) {
      uint32_t f = a->fail[u];
      uint32_t to = child(a, f, c);
      while (f != 0 && !to) {
        f = a->fail[f];
        to = child(a, f, c);
      }
      a->fail[v] = to;
      a->out_link[v] = has_output(a, to) ? to : a->out_link[to];
      queue.push_back(v);
    }
  }
  a->stamp.assign(a->groups.size(), 0);
}

void hit(pattern_automaton* a, uint32_t g) {
  if (a->stamp[g] == a->generation) return;
  a->stamp[g] = a->generation;
  a->hits.push_back(g);
}

}  // namespace

pattern_automaton* pattern_automaton_build(const GSList* groups) {
  auto* a = new (std::nothrow) pattern_automaton;
  if (!a) return nullptr;
  a->built_for = groups;
  // The containers throw when memory runs out: the automaton is then left
  // out, and matching goes pattern by pattern as before it.
  try {
    build(a, groups);
    a->hits.reserve(a->groups.size());
  } catch (const std::bad_alloc&) {
    LOG(LV_WARNING, "no memory for the pattern automaton: patterns are tried one by one");
    delete a;
    return nullptr;
  }
  return a;
}

void pattern_automaton_free(pattern_automaton* a) { delete a; }

const GSList* pattern_automaton_groups(const pattern_automaton* a) { return a->built_for; }

regex_group* pattern_automaton_group(const pattern_automaton* a, uint32_t position) {
  return a->groups[position];
}

size_t pattern_automaton_match(pattern_automaton* a, const char* folded, size_t len,
                               const uint32_t** groups) {
  if (++a->generation == 0) {
    // Wrapped: every stamp could read as current.
    std::fill(a->stamp.begin(), a->stamp.end(), 0u);
    a->generation = 1;
  }
  a->hits.clear();  // never beyond its reserve: each group at most once
  for (uint32_t g : a->always) hit(a, g);
  uint32_t node = 0;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<uint8_t>(folded[i]);
    uint32_t to = child(a, node, c);
    while (node != 0 && !to) {
      node = a->fail[node];
      to = child(a, node, c);
    }
    node = to;
    for (uint32_t o = has_output(a, node) ? node : a->out_link[node]; o; o = a->out_link[o])
      for (uint32_t k = a->out_start[o]; k < a->out_start[o + 1]; ++k) hit(a, a->out_groups[k]);
  }
  std::sort(a->hits.begin(), a->hits.end());
  *groups = a->hits.data();
  return a->hits.size();
}
