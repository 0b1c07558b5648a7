// In-process ipset adds. A set's first add (and an add retried after a
// refusal) goes through libipset's command parser, with error handlers of
// our own: libipset's default handlers print to standard output and end a
// non-interactive process on a parameter problem. The parser's words are
// the refusal reasons the log shows, and a parsed add that lands tells the
// set's type, which the direct adds after it use.
#define LOG_MODULE "ipset_native"

#include "rules/ipset_native.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ev.h>
#include <glib.h>
#include <libipset/ipset.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/container_of.h"
#include "core/log.h"
#include "core/owned.h"
#include "core/stats.h"

namespace {

// Adds to one set sent as one netlink message at most: about 24 bytes each,
// well inside libipset's buffer, and a loop turn's work stays bounded.
constexpr guint BATCH = 256;

// One set's state: its type once learnt, and the adds waiting for it.
struct set_entry {
  char* name;
  const struct ipset_type* type;  // null: the next add goes through the parser
  GArray* pending;                // uint32_t addresses, network order
  bool dirty;                     // on the handle's dirty list
  uint8_t family;                 // --ipv6: 4 or 6 once learnt; 0 not yet
};

void set_entry_free(gpointer p) {
  auto* s = static_cast<set_entry*>(p);
  g_array_free(s->pending, TRUE);
  g_free(s->name);
  g_free(s);
}

}  // namespace

struct ipset_native {
  struct ipset* handle;
  struct ipset_session* session;
  char message[512];      // the last refusal, as libipset words it
  GHashTable* reported;   // "set\nreason" texts already logged
  GHashTable* sets;       // name -> set_entry (owned)
  GPtrArray* dirty;       // set_entry with adds waiting, oldest first
  struct ev_loop* loop;   // null: every add is sent at once
  ev_prepare flush_point;
  bool socket_marked;     // libipset's netlink socket is close-on-exec
};

namespace {

void keep_message(ipset_native* n, const char* text) {
  snprintf(n->message, sizeof n->message, "%s", text && *text ? text : "refused");
  // libipset ends its messages with a line break.
  const size_t len = strlen(n->message);
  if (len && n->message[len - 1] == '\n') n->message[len - 1] = '\0';
}

int custom_error(struct ipset* handle, void* p, int status, const char* fmt, ...) {
  auto* n = static_cast<ipset_native*>(p);
  char text[sizeof n->message];
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
  } else {
    text[0] = '\0';
  }
  if (status != IPSET_NO_PROBLEM) keep_message(n, text);
  ipset_session_report_reset(ipset_session(handle));
  return status;
}

int standard_error(struct ipset* handle, void* p) {
  auto* n = static_cast<ipset_native*>(p);
  struct ipset_session* s = ipset_session(handle);
  const enum ipset_err_type type = ipset_session_report_type(s);
  const bool error = type == IPSET_ERROR || type == IPSET_NOTICE;
  if (error) keep_message(n, ipset_session_report_msg(s));
  ipset_session_report_reset(s);
  return error ? -1 : 0;
}

// Listings are never asked for; anything printed is dropped.
int quiet_out(struct ipset_session*, void*, const char*, ...) { return 0; }

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);  // the listing's own descriptor is not one of ours
    while (const dirent* e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && atoi(e->d_name) != own)
        fds.push_back(atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

// libipset opens its netlink socket without close-on-exec (this version
// when the handle starts, others perhaps at the first command) and keeps
// the descriptor to itself: the netlink sockets that appeared meanwhile are
// marked.
void mark_new_netlink_sockets(ipset_native* n, const std::vector<int>& before) {
  for (const int fd : open_descriptors()) {
    bool known = false;
    for (const int b : before) known = known || b == fd;
    if (known) continue;
    // Only libipset's kind: another thread's netlink socket of another
    // protocol (getifaddrs in the log thread) must not pass for it.
    int domain = 0, protocol = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK)
      continue;
    len = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 ||
        protocol != NETLINK_NETFILTER)
      continue;
    (void)set_cloexec(fd);
    n->socket_marked = true;
  }
}

