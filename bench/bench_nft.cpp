// nftables benchmark: the native form "@FAMILY TABLE SET" (in-process adds
// through libnftnl) beside the template "nft add element FAMILY TABLE SET
// { $IP }" that the shell runs, in one run, with real kernel sets in a
// network namespace of this process alone. Three rows:
//
// 1. Bulk: 10,000 distinct addresses (100 cached domains of 100 addresses,
//    each checked once with a client, as its answer would be) through a
//    pattern group into a set, once natively and once through the shell
//    (64 at once, the runner's cap). Both sets must end with every address.
//
// 2. Answer to set: this process is the gateway. A client (a forked child
//    in a network namespace of its own, joined to ours by a veth pair) asks
//    a DNS responder of ours (a thread) for 1,000 names one after another;
//    the daemon's live capture on our side of the veth sees each answer
//    leave, and its rules add the address. The client, once it has the
//    answer, asks the kernel (through a netlink socket it opened in our
//    namespace before it left it) for the address in the set until it is
//    there: the median and the 99th percentile of the time from the answer
//    reaching the client to the address being in the set.
//
// 3. Race: the same, but the client opens a TCP connection to the answered
//    address right after the answer, as a browser does; a forwarding rule
//    counts the SYNs to addresses in the set (they leave through a veth
//    into nothing): the share of 1,000 first connections that the rule
//    saw, natively and through the shell.
//
// Needs root and the nft tool. Usage:
//   bench_nft [--runs N] [--addresses N] [--names N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "rules/pattern.h"
#include "rules/runner.h"

namespace {

constexpr int PER_DOMAIN = 100;
constexpr const char* GATEWAY = "192.0.2.1";
constexpr const char* CLIENT = "192.0.2.10";
// How long the client waits for an answer, and for an address to appear.
constexpr double ANSWER_WAIT = 2.0;
constexpr double SET_WAIT = 5.0;

std::string nft_tool;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The elements of a set of ours, counted from the nft tool's listing: the
// words of digits and three dots.
int set_size(const std::string& set) {
  FILE* p = popen(("nft list set inet b " + set + " 2>/dev/null").c_str(), "re");
  if (!p) return -1;
  int n = 0, dots = 0;
  bool word = false;
  for (int c; (c = fgetc(p)) != EOF;) {
    if ((c >= '0' && c <= '9') || c == '.') {
      dots += c == '.';
      word = true;
      continue;
    }
    if (word && dots == 3) ++n;
    word = false;
    dots = 0;
  }
  pclose(p);
  return n;
}

// The packets a named counter of ours has counted.
long counter_packets(const std::string& name) {
  FILE* p = popen(("nft list counter inet b " + name + " 2>/dev/null").c_str(), "re");
  if (!p) return -1;
  char line[256];
  long packets = -1;
  while (fgets(line, sizeof line, p))
    if (const char* at = strstr(line, "packets ")) packets = atol(at + 8);
  pclose(p);
  return packets;
}

// ---- row 1: bulk ------------------------------------------------------------

std::string bulk_address(int run, int path, int k) {
  return "10." + std::to_string(160 + run * 2 + path) + "." + std::to_string(k / 256) + "." +
         std::to_string(k % 256);
}

// One pattern group of the given command over n addresses; the seconds
// until every add is done.
bool bulk_run(const std::string& command, const std::string& tag, int run, int path, int n,
              const std::string& dir, double* seconds) {
  std::filesystem::create_directories(dir + "/patterns");
  std::ofstream(dir + "/patterns/g") << command << "\n." << tag << ".bench\n";
  configs.pattern_dir = g_strdup((dir + "/patterns").c_str());
  load_pattern_file();
  // The domains' countdowns run from the loop's clock brought up to date.
  ev_now_update(loop);
  std::vector<std::string> names;
  for (int d = 0; d * PER_DOMAIN < n; ++d) {
    names.push_back("d" + std::to_string(d) + "-r" + std::to_string(run) + "." + tag + ".bench");
    domain* dom = domain_create(names.back().c_str(), 300);
    if (!dom) return false;
    for (int k = d * PER_DOMAIN; k < std::min(n, (d + 1) * PER_DOMAIN); ++k) {
      const uint32_t addr = inet_addr(bulk_address(run, path, k).c_str());
      if (!ans_add(dom, &addr)) return false;
    }
  }
  const uint32_t asker = inet_addr(CLIENT);
  ev_timer tick;
  ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {}, 0.01, 0.01);
  ev_timer_start(loop, &tick);
  const double t0 = bench::mono_now();
  for (const std::string& name : names) {
    auto* d = domain_find(name.c_str());
    if (!d) {
      std::fprintf(stderr, "nft: %s left the cache before its check\n", name.c_str());
      return false;
    }
    domain_regex_check(d, &asker);
    // A turn of the loop per answer, as the capture gives them.
    ev_run(loop, EVRUN_NOWAIT);
  }
  while (runner_running() > 0 || runner_waiting() > 0) ev_run(loop, EVRUN_ONCE);
  ev_run(loop, EVRUN_NOWAIT);
  *seconds = bench::mono_now() - t0;
  ev_timer_stop(loop, &tick);
  return true;
}

