#include "core/configs.h"

#include <cstring>

#include "core/log.h"

#define LOG_MODULE "configs"

config configs;

void config_init(config* c) {
  c->debug.store(0xFF, std::memory_order_relaxed);
  c->usock_path = nullptr;
  c->pattern_dir = nullptr;
  c->exclude_list_file = nullptr;
  c->default_pattern_dir = nullptr;
  c->default_ipset_dir = nullptr;
  c->sniffer_ssl = 1;
  c->if_file = nullptr;
  c->ipset_native = TRUE;
  c->command_timeout = DEFAULT_COMMAND_TIMEOUT;
  c->trusted_resolvers = nullptr;
  c->no_query_log = FALSE;
  c->check = FALSE;
  c->tcp_answers = FALSE;
  c->ipset_tool = FALSE;
  c->stats_file = nullptr;
  c->ipv6 = FALSE;
}

void config_free(config* c) {
  g_free(c->usock_path);
  g_free(c->pattern_dir);
  g_free(c->exclude_list_file);
  g_free(c->default_pattern_dir);
  g_free(c->default_ipset_dir);
  g_free(c->if_file);
  g_free(c->trusted_resolvers);
  g_free(c->stats_file);
}

namespace {
const char* or_null(const char* s) { return s ? s : "(null)"; }
}  // namespace

void config_print(const config* c) {
  LOG(LV_INFO, "debug level:         %.2X", c->debug.load(std::memory_order_relaxed));
  LOG(LV_INFO, "unix socket:         %s", or_null(c->usock_path));
  LOG(LV_INFO, "pattern dir:         %s", or_null(c->pattern_dir));
  LOG(LV_INFO, "exclude list file:   %s", or_null(c->exclude_list_file));
  LOG(LV_INFO, "default_pattern_dir: %s", or_null(c->default_pattern_dir));
  LOG(LV_INFO, "default_ipset_dir:   %s", or_null(c->default_ipset_dir));
  LOG(LV_INFO, "sniffer_ssl:         %.2X", static_cast<unsigned>(c->sniffer_ssl & 0xff));
  LOG(LV_INFO, "if_file:             %s", or_null(c->if_file));
}

void config_option_entries(GOptionEntry e[CONFIG_OPTION_COUNT + 1], config* c, int* debug_level,
                           int* debug_syslog, gboolean* version) {
  e[0] = {"debug_level", 'd', 0, G_OPTION_ARG_INT, debug_level, "debug level for stdout", "(0-8)"};
  e[1] = {"debug_syslog", 'D', 0, G_OPTION_ARG_INT, debug_syslog,
          "debug level for stdout and syslog", "(0-8)"};
  e[2] = {"usock_path", 'u', 0, G_OPTION_ARG_STRING, &c->usock_path, "unix socket listen on PATH",
          "PATH"};
  e[3] = {"pattern_dir", 'f', 0, G_OPTION_ARG_STRING, &c->pattern_dir, "pattern directory path",
          "PATH"};
  e[4] = {"exclude_list_file", 'e', 0, G_OPTION_ARG_STRING, &c->exclude_list_file,
          "exclude IP list file", "PATH"};
  e[5] = {"default_pattern_dir", 0, 0, G_OPTION_ARG_STRING, &c->default_pattern_dir,
          "default patterns directory", "PATH"};
  e[6] = {"default_ipset_dir", 0, 0, G_OPTION_ARG_STRING, &c->default_ipset_dir,
          "folder stores ipset commnad file while match default pattern", nullptr};
  e[7] = {"sniffer_ssl", 's', 0, G_OPTION_ARG_NONE, &c->sniffer_ssl, "sniffer ssl", nullptr};
  e[8] = {"if_file", 'i', 0, G_OPTION_ARG_STRING, &c->if_file,
          "file recorded sniffer network interface", "PATH"};
  e[9] = {"version", 'v', 0, G_OPTION_ARG_NONE, version, "output version information and exit",
          nullptr};
  e[10] = {"ipset_native", 0, 0, G_OPTION_ARG_NONE, &c->ipset_native,
           "add \"$set\" addresses to kernel sets in-process, without a shell (the default)",
           nullptr};
  e[11] = {"command_timeout", 0, 0, G_OPTION_ARG_INT, &c->command_timeout,
           "seconds a rule's command may run before it is ended (default 30)", "SECONDS"};
  e[12] = {"trusted_resolvers", 0, 0, G_OPTION_ARG_STRING, &c->trusted_resolvers,
           "only answers from these resolvers act on the rules (ADDR[/PREFIX],...)", "LIST"};
  e[13] = {"no_query_log", 0, 0, G_OPTION_ARG_NONE, &c->no_query_log,
           "no query log: no database, no capture on all interfaces, no ipset rows", nullptr};
  e[14] = {"check", 0, 0, G_OPTION_ARG_NONE, &c->check,
           "check the files and settings named, then exit (0: all is well)", nullptr};
  e[15] = {"tcp_answers", 0, 0, G_OPTION_ARG_NONE, &c->tcp_answers,
           "also learn DNS answers carried over TCP (from port 53)", nullptr};
  e[16] = {"ipset_tool", 0, 0, G_OPTION_ARG_NONE, &c->ipset_tool,
           "\"$set\" lines run the ipset tool through the shell instead of adding in-process",
           nullptr};
  e[17] = {"stats_file", 0, 0, G_OPTION_ARG_FILENAME, &c->stats_file,
           "write the counters to PATH (Prometheus text format) every 10 s and at SIGRTMAX-2",
           "PATH"};
  e[18] = {"ipv6", 0, 0, G_OPTION_ARG_NONE, &c->ipv6,
           "also IPv6: AAAA answers, answers to clients over IPv6, 32-byte lookups", nullptr};
  e[19] = {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr};
}

void config_apply_levels(config* c, int debug_level, int debug_syslog) {
  uint8_t d;
  if (debug_syslog != -1) {
    enable_syslog.store(1, std::memory_order_relaxed);
    const unsigned low_d = static_cast<unsigned>(debug_level != -1 ? debug_level : debug_syslog) & 0xff;
    d = static_cast<uint8_t>(((static_cast<unsigned>(debug_syslog) & 0xff) * 16) | low_d);
  } else if (debug_level != -1) {
    d = static_cast<uint8_t>(static_cast<unsigned>(debug_level) & 0xff);
  } else {
    d = 0xF0;
  }
  c->debug.store(d, std::memory_order_relaxed);
}

std::string config_check(const config* c, int debug_level, int debug_syslog, int argc,
                         char** argv) {
  const struct {
    const char* name;
    int value;
  } levels[] = {{"--debug_level (-d)", debug_level}, {"--debug_syslog (-D)", debug_syslog}};
  for (const auto& l : levels)
    if (l.value != CONFIG_LEVEL_UNSET && (l.value < 0 || l.value > 8))
      return std::string(l.name) + " must be a level from 0 to 8, not " + std::to_string(l.value);
  if (c->stats_file && !*c->stats_file) return "--stats_file must name a file";
  if (c->command_timeout < 1)
    return "--command_timeout must be 1 second or more, not " + std::to_string(c->command_timeout);
  // The parser leaves an end-of-options "--" in place.
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--") == 0) first = 2;
  if (argc > first)
    return std::string("unexpected argument [") + argv[first] + "]: namelens takes options only";
  return "";
}