void report_text(ipset_native* n, const char* set, const char* ip);

// Logs the refusal of addr's add to the set, once per set and reason.
void report(ipset_native* n, const char* set, uint32_t addr) {
  char ip[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr, ip, sizeof ip)) ip[0] = '\0';
  report_text(n, set, ip);
}

// The same with the address's text.
void report_text(ipset_native* n, const char* set, const char* ip) {
  // One line, and one reason for every address: the parser's messages may
  // span lines and name the address they could not take.
  std::string reason(n->message);
  for (char& c : reason)
    if (c == '\n') c = ' ';
  // The key: the set, then the reason with the address taken out.
  std::string key(set);
  key.push_back('\n');
  const size_t ip_len = strlen(ip);
  for (size_t at = 0; at < reason.size();) {
    const size_t hit = ip_len ? reason.find(ip, at) : std::string::npos;
    if (hit == std::string::npos) {
      key.append(reason, at, std::string::npos);
      break;
    }
    key.append(reason, at, hit - at);
    key.push_back('*');
    at = hit + ip_len;
  }
  if (!g_hash_table_contains(n->reported, key.c_str())) {
    g_hash_table_add(n->reported, g_strdup(key.c_str()));
    LOG(LV_ERR_NOERRNO, "ipset add to [%s] refused: %s (reported once for this set and reason)",
        set, reason.c_str());
  }
}

// Types whose element is one IPv4 address: the direct add fills that alone.
bool takes_plain_address(const struct ipset_type* t) {
  return t && t->dimension == IPSET_DIM_ONE && t->elem[IPSET_DIM_ONE - 1].opt == IPSET_OPT_IP &&
         (t->family == NFPROTO_IPV4 || t->family == NFPROTO_IPSET_IPV46);
}

// One "ipset -exist add SET ADDRESS" through libipset's parser, the address
// as text of either family. True when it was refused: n->message then holds
// why (the parser's result does not tell a refusal apart, it is 0 after a
// reported error too: the error handlers, which keep the message, do).
bool parser_add(ipset_native* n, set_entry* s, char* ip) {
  n->message[0] = '\0';
  // The parser reads a leading '-' as an option, not as the set's name, and
  // such a parse fails with a half-built request left in the session that
  // spoils the next add, to whatever set. No such name is sent to it.
  if (s->name[0] == '-') {
    keep_message(n, "a set name beginning with '-' is read as an option");
  } else {
    // "-exist": an address that is already there is a success.
    char prog[] = "ipset", exist[] = "-exist", add[] = "add";
    char* argv[] = {prog, exist, add, s->name, ip, nullptr};
    std::vector<int> before;
    if (!n->socket_marked) before = open_descriptors();
    (void)ipset_parse_argv(n->handle, 5, argv);
    if (!n->socket_marked) mark_new_netlink_sockets(n, before);
  }
  return n->message[0] != '\0';
}

// The add through libipset's parser, which asks the kernel for the set's
// type first. 0 when the address is in the set; the type is then learnt.
// -1 (reported) when refused.
int parsed_add(ipset_native* n, set_entry* s, uint32_t addr) {
  char ip[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr, ip, sizeof ip)) return -1;
  s->type = nullptr;
  if (parser_add(n, s, ip)) {
    report(n, s->name, addr);
    return -1;
  }
  // The type libipset parsed the add for, which the kernel took.
  const struct ipset_type* t = ipset_saved_type(n->session);
  if (takes_plain_address(t)) s->type = t;
  return 0;
}

// The line the kernel named in a refusal of a batch ("Error in line N: "),
// or 0 when the message names none.
guint refused_line(const char* msg) {
  unsigned line = 0;
  if (msg && sscanf(msg, "Error in line %u:", &line) == 1) return line;
  return 0;
}

