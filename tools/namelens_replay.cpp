// namelens-replay: a dry run of the rules on capture files. Every frame that
// the live captures' filter passes goes through the daemon's own parser,
// matching and exclude test, exactly as on a gateway; the commands the
// daemon would start are printed, in order, instead of being run. Nothing is
// executed and no database is needed. The in-process forms print as the
// commands they stand for: "$set" as the ipset tool's add, "@FAMILY TABLE
// SET" as `nft add element FAMILY TABLE SET { ADDRESS }`.
//
// The cache's timers run on the wall clock, not on the capture's: a dry run
// takes seconds, so every name stays cached for the whole run, where a
// gateway would forget names without a TLS server after 30 seconds.
#include <getopt.h>
#include <pcap/pcap.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/ipbuf.h"
#include "core/namelens.h"
#include "rules/blacklist.h"
#include "rules/exclude.h"
#include "rules/pattern.h"
#include "rules/runner.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FILE = 3;
// A gateway's parser never sees more of a frame than the live captures'
// snapshot length, while tcpdump keeps up to 256 KB of it. Frames are cut
// to it here, so that a longer answer yields only the records the daemon
// would have read.
constexpr bpf_u_int32 LIVE_SNAPLEN = CAPTURE_SNAPLEN;

struct replay_counts {
  unsigned long frames;    // frames the filter passed
  unsigned long answers;   // of them, DNS responses
  unsigned long commands;  // commands the daemon would start
  unsigned long ipset_records;
};

replay_counts counts{};
timeval frame_time{};
bool json_output = false;  // --json: one JSON object per line instead of text

