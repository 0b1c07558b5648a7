// In-process ipset adds through libipset's command parser, with error
// handlers of our own: libipset's default handlers print to standard
// output and end a non-interactive process on a parameter problem.
#define LOG_MODULE "ipset_native"

#include "rules/ipset_native.h"

#include <arpa/inet.h>
#include <glib.h>
#include <libipset/ipset.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"

struct ipset_native {
  struct ipset* handle;
  char message[512];      // the last refusal, as libipset words it
  GHashTable* reported;   // "set\nreason" texts already logged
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

}  // namespace

ipset_native* ipset_native_alloc() {
  static const bool types_loaded = [] {
    ipset_load_types();
    return true;
  }();
  (void)types_loaded;
  struct ipset* handle = ipset_init();
  if (!handle) {
    LOG(LV_ERR_NOERRNO, "libipset cannot start: the native ipset path is off");
    return nullptr;
  }
  auto* n = g_new0(ipset_native, 1);
  n->handle = handle;
  n->reported = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  ipset_custom_printf(handle, custom_error, standard_error, quiet_out, n);
  return n;
}

void ipset_native_free(ipset_native* n) {
  if (!n) return;
  ipset_fini(n->handle);
  g_hash_table_destroy(n->reported);
  g_free(n);
}

int ipset_native_add(ipset_native* n, const char* set, const void* addr4) {
  char ip[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, addr4, ip, sizeof ip)) return -1;
  // "-exist": an address that is already there is a success.
  std::string name(set);
  char prog[] = "ipset", exist[] = "-exist", add[] = "add";
  char* argv[] = {prog, exist, add, name.data(), ip, nullptr};
  n->message[0] = '\0';
  // The parser reads a leading '-' as an option, not as the set's name, and
  // such a parse fails with a half-built request left in the session that
  // spoils the next add, to whatever set. No such name is sent to it.
  if (name[0] == '-') {
    keep_message(n, "a set name beginning with '-' is read as an option");
  } else {
    // The parser's result does not tell a refusal apart (it is 0 after a
    // reported error too): the error handlers, which keep the message, do.
    (void)ipset_parse_argv(n->handle, 5, argv);
  }
  if (!n->message[0]) return 0;
  // One line, and one reason for every address: the parser's messages may
  // span lines and name the address they could not take.
  std::string reason(n->message);
  for (char& c : reason)
    if (c == '\n') c = ' ';
  // The key: the set, then the reason with the address taken out.
  std::string key(name);
  key.push_back('\n');
  const size_t ip_len = strlen(ip);
  for (size_t at = 0; at < reason.size();) {
    const size_t hit = reason.find(ip, at);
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
  return -1;
}
