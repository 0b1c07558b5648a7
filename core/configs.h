// Configuration record: every setting of the daemon comes from the command
// line, parsed once at start-up into `configs`. Only start-up writes it; the
// debug byte is atomic because Log reads it on every thread while the main
// thread may fold the level options into it.
#pragma once

#include <glib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

struct config {
  std::atomic<uint8_t> debug;  // bits 0-3: stderr threshold, 4-7: syslog threshold
  char* usock_path;
  char* pattern_dir;
  char* exclude_list_file;
  char* default_pattern_dir;
  char* default_ipset_dir;
  gboolean sniffer_ssl;  // GOption flag; stays 1 whether or not -s is given
  char* if_file;
  gboolean ipset_native;  // --ipset_native: accepted, the default now (see ipset_tool)
  int command_timeout;    // seconds a command may run before its process group is ended
  char* trusted_resolvers;  // addresses whose answers act on the rules; null: every answer
  gboolean no_query_log;  // no log thread, no "any" capture, no database
  gboolean check;         // --check: examine the files and settings, then exit
  gboolean tcp_answers;   // also learn DNS answers carried over TCP
  gboolean ipset_tool;    // "$set" lines run the ipset tool through the shell, not libipset
  char* stats_file;       // the counters' file, rewritten every STATS_FILE_INTERVAL s; null: none
  gboolean ipv6;          // also IPv6: AAAA answers, clients and lookups over IPv6
};

extern config configs;

// Built-in values of the path options left unset, and the time zone of the
// daemon's local times when TZ is unset.
constexpr char DEFAULT_USOCK_PATH[] = "/tmp/namelens.sock";
constexpr char DEFAULT_PATTERN_DIR[] = "/PDATA/url_databases/domain";
constexpr char DEFAULT_IPSET_DIR[] = "/PCONF/namelens/default_blacklists";
constexpr char DEFAULT_TZ[] = "GMT-8";
// Seconds a command of the rules may run before its process group is ended.
constexpr int DEFAULT_COMMAND_TIMEOUT = 30;

void config_init(config* c);
// Releases the eight texts (once, at exit); the fields are left as they are.
void config_free(config* c);
// Eight INFO lines, "(null)" for an absent text.
void config_print(const config* c);

// The eighteen command-line options, filled into `entries` (19 slots, the
// last is the terminator). The three pointers receive the values that live in main.
constexpr int CONFIG_OPTION_COUNT = 19;
void config_option_entries(GOptionEntry entries[CONFIG_OPTION_COUNT + 1], config* c,
                           int* debug_level, int* debug_syslog, gboolean* version);

// The value -d and -D hold until the parser stores one: not given.
constexpr int CONFIG_LEVEL_UNSET = INT_MIN;

// What is wrong with a parsed command line that the parser let through, or
// "" when nothing is: a level outside 0 to 8 (given explicitly; -1 is no
// longer "not given"), a command time limit below 1 s, or words left over
// after the options (argv[1..argc)). Start-up ends with status 1 on it.
std::string config_check(const config* c, int debug_level, int debug_syslog, int argc,
                         char** argv);

// Folds -d and -D into the debug byte and the syslog switch (-1: not given).
void config_apply_levels(config* c, int debug_level, int debug_syslog);

// The process stays in the foreground only when -d is greater than 0.
inline bool config_foreground(int debug_level) { return debug_level > 0; }