// A JSON line; bytes of a name that are not UTF-8 become U+FFFD rather
// than an invalid document.
void print_json(const nlohmann::ordered_json& j) {
  printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void usage(FILE* out) {
  fprintf(out,
          "Usage: namelens-replay [OPTION]... FILE.pcap...\n"
          "Dry run of the namelens rules on capture files: prints every command the daemon\n"
          "would start for the DNS answers in the files, in order, instead of running it.\n"
          "\n"
          "  -f, --pattern_dir=DIR          pattern directory (one group per file)\n"
          "  -e, --exclude_list_file=FILE   exclude list\n"
          "      --default_pattern_dir=DIR  blacklist name lists (default %s)\n"
          "      --default_ipset_dir=DIR    blacklist command files (default\n"
          "                                 %s)\n"
          "      --trusted_resolvers=LIST   only answers from these resolvers (ADDR[/PREFIX],...)\n"
          "                                 count, as with the daemon's setting\n"
          "      --tcp_answers              also DNS answers carried over TCP, as with the\n"
          "                                 daemon's setting\n"
          "  -d, --debug_level=LEVEL        the daemon's log lines up to LEVEL (0-8) on standard\n"
          "                                 error (default 3: errors)\n"
          "      --json                     one JSON object per line instead: {\"type\": \"command\",\n"
          "                                 \"time\", \"domain\", \"client\" (null in a re-check),\n"
          "                                 \"address\", \"command\", \"ipset_record\"} per command,\n"
          "                                 then {\"type\": \"summary\", \"frames\", \"answers\",\n"
          "                                 \"domains\", \"addresses\", \"commands\",\n"
          "                                 \"ipset_records\", \"note\"}\n"
          "  -h, --help                     this text\n"
          "\n"
          "Each command line: capture time, domain, client, address, command. Then a summary.\n"
          "A \"$set\" line prints as the ipset tool's add, a \"@FAMILY TABLE SET\" line as the\n"
          "nft add element it stands for.\n"
          "Exit status: 0 done, 2 bad usage, 3 a capture file could not be read.\n",
          DEFAULT_PATTERN_DIR, DEFAULT_IPSET_DIR);
}

std::string time_text(const timeval& tv) {
  tm t;
  const time_t s = tv.tv_sec;
  localtime_r(&s, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  char out[48];
  snprintf(out, sizeof out, "%s.%06ld", buf, static_cast<long>(tv.tv_usec));
  return out;
}

constexpr const char* NOTE =
    "the cache's timers run on the wall clock, so this dry run kept every name for the whole run";

// What the runner hands over instead of starting a command.
void observe(const char* command, const char* address, const char* domain_name,
             const void* client, bool ipset_record) {
  ++counts.commands;
  if (ipset_record) ++counts.ipset_records;
  char client_text[16] = "-";
  if (client) ip_format(client, client_text);
  if (json_output) {
    nlohmann::ordered_json j = {{"type", "command"}, {"time", time_text(frame_time)},
                                {"domain", domain_name}};
    j["client"] = client ? nlohmann::ordered_json(client_text) : nlohmann::ordered_json(nullptr);
    j["address"] = address;
    j["command"] = command;
    j["ipset_record"] = ipset_record;
    print_json(j);
    return;
  }
  printf("%s %s %s %s %s\n", time_text(frame_time).c_str(), domain_name, client_text, address,
         command);
}

// Reads one capture file through the live captures' filter into the parser.
bool replay_file(const char* path) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_ptr p(pcap_open_offline(path, errbuf));
  if (!p) {
    fprintf(stderr, "namelens-replay: %s\n", errbuf);
    return false;
  }
  if (pcap_datalink(p.get()) != DLT_EN10MB) {
    fprintf(stderr, "namelens-replay: %s: link type %s, not Ethernet as on the live captures\n",
            path, pcap_datalink_val_to_name(pcap_datalink(p.get())));
    return false;
  }
  bpf_program prog{};
  const std::string rule = capture_filter();
  if (pcap_compile(p.get(), &prog, rule.c_str(), 0, PCAP_NETMASK_UNKNOWN) == -1 ||
      pcap_setfilter(p.get(), &prog) == -1) {
    fprintf(stderr, "namelens-replay: %s: filter: %s\n", path, pcap_geterr(p.get()));
    pcap_freecode(&prog);
    return false;
  }
  pcap_freecode(&prog);
  // The filter passes DNS responses and TLS handshakes; the responses are
  // counted by libpcap's own filter, not by a second parser.
  bpf_program dns{};
  const char* answers = configs.tcp_answers ? "src port 53" : "udp src port 53";
  if (pcap_compile(p.get(), &dns, answers, 1, PCAP_NETMASK_UNKNOWN) == -1) {
    fprintf(stderr, "namelens-replay: %s: filter: %s\n", path, pcap_geterr(p.get()));
    return false;
  }
  bpf_code_ptr dns_owner(&dns);
  pcap_pkthdr* h;
  const u_char* bytes;
  int r;
  while ((r = pcap_next_ex(p.get(), &h, &bytes)) == 1) {
    ++counts.frames;
    if (pcap_offline_filter(&dns, h, bytes)) ++counts.answers;
    frame_time = h->ts;
    pcap_pkthdr seen = *h;
    if (seen.caplen > LIVE_SNAPLEN) seen.caplen = LIVE_SNAPLEN;
    parse_packet(nullptr, &seen, bytes);
  }
  if (r == PCAP_ERROR) {
    fprintf(stderr, "namelens-replay: %s: %s\n", path, pcap_geterr(p.get()));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Local time as the daemon keeps it: its zone unless TZ is set.
  setenv("TZ", DEFAULT_TZ, 0);
  config_init(&configs);
  uint8_t level = 3;
  static const option longopts[] = {
      {"pattern_dir", required_argument, nullptr, 'f'},
      {"exclude_list_file", required_argument, nullptr, 'e'},
      {"default_pattern_dir", required_argument, nullptr, 'P'},
      {"default_ipset_dir", required_argument, nullptr, 'I'},
      {"trusted_resolvers", required_argument, nullptr, 'T'},
      {"tcp_answers", no_argument, nullptr, 'C'},
      {"debug_level", required_argument, nullptr, 'd'},
      {"json", no_argument, nullptr, 'J'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "f:e:d:h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'f': configs.pattern_dir = g_strdup(optarg); break;
      case 'e': configs.exclude_list_file = g_strdup(optarg); break;
      case 'P': configs.default_pattern_dir = g_strdup(optarg); break;
      case 'I': configs.default_ipset_dir = g_strdup(optarg); break;
      case 'T': configs.trusted_resolvers = g_strdup(optarg); break;
      case 'C': configs.tcp_answers = TRUE; break;
      case 'J': json_output = true; break;
      case 'd': {
        char* end;
        const long v = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || v < 0 || v > 8) {
          fprintf(stderr, "namelens-replay: debug level must be 0 to 8, not '%s'\n", optarg);
          return EXIT_USAGE;
        }
        level = static_cast<uint8_t>(v);
        break;
      }
      case 'h': usage(stdout); return 0;
      default:
        fprintf(stderr, "Try 'namelens-replay --help' for more information.\n");
        return EXIT_USAGE;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "namelens-replay: no capture file given\n"
                    "Try 'namelens-replay --help' for more information.\n");
    return EXIT_USAGE;
  }
  if (!configs.default_pattern_dir) configs.default_pattern_dir = g_strdup(DEFAULT_PATTERN_DIR);
  if (!configs.default_ipset_dir) configs.default_ipset_dir = g_strdup(DEFAULT_IPSET_DIR);
  configs.debug = level;
  // Its ERR line says which entry does not parse.
  if (!trusted_resolvers_set(configs.trusted_resolvers)) return EXIT_USAGE;

  loop = ev_default_loop(0);
  if (!loop) {
    fprintf(stderr, "namelens-replay: no event loop\n");
    return EXIT_FILE;
  }
  atexit(cleanup);
  namelens_init(&namelens);
  runner_set_dry_run(observe);
  // The daemon's loaders, in the daemon's order.
  load_exclude_ip();
  load_pattern_file();
  load_blacklist();

  int status = 0;
  for (int i = optind; i < argc; ++i)
    if (!replay_file(argv[i])) status = EXIT_FILE;

  const unsigned domains = static_cast<unsigned>(domain_count());
  const unsigned addresses = static_cast<unsigned>(ans_count());
  if (json_output) {
    print_json({{"type", "summary"}, {"frames", counts.frames}, {"answers", counts.answers},
                {"domains", domains}, {"addresses", addresses}, {"commands", counts.commands},
                {"ipset_records", counts.ipset_records}, {"note", NOTE}});
  } else {
    printf("summary: %lu frames through the capture filter, %lu answers, %u domains, "
           "%u addresses, %lu commands, %lu ipset records\n",
           counts.frames, counts.answers, domains, addresses, counts.commands,
           counts.ipset_records);
    printf("note: %s\n", NOTE);
  }
  fflush(stdout);
  return status;
}
