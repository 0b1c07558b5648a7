#define LOG_MODULE "namelens"

#include "rules/pattern.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>

#include "cache/addr6.h"
#include "cache/dnsdata.h"
#include "core/alloc.h"
#include "core/configs.h"
#include "core/ipbuf.h"
#include "core/context.h"
#include "core/log.h"
#include "core/owned.h"
#include "rules/blacklist.h"
#include "rules/lines.h"
#include "rules/nft_native.h"
#include "rules/pattern_automaton.h"
#include "rules/rules.h"
#include "rules/runner.h"

namespace {

regex_set* regex_set_make(const char* text, size_t len) {
  auto* s = static_cast<regex_set*>(g_try_malloc(sizeof(regex_set)));
  if (!s) return nullptr;
  s->pattern = static_cast<char*>(g_try_malloc(len + 1));
  s->folded = static_cast<char*>(g_try_malloc(len + 1));
  if (!s->pattern || !s->folded) {
    g_free(s->pattern);
    g_free(s->folded);
    g_free(s);
    return nullptr;
  }
  memcpy(s->pattern, text, len + 1);
  for (size_t i = 0; i <= len; ++i) s->folded[i] = g_ascii_tolower(text[i]);
  s->len = len;
  return s;
}

// A name folded to ASCII lower case, on the stack for any name the parser
// can produce; a longer one (a test's, a tool's) goes to the heap.
struct folded_name {
  char local[1032];
  gchar_ptr heap;
  const char* text;
  size_t len;
};

// False when a name too long for the stack finds no memory: the name is
// then matched against nothing, as any record traffic makes is skipped.
bool fold(const char* name, folded_name* f) {
  f->len = strlen(name);
  char* out = f->local;
  if (f->len >= sizeof f->local) {
    f->heap.reset(static_cast<char*>(g_try_malloc(f->len + 1)));
    if (!f->heap) return false;
    out = f->heap.get();
  }
  // ASCII folding inline: this runs for every answer, and a call per byte
  // costs more than the fold itself.
  for (size_t i = 0; i <= f->len; ++i) {
    const unsigned c = static_cast<unsigned char>(name[i]);
    out[i] = static_cast<char>(c - 'A' < 26u ? c + ('a' - 'A') : c);
  }
  f->text = out;
  return true;
}

// Whether the folded pattern occurs in the folded name. Names are short, so
// a scan for the pattern's first byte beats a general search's set-up.
bool contains(const char* hay, size_t n, const char* needle, size_t m) {
  if (m == 0) return true;
  if (m > n) return false;
  const char* end = hay + n - m + 1;  // last start that leaves room, plus one
  for (const char* p = hay; p < end; ++p) {
    p = static_cast<const char*>(memchr(p, needle[0], static_cast<size_t>(end - p)));
    if (!p) return false;
    if (memcmp(p + 1, needle + 1, m - 1) == 0) return true;
  }
  return false;
}

// The addresses a check runs its commands over: those of one answer, or
// (addrs null) every address cached for the domain.
struct address_set {
  const ans* const* addrs;
  size_t count;
  // --ipv6: the AAAA answer's addresses, and the client of either family
  // (null in a re-check); the addresses go through foreach_addr.
  const ans6* const* addrs6 = nullptr;
  size_t count6 = 0;
  const ip_addr* client = nullptr;
};

void run_one6(const ans6* a, void* user);

struct recheck_args {
  const cmd_ref* ref;
  domain* d;
};

// The same with --ipv6: both families, each address with its own kind.
void run_over_addresses_any(domain* d, const cmd_ref* ref, const address_set& set) {
  if (set.addrs || set.addrs6) {
    for (size_t i = 0; i < set.count; ++i) {
      const ip_addr a = ip_addr_v4(&set.addrs[i]->addr);
      foreach_addr(&a, ref, d, set.client);
    }
    for (size_t i = 0; i < set.count6; ++i) {
      const ip_addr a = ip_addr_v6(set.addrs6[i]->addr);
      foreach_addr(&a, ref, d, set.client);
    }
    return;
  }
  domain_each_ans(d, [&](const ans* v) {
    const ip_addr a = ip_addr_v4(&v->addr);
    foreach_addr(&a, ref, d, set.client);
  });
  recheck_args args{ref, d};
  domain6_foreach(d, run_one6, &args);
}

void run_one6(const ans6* a, void* user) {
  const auto* args = static_cast<const recheck_args*>(user);
  const ip_addr addr = ip_addr_v6(a->addr);
  foreach_addr(&addr, args->ref, args->d, nullptr);
}

// Runs one selected command over the check's addresses.
void run_over_addresses(domain* d, const cmd_ref* ref, const void* client,
                        const address_set& set) {
  if (configs.ipv6) {
    run_over_addresses_any(d, ref, set);
    return;
  }
  if (set.addrs) {
    for (size_t i = 0; i < set.count; ++i) foreach_ip(set.addrs[i], ref, d, client);
    return;
  }
  // Commands only start children: the cache does not change meanwhile.
  domain_each_ans(d, [&](const ans* a) { foreach_ip(a, ref, d, client); });
}

// The groups the automaton finds in the name run their commands, in list
// order. Without the per-pattern lines, that is all that checking each
// pattern would do: a group without a command only logs.
void check_groups_at_once(domain* d, const void* client, const address_set& set,
                          const folded_name& name) {
  const uint32_t* hits;
  const size_t n = pattern_automaton_match(group_automaton, name.text, name.len, &hits);
  for (size_t i = 0; i < n; ++i) {
    const regex_group* g = pattern_automaton_group(group_automaton, hits[i]);
    if (!g->command) continue;
    LOG(LV_DEBUGV, "command template = [%s]", g->command);
    const cmd_ref ref{0, g->command};
    run_over_addresses(d, &ref, client, set);
  }
}

void check_groups(domain* d, const void* client, const address_set& set) {
  folded_name name;
  if (!fold(d->name, &name)) return;
  // Thresholds do not change during a call: the per-pattern line is decided once.
  const bool debug = log_wanted(LV_DEBUG);
  // The automaton answers for the list it was built from; the lines of
  // every pattern tried come from trying each.
  if (!debug && group_automaton && pattern_automaton_groups(group_automaton) == namelens.regex_groups) {
    check_groups_at_once(d, client, set, name);
    return;
  }
  for (GSList* gl = namelens.regex_groups; gl; gl = gl->next) {
    auto* g = static_cast<regex_group*>(gl->data);
    for (GSList* sl = g->regex_sets; sl; sl = sl->next) {
      const auto* s = static_cast<const regex_set*>(sl->data);
      if (!contains(name.text, name.len, s->folded, s->len)) {
        if (debug) LOG(LV_DEBUG, "[%s] No match [%s]", d->name, s->pattern);
        continue;
      }
      LOG(LV_DEBUG, "[%s] Match [%s]", d->name, s->pattern);
      if (!g->command) continue;
      LOG(LV_DEBUGV, "command template = [%s]", g->command);
      const cmd_ref ref{0, g->command};
      run_over_addresses(d, &ref, client, set);
      break;
    }
  }
}

void check_blacklist(domain* d, const void* client, const address_set& set) {
  const char* name = d->name;
  if (g_ascii_strncasecmp(name, "www.", 4) == 0) name += 4;
  const pat_node* node = blacklist_lookup(name);
  if (!node) {
    LOG(LV_DEBUG, "[%s] No match in blacklist", name);
    return;
  }
  LOG(LV_DEBUG, "[%s] Match blacklist [%s]", name, node->name);
  if (!node->cmds) {
    LOG(LV_NOTICE, "'%s' have no commands", node->name);
    return;
  }
  for (const GSList* l = node->cmds; l; l = l->next) {
    const auto* command = static_cast<const char*>(l->data);
    LOG(LV_DEBUGV, "command template = [%s]", command);
    const cmd_ref ref{1, command};
    run_over_addresses(d, &ref, client, set);
  }
}

// The re-check after a reload: every cached domain, in slices between the
// loop's events, so that a reload never holds lookups and captures up for
// the whole cache. The groups are read afresh at each domain, so a reload
// that comes during the pass only restarts it.
void recheck_visit(domain_pass* p, domain* d) {
  (void)p;
  domain_regex_check(d, nullptr);
}

}  // namespace