// ---- the client -------------------------------------------------------------

// What the client is asked to do: kind 0 ends it, 1 measures the answer to
// set, 2 connects right after the answer.
struct client_cmd {
  int kind;
  int path;  // 0 native, 1 shell
  int run;
  int names;
};

struct client_result {
  int answered;
  int found;  // kind 1: addresses seen in the set in time
};

std::string name_for(int kind, int path, int run, int i) {
  return "n" + std::to_string(i) + "-r" + std::to_string(run) + "." +
         (kind == 1 ? "lat" : "tcp") + (path == 0 ? "n" : "s") + ".bench";
}

// The address answered for a name of name_for: 10.(192 + r*4 + p*2 + k-1).(i/256).(i%256).
uint32_t address_for(int kind, int path, int run, int i) {
  const int second = 192 + (run * 4 + path * 2 + (kind - 1)) % 64;
  return htonl((10u << 24) | (static_cast<uint32_t>(second) << 16) |
               static_cast<uint32_t>(i & 0xffff));
}

std::vector<uint8_t> dns_query(const std::string& name, uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1,
                            0, 0, 0, 0, 0, 0};
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

// Whether the address is in the set, asked of the kernel for that element.
bool in_set(mnl_socket* nl, const char* set, uint32_t addr, uint32_t* seq) {
  char buf[8192];
  nlmsghdr* h = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_ACK, ++*seq);
  nftnl_set* s = nftnl_set_alloc();
  nftnl_set_set_str(s, NFTNL_SET_TABLE, "b");
  nftnl_set_set_str(s, NFTNL_SET_NAME, set);
  nftnl_set_elem* e = nftnl_set_elem_alloc();
  nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, &addr, sizeof addr);
  nftnl_set_elem_add(s, e);
  nftnl_set_elems_nlmsg_build_payload(h, s);
  nftnl_set_free(s);
  if (mnl_socket_sendto(nl, buf, h->nlmsg_len) < 0) return false;
  bool found = false;
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (got <= 0) return false;
    int len = static_cast<int>(got);
    for (auto* r = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(r, len);
         r = mnl_nlmsg_next(r, &len)) {
      if (r->nlmsg_seq != *seq) continue;
      if (r->nlmsg_type == NLMSG_ERROR) return found;
      found = true;
    }
  }
}