// Sends count adds to the set, of its learnt type, as one message. 0 when
// all are in; else the 1-based position of the refused one (those before it
// are in, those after it were not looked at), or count + 1 when the refusal
// names no element (none may be in).
guint batched_add(ipset_native* n, set_entry* s, const uint32_t* addrs, guint count) {
  struct ipset_session* ss = n->session;
  const uint8_t family = NFPROTO_IPV4;
  int rc = 0;
  guint k = 0;
  for (; k < count && rc == 0; ++k) {
    ipset_session_data_set(ss, IPSET_SETNAME, s->name);
    ipset_session_data_set(ss, IPSET_OPT_TYPE, s->type);
    ipset_session_data_set(ss, IPSET_OPT_FAMILY, &family);
    ipset_session_data_set(ss, IPSET_OPT_IP, &addrs[k]);
    // A line number puts the session in restore mode: consecutive adds to
    // one set gather in one message, sent by the commit below (or by
    // libipset itself should its buffer fill).
    rc = ipset_cmd(ss, IPSET_CMD_ADD, k + 1);
  }
  const bool in_build = rc != 0;
  if (rc == 0) rc = ipset_commit(ss);
  if (rc == 0) {
    ipset_session_report_reset(ss);
    return 0;
  }
  guint line = refused_line(ipset_session_report_msg(ss));
  ipset_session_report_reset(ss);
  ipset_data_reset(ipset_session_data(ss));
  // An add that failed while the message was built (rather than when libipset
  // sent a full buffer) leaves the adds before it in the buffer: they go
  // now, not with the next set's, and a refusal among them comes first.
  if (in_build && k > 1 && ipset_commit(ss) < 0) {
    const guint earlier = refused_line(ipset_session_report_msg(ss));
    line = earlier ? earlier : count + 1;
  }
  ipset_session_report_reset(ss);
  if (line == 0 || line > count) line = count + 1;
  return line;
}

// Sends the set's waiting adds. The number refused.
unsigned flush_set(ipset_native* n, set_entry* s) {
  const auto* addrs = reinterpret_cast<const uint32_t*>(s->pending->data);
  const guint count = s->pending->len;
  unsigned refused = 0;
  for (guint i = 0; i < count;) {
    if (!s->type) {
      if (parsed_add(n, s, addrs[i]) != 0) ++refused;
      ++i;
      continue;
    }
    const guint chunk = MIN(count - i, BATCH);
    const guint line = batched_add(n, s, addrs + i, chunk);
    if (line == 0) {
      i += chunk;
      continue;
    }
    // The refused element is tried again through the parser, which learns
    // the type afresh (the set may be gone, or made again as another type)
    // and words the refusal; after it the rest go batched again.
    s->type = nullptr;
    if (line <= chunk) i += line - 1;
  }
  g_array_set_size(s->pending, 0);
  stats_set_adds(s->name, count - refused, refused);
  return refused;
}

void flush_all(ipset_native* n) {
  // A set's flush does not queue: the list is stable while it runs.
  for (guint k = 0; k < n->dirty->len; ++k) {
    auto* s = static_cast<set_entry*>(g_ptr_array_index(n->dirty, k));
    s->dirty = false;
    flush_set(n, s);
  }
  g_ptr_array_set_size(n->dirty, 0);
}

void cb_flush_point(struct ev_loop* l, ev_prepare* w, int revents) {
  (void)revents;
  ipset_native* n = CONTAINER_OF(w, ipset_native, flush_point);
  ev_prepare_stop(l, w);
  flush_all(n);
}

set_entry* entry_of(ipset_native* n, const char* set) {
  auto* s = static_cast<set_entry*>(g_hash_table_lookup(n->sets, set));
  if (s) return s;
  s = g_new0(set_entry, 1);
  s->name = g_strdup(set);
  s->pending = g_array_new(FALSE, FALSE, sizeof(uint32_t));
  g_hash_table_insert(n->sets, s->name, s);
  return s;
}