struct recheck_state {
  domain_pass pass;
};
recheck_state pattern_recheck;
pattern_automaton* group_automaton;

void regex_set_free(regex_set* s) {
  g_free(s->pattern);
  g_free(s->folded);
  g_free(s);
}

void regex_group_free(regex_group* g) {
  g_free(g->command);
  while (g->regex_sets) {
    regex_set_free(static_cast<regex_set*>(g->regex_sets->data));
    g->regex_sets = g_slist_delete_link(g->regex_sets, g->regex_sets);
  }
  g_free(g);
}

void pattern_file_read(FILE* in, regex_group* g) {
  line_reader r = line_reader_init(in);
  size_t len;
  bool first = true;
  while (char* line = read_line(&r, &len)) {
    len = trim_line_end(line, len);
    if (first) {
      g->command = try_strdup(line);
      first = false;
    } else if (regex_set* s = regex_set_make(line, len)) {
      g->regex_sets = g_slist_prepend(g->regex_sets, s);
    }
  }
}

void regex_groups_free(GSList** groups) {
  // The automaton holds the context's groups: it goes first.
  if (groups == &namelens.regex_groups && group_automaton) {
    pattern_automaton_free(group_automaton);
    group_automaton = nullptr;
  }
  while (*groups) {
    regex_group_free(static_cast<regex_group*>((*groups)->data));
    *groups = g_slist_delete_link(*groups, *groups);
  }
}