// The client's side of one command; the latencies go to *lat (kind 1).
client_result client_run(const client_cmd& c, mnl_socket* nl, std::vector<double>* lat) {
  client_result r{};
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = inet_addr(GATEWAY);
  uint32_t seq = 0;
  const char* set = c.path == 0 ? "lat_n" : "lat_s";
  for (int i = 0; i < c.names; ++i) {
    const std::vector<uint8_t> q = dns_query(name_for(c.kind, c.path, c.run, i),
                                             static_cast<uint16_t>(i));
    if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      continue;
    uint8_t reply[512];
    ssize_t got = -1;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(ANSWER_WAIT * 1e3)) > 0) {
      got = recv(fd, reply, sizeof reply, 0);
      if (got >= 16 && reply[0] == static_cast<uint8_t>(i >> 8) &&
          reply[1] == static_cast<uint8_t>(i))
        break;
      got = -1;
    }
    if (got < 16) continue;
    const double t0 = bench::mono_now();
    ++r.answered;
    uint32_t addr;
    memcpy(&addr, reply + got - 4, 4);
    if (c.kind == 2) {
      // The first connection right after the answer: its SYN leaves now.
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(443);
      dst.sin_addr.s_addr = addr;
      (void)connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      close(s);
      continue;
    }
    for (;;) {
      if (in_set(nl, set, addr, &seq)) {
        lat->push_back(bench::mono_now() - t0);
        ++r.found;
        break;
      }
      if (bench::mono_now() - t0 > SET_WAIT) break;
    }
  }
  close(fd);
  return r;
}

bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_full(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The child: a netlink socket in our namespace, then a namespace of its
// own with the client's end of the veth. Never returns.
[[noreturn]] void client_main(int cmd_fd, int res_fd) {
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 || unshare(CLONE_NEWNET) != 0)
    _exit(1);
  char go = 0;
  if (!write_full(res_fd, "r", 1) || !read_full(cmd_fd, &go, 1)) _exit(1);
  if (sh("ip link set lo up") != 0 || sh(std::string("ip addr add ") + CLIENT + "/24 dev cli") != 0 ||
      sh("ip link set cli up") != 0 ||
      sh(std::string("ip route add default via ") + GATEWAY) != 0) {
    (void)write_full(res_fd, "n", 1);
    _exit(1);
  }
  if (!write_full(res_fd, "y", 1)) _exit(1);
  client_cmd c;
  while (read_full(cmd_fd, &c, sizeof c) && c.kind != 0) {
    std::vector<double> lat;
    const client_result r = client_run(c, nl, &lat);
    const uint32_t count = static_cast<uint32_t>(lat.size());
    if (!write_full(res_fd, &r, sizeof r) || !write_full(res_fd, &count, sizeof count) ||
        !write_full(res_fd, lat.data(), count * sizeof(double)))
      _exit(1);
  }
  _exit(0);
}

// ---- the DNS responder --------------------------------------------------------

std::atomic<bool> responder_stop{false};