// An IPv6 address's add (--ipv6), always through the parser: the learnt
// type of the set's IPv4 adds stays as it is. 0 when the address is in
// the set, -1 (reported) when refused.
int parsed_add6(ipset_native* n, set_entry* s, const void* addr16) {
  char ip[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, addr16, ip, sizeof ip)) return -1;
  if (parser_add(n, s, ip)) {
    report_text(n, s->name, ip);
    return -1;
  }
  return 0;
}

}  // namespace

ipset_native* ipset_native_alloc(struct ev_loop* l) {
  static const bool types_loaded = [] {
    ipset_load_types();
    return true;
  }();
  (void)types_loaded;
  const std::vector<int> before = open_descriptors();
  struct ipset* handle = ipset_init();
  if (!handle) {
    LOG(LV_ERR_NOERRNO, "libipset cannot start: the native ipset path is off");
    return nullptr;
  }
  auto* n = g_new0(ipset_native, 1);
  n->handle = handle;
  n->session = ipset_session(handle);
  n->reported = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  n->sets = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, set_entry_free);
  n->dirty = g_ptr_array_new();
  n->loop = l;
  ev_prepare_init(&n->flush_point, cb_flush_point);
  ipset_custom_printf(handle, custom_error, standard_error, quiet_out, n);
  mark_new_netlink_sockets(n, before);
  // For the direct adds; the parser sets it again from "-exist".
  ipset_envopt_set(n->session, IPSET_ENV_EXIST);
  return n;
}

void ipset_native_free(ipset_native* n) {
  if (!n) return;
  if (n->loop && ev_is_active(&n->flush_point)) ev_prepare_stop(n->loop, &n->flush_point);
  flush_all(n);
  ipset_fini(n->handle);
  g_ptr_array_free(n->dirty, TRUE);
  g_hash_table_destroy(n->sets);
  g_hash_table_destroy(n->reported);
  g_free(n);
}

int ipset_native_add(ipset_native* n, const char* set, const void* addr4) {
  uint32_t addr;
  memcpy(&addr, addr4, sizeof addr);
  set_entry* s = entry_of(n, set);
  if (set[0] == '-') {
    stats_set_adds(set, 0, 1);  // the parser would read the name as an option
    return parsed_add(n, s, addr);
  }
  g_array_append_val(s->pending, addr);
  if (!n->loop) return flush_set(n, s) ? -1 : 0;
  if (s->pending->len >= BATCH) {
    // Sent now; the set stays on the dirty list, with nothing to send.
    flush_set(n, s);
    return 0;
  }
  if (!s->dirty) {
    s->dirty = true;
    g_ptr_array_add(n->dirty, s);
  }
  if (!ev_is_active(&n->flush_point)) ev_prepare_start(n->loop, &n->flush_point);
  return 0;
}

int ipset_native_family(ipset_native* n, const char* set) {
  set_entry* s = entry_of(n, set);
  if (s->family || set[0] == '-') return s->family;
  // The set's header, as the parser asks for it before an add.
  struct ipset_session* ss = n->session;
  n->message[0] = '\0';
  ipset_data_reset(ipset_session_data(ss));
  std::vector<int> before;
  if (!n->socket_marked) before = open_descriptors();
  int family = 0;
  if (ipset_session_data_set(ss, IPSET_SETNAME, set) == 0 && ipset_type_get(ss, IPSET_CMD_ADD)) {
    const uint8_t f = ipset_data_family(ipset_session_data(ss));
    family = f == NFPROTO_IPV6 ? 6 : f == NFPROTO_IPV4 ? 4 : 0;
  }
  if (!n->socket_marked) mark_new_netlink_sockets(n, before);
  ipset_session_report_reset(ss);
  ipset_data_reset(ipset_session_data(ss));
  s->family = static_cast<uint8_t>(family);
  LOG(LV_DEBUG, "set [%s] family %d", set, family);
  return family;
}

int ipset_native_add6(ipset_native* n, const char* set, const void* addr16) {
  return parsed_add6(n, entry_of(n, set), addr16);
}