void load_pattern_file() {
  if (!configs.pattern_dir) return;
  LOG(LV_DEBUG, "pattern dir %s", configs.pattern_dir);
  regex_groups_free(&namelens.regex_groups);
  const dir_ptr dir{opendir(configs.pattern_dir)};
  if (!dir)
    LOG(LV_WARNING, "pattern directory [%s] cannot be read (%s): no pattern group", configs.pattern_dir,
        strerror(errno));
  if (dir) {
    while (const dirent* e = readdir(dir.get())) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      LOG(LV_DEBUG, "name %s", e->d_name);
      const std::string path = std::string(configs.pattern_dir) + "/" + e->d_name;
      const file_ptr in(open_rule_file(AT_FDCWD, path.c_str()));
      if (!in) continue;
      auto* g = static_cast<regex_group*>(g_try_malloc0(sizeof(regex_group)));
      if (!g) continue;
      namelens.regex_groups = g_slist_prepend(namelens.regex_groups, g);
      pattern_file_read(in.get(), g);
      // An ill-formed "@FAMILY TABLE SET" is reported once here and skipped when run.
      if (g->command) (void)nft_form_check(g->command, path.c_str());
    }
  }
  group_automaton = pattern_automaton_build(namelens.regex_groups);
  // The new groups act on what the cache holds now, in slices from the
  // loop's next turn on.
  if (!namelens.domain_table || !loop) return;
  domain_pass_start(&pattern_recheck.pass, recheck_visit, nullptr);
}

bool pattern_recheck_running() { return domain_pass_running(&pattern_recheck.pass); }

void pattern_recheck_cancel() { domain_pass_cancel(&pattern_recheck.pass); }

void domain_regex_check(domain* d, const void* client, const ans* const* addrs, size_t count) {
  address_set set{addrs, count};
  ip_addr client_any{};
  if (configs.ipv6 && client) {
    client_any = ip_addr_v4(client);
    set.client = &client_any;
  }
  if (namelens.regex_groups) check_groups(d, client, set);
  if (client && blacklist_loaded()) check_blacklist(d, client, set);
}

void domain_regex_check6(domain* d, const ip_addr* client, const ans* const* addrs, size_t count,
                         const ans6* const* addrs6, size_t count6) {
  address_set set{addrs, count};
  set.addrs6 = addrs6;
  set.count6 = count6;
  set.client = client;
  // An answer that carried no address at all still names its addresses
  // as an empty list, not the whole domain.
  static const ans* const none[1] = {nullptr};
  if (!set.addrs) set.addrs = none;
  const void* client_bytes = client ? client->bytes : nullptr;
  if (namelens.regex_groups) check_groups(d, client_bytes, set);
  if (client && blacklist_loaded()) check_blacklist(d, client_bytes, set);
}