// Answers every question for a name of name_for with its address.
void responder(int fd) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  uint8_t q[512];
  while (!responder_stop.load()) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t got = recvfrom(fd, q, sizeof q - 16, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (got < 17) continue;
    std::string name;
    size_t at = 12;
    while (at < static_cast<size_t>(got) && q[at] != 0) {
      const size_t len = q[at];
      if (at + 1 + len > static_cast<size_t>(got)) break;
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(q + at + 1), len);
      at += 1 + len;
    }
    const size_t end = at + 1 + 4;  // the root label, QTYPE, QCLASS
    int i, run;
    char kind[8];
    if (end > static_cast<size_t>(got) ||
        sscanf(name.c_str(), "n%d-r%d.%4s", &i, &run, kind) != 3)
      continue;
    const int k = strncmp(kind, "lat", 3) == 0 ? 1 : 2;
    const int path = kind[3] == 'n' ? 0 : 1;
    const uint32_t addr = address_for(k, path, run, i);
    uint8_t r[512];
    memcpy(r, q, end);
    r[2] = 0x81;
    r[3] = 0x80;
    r[6] = 0;
    r[7] = 1;
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4};
    memcpy(r + end, rr, sizeof rr);
    memcpy(r + end + sizeof rr, &addr, 4);
    (void)sendto(fd, r, end + sizeof rr + 4, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

// ---- rows 2 and 3: through the capture ---------------------------------------

struct live_setup {
  int cmd_fd;
  int res_fd;
};

void cb_client_done(struct ev_loop* l, ev_io* w, int) {
  ev_io_stop(l, w);
  ev_break(l, EVBREAK_ALL);
}

// One command of the client while the daemon's loop runs; then the loop
// runs on until every command the rules started has ended.
bool live_run(const live_setup& s, const client_cmd& c, client_result* r,
              std::vector<double>* lat) {
  if (!write_full(s.cmd_fd, &c, sizeof c)) return false;
  ev_io done;
  ev_io_init(&done, cb_client_done, s.res_fd, EV_READ);
  ev_io_start(loop, &done);
  ev_run(loop, 0);
  ev_io_stop(loop, &done);
  uint32_t count = 0;
  if (!read_full(s.res_fd, r, sizeof *r) || !read_full(s.res_fd, &count, sizeof count))
    return false;
  lat->resize(count);
  if (!read_full(s.res_fd, lat->data(), count * sizeof(double))) return false;
  ev_timer tick;
  ev_timer_init(&tick, [](struct ev_loop*, ev_timer*, int) {}, 0.01, 0.01);
  ev_timer_start(loop, &tick);
  while (runner_running() > 0 || runner_waiting() > 0) ev_run(loop, EVRUN_ONCE);
  ev_run(loop, EVRUN_NOWAIT);
  ev_timer_stop(loop, &tick);
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[k];
}

const char* RULESET =
    "table inet b {\n"
    "  set bulk_n { type ipv4_addr; }\n"
    "  set bulk_s { type ipv4_addr; }\n"
    "  set lat_n { type ipv4_addr; }\n"
    "  set lat_s { type ipv4_addr; }\n"
    "  set tcp_n { type ipv4_addr; }\n"
    "  set tcp_s { type ipv4_addr; }\n"
    "  counter c_n { }\n"
    "  counter c_s { }\n"
    "  chain through {\n"
    "    type filter hook forward priority 0; policy accept;\n"
    "    tcp flags & (syn | ack) == syn ip daddr @tcp_n counter name c_n\n"
    "    tcp flags & (syn | ack) == syn ip daddr @tcp_s counter name c_s\n"
    "  }\n"
    "}\n";

std::string shell_form(const char* set) {
  return nft_tool + " add element inet b " + set + " { $IP }";
}

}  // namespace

int main(int argc, char** argv) {
  bench::flags args(argc, argv, 0, "[--runs N] [--addresses N] [--names N]");
  const int runs = args.get_int("--runs", 3, 1, 16);
  const int n = args.get_int("--addresses", 10000, 1, 65536);
  const int names = args.get_int("--names", 1000, 1, 65536);
  args.done();
  const char* rows =
      "| nftables: %d addresses into a set, native over `nft add element` through the shell | "
      "%s | | | |\n"
      "| nftables: answer to address in the set, median / p99 | %s | | | |\n"
      "| nftables: first TCP connection right after its answer, share counted by the set's rule "
      "| %s | | | |\n";
  if (geteuid() != 0) {
    std::printf(rows, n, "not run: needs root", "not run: needs root", "not run: needs root");
    return 0;
  }
  {
    FILE* p = popen("command -v nft", "re");
    char path[512] = "";
    if (p && fgets(path, sizeof path, p)) path[strcspn(path, "\n")] = '\0';
    if (p) pclose(p);
    nft_tool = path;
  }
  if (nft_tool.empty()) {
    std::printf(rows, n, "not run: no nft tool", "not run: no nft tool", "not run: no nft tool");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  // Forwarded packets for 10.128.0.0/9 leave through a veth whose far end
  // takes nothing; the forwarding hook sees them first.
  if (sh("ip link set lo up") != 0 || sh("sysctl -q -w net.ipv4.ip_forward=1") != 0 ||
      sh("ip link add o0 type veth peer name o1") != 0 || sh("ip link set o0 up") != 0 ||
      sh("ip link set o1 up") != 0 || sh("ip addr add 198.18.0.1/30 dev o0") != 0 ||
      sh("ip neigh add 198.18.0.2 lladdr 02:00:00:00:00:02 dev o0 nud permanent") != 0 ||
      sh("ip route add 10.128.0.0/9 via 198.18.0.2 dev o0") != 0) {
    std::fprintf(stderr, "nft: cannot set the namespace up (iproute2 is needed)\n");
    return 1;
  }
  {
    FILE* p = popen((nft_tool + " -f -").c_str(), "we");
    if (!p || fputs(RULESET, p) < 0 || pclose(p) != 0) {
      std::fprintf(stderr, "nft: cannot load the ruleset\n");
      return 1;
    }
  }

  // The client first, before any thread of ours exists.
  int cmd[2], res[2];
  if (pipe2(cmd, O_CLOEXEC) != 0 || pipe2(res, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(cmd[1]);
    close(res[0]);
    client_main(cmd[0], res[1]);
  }
  close(cmd[0]);
  close(res[1]);
  const live_setup live{cmd[1], res[0]};
  const auto end_client = [&] {
    const client_cmd quit{0, 0, 0, 0};
    (void)write_full(live.cmd_fd, &quit, sizeof quit);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  };
  char state = 0;
  if (!read_full(live.res_fd, &state, 1) || state != 'r' ||
      sh("ip link add gwc type veth peer name cli netns " + std::to_string(child)) != 0 ||
      sh(std::string("ip addr add ") + GATEWAY + "/24 dev gwc") != 0 ||
      sh("ip link set gwc up") != 0 || !write_full(live.cmd_fd, "g", 1) ||
      !read_full(live.res_fd, &state, 1) || state != 'y') {
    std::fprintf(stderr, "nft: cannot set the client up\n");
    end_client();
    return 1;
  }

  // Row 1.
  std::vector<double> t_native, t_shell;
  for (int r = 0; r < runs; ++r) {
    for (int path = 0; path < 2; ++path) {
      const char* set = path == 0 ? "bulk_n" : "bulk_s";
      sh(nft_tool + " flush set inet b " + set);
      char tmpl[] = "/tmp/nl-bench-nft-XXXXXX";
      if (!mkdtemp(tmpl)) return 1;
      bench::daemon_state_init();
      double seconds = 0;
      const std::string command =
          path == 0 ? std::string("@inet b ") + set : shell_form(set);
      const bool ok = bulk_run(command, path == 0 ? "bulkn" : "bulks", r, path, n, tmpl, &seconds);
      std::filesystem::remove_all(tmpl);
      const int in_set = set_size(set);
      std::fprintf(stderr, "nft bulk run %d, %s: %.3f s, %d in the set\n", r + 1,
                   path == 0 ? "native" : "shell", seconds, in_set);
      namelens_free(&namelens);
      g_free(configs.pattern_dir);
      configs.pattern_dir = nullptr;
      if (!ok || in_set != n) {
        std::fprintf(stderr, "nft: a bulk run failed or its set is short\n");
        end_client();
        return 1;
      }
      (path == 0 ? t_native : t_shell).push_back(seconds);
    }
  }

  // Rows 2 and 3: the daemon's capture on our side of the veth, and the
  // groups of the four kinds.
  char tmpl[] = "/tmp/nl-bench-nft-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/patterns");
  std::ofstream(dir + "/patterns/latn") << "@inet b lat_n\n.latn.bench\n";
  std::ofstream(dir + "/patterns/lats") << shell_form("lat_s") << "\n.lats.bench\n";
  std::ofstream(dir + "/patterns/tcpn") << "@inet b tcp_n\n.tcpn.bench\n";
  std::ofstream(dir + "/patterns/tcps") << shell_form("tcp_s") << "\n.tcps.bench\n";
  std::ofstream(dir + "/interfaces") << "gwc\n";
  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = inet_addr(GATEWAY);
  timeval tv{0, 200000};
  setsockopt(dns, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    perror("nft: bind 53");
    end_client();
    return 1;
  }
  std::thread answers(responder, dns);
  bench::daemon_state_init();
  configs.pattern_dir = g_strdup((dir + "/patterns").c_str());
  configs.if_file = g_strdup((dir + "/interfaces").c_str());
  load_pattern_file();
  scan_dev();
  bool ok = namelens.devsniff_array->len == 1;
  if (!ok) std::fprintf(stderr, "nft: the capture on gwc did not open\n");
  std::vector<double> lat[2];
  double share[2] = {1.0, 1.0};
  std::string shares;  // the native share of each run, in per cent
  for (int r = 0; ok && r < runs; ++r) {
    for (int path = 0; ok && path < 2; ++path) {
      client_result cr{};
      std::vector<double> l;
      ok = live_run(live, client_cmd{1, path, r, names}, &cr, &l);
      std::fprintf(stderr, "nft answer-to-set run %d, %s: %d answered, %d in the set, median %.3f ms\n",
                   r + 1, path == 0 ? "native" : "shell", cr.answered, cr.found,
                   bench::median(l) * 1e3);
      ok = ok && cr.answered == names && cr.found == names;
      lat[path].insert(lat[path].end(), l.begin(), l.end());
      const char* counter = path == 0 ? "c_n" : "c_s";
      const long before = counter_packets(counter);
      ok = ok && live_run(live, client_cmd{2, path, r, names}, &cr, &l);
      const long after = counter_packets(counter);
      const double s = static_cast<double>(after - before) / names;
      std::fprintf(stderr, "nft first-connection run %d, %s: %d answered, %ld counted (%.1f %%)\n",
                   r + 1, path == 0 ? "native" : "shell", cr.answered, after - before, s * 100);
      ok = ok && cr.answered == names && before >= 0;
      share[path] = std::min(share[path], s);
      if (path == 0) {
        char one[16];
        std::snprintf(one, sizeof one, "%s%.1f", shares.empty() ? "" : ", ", s * 100);
        shares += one;
      }
    }
  }
  responder_stop = true;
  answers.join();
  close(dns);
  end_client();
  namelens_free(&namelens);
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "nft: a live run failed\n");
    return 1;
  }

  const double tn = bench::best(t_native), ts = bench::best(t_shell);
  const double ratio = (n / tn) / (n / ts);
  std::printf("| nftables: %d distinct addresses into a set (a group's \"@inet b bulk_n\", "
              "in-process libnftnl adds), best of %d | %.0f/s (%.3f s) | %.0f/s (%.2f s) `nft add "
              "element` through the shell, %u at once | %.1f (rate) | ≥ 50x the shell path | %s |\n",
              n, runs, n / tn, tn, n / ts, ts, RUNNER_MAX_CHILDREN, ratio,
              ratio >= 50 ? "yes" : "no");
  const double med = bench::median(lat[0]), p99 = percentile(lat[0], 0.99);
  const double smed = bench::median(lat[1]), sp99 = percentile(lat[1], 0.99);
  std::printf("| nftables: answer to address in the set, %d answers through a live capture, from "
              "the answer at the client to the address in the set, %d runs, median / p99 | "
              "%.3f ms / %.3f ms | %.3f ms / %.3f ms through the shell | %.1f (median) | "
              "≤ 1 ms / ≤ 3 ms | %s |\n",
              names, runs, med * 1e3, p99 * 1e3, smed * 1e3, sp99 * 1e3, med > 0 ? smed / med : 0,
              med <= 1e-3 && p99 <= 3e-3 ? "yes" : "no");
  std::printf("| nftables: first TCP connection of a client right after its answer, share "
              "counted by the set's forwarding rule, %d names, worst of %d (each run: %s %%) | "
              "%.1f %% | %.1f %% through the shell | | ≥ 99 %% natively | %s |\n",
              names, runs, shares.c_str(), share[0] * 100, share[1] * 100,
              share[0] >= 0.99 ? "yes" : "no");
  return 0;
}
