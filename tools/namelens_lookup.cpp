// namelens-lookup: asks the daemon's lookup socket which name a client
// resolved to reach an address, for one pair from the command line or for a
// stream of pairs on standard input; with --stats, prints the daemon's
// counters from the file its --stats_file writes.
//
// A request is 8 bytes (client address, answer address, network order), or
// 32 for a pair with an IPv6 address (two 16-byte addresses, an IPv4 one
// as ::ffff:a.b.c.d; the daemon answers these with --ipv6); the reply
// repeats them and adds the name and a zero byte, the name empty when the
// daemon knows none. The daemon answers to the path the sender is bound
// to, so this process binds a socket in a private directory of its own and
// removes both on every way out, signals included. The socket is also
// connected to the daemon's: then only the daemon can send to it, a daemon
// that is not there shows at once, and writability tells whether the
// daemon's receive queue has room.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef NAMELENS_VERSION
#define NAMELENS_VERSION "unknown"
#endif

namespace {

constexpr const char* PROG = "namelens-lookup";
constexpr const char* DEFAULT_SOCKET = "/tmp/namelens.sock";
constexpr double DEFAULT_TIMEOUT = 2.0;
constexpr double MAX_TIMEOUT = 3600.0;
constexpr size_t REQUEST_LEN = 8;
constexpr size_t REQUEST6_LEN = 32;
// Requests in flight at once. A Unix datagram queue holds 10 datagrams by
// default (net.unix.max_dgram_qlen), the daemon's as well as ours: below
// that, no reply to us is ever refused by our own full queue, and we never
// take more than a share of the daemon's.
constexpr size_t WINDOW = 8;
// An input line longer than this cannot be two dotted quads.
constexpr size_t LINE_MAX_LEN = 255;
constexpr size_t SUN_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;

enum status : int {
  ST_FOUND = 0,
  ST_UNKNOWN = 1,
  ST_USAGE = 2,
  ST_BAD_ADDRESS = 3,
  ST_NOT_RUNNING = 4,
  ST_ACCESS = 5,
  ST_TIMEOUT = 6,
  ST_FAILED = 7,
};

volatile sig_atomic_t caught_signal = 0;
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int sig) { caught_signal = sig; }

struct options {
  std::string socket = DEFAULT_SOCKET;
  double timeout = DEFAULT_TIMEOUT;
  bool from_stdin = false;
  bool json = false;  // one JSON object per pair instead of text
  const char* stats = nullptr;  // --stats FILE: print the counters of FILE
  const char* client = nullptr;
  const char* address = nullptr;
};

void usage_error(const char* what, const char* arg) {
  if (arg)
    fprintf(stderr, "%s: %s '%s'\n", PROG, what, arg);
  else
    fprintf(stderr, "%s: %s\n", PROG, what);
  fprintf(stderr, "Try '%s --help' for more information.\n", PROG);
}

void print_help() {
  printf(
      "Usage: %s [OPTION]... CLIENT ADDRESS\n"
      "  or:  %s [OPTION]... -\n"
      "Ask the namelens daemon which name CLIENT resolved to reach ADDRESS (each\n"
      "an IPv4 dotted quad or an IPv6 address; a pair with an IPv6 address needs\n"
      "the daemon's --ipv6) and print that name.\n"
      "With '-', read \"CLIENT ADDRESS\" pairs from standard input, one per line,\n"
      "and print one \"CLIENT ADDRESS NAME\" line per pair in input order, NAME\n"
      "being '-' when the daemon knows no name for the pair. At most %zu requests\n"
      "are in flight at once; empty lines are skipped; a line that is not two\n"
      "addresses is reported on standard error and skipped; the run stops at\n"
      "the first pair that gets no reply.\n"
      "Bytes of a name that are spaces, control characters or not ASCII are\n"
      "printed as \\DDD (decimal), as DNS tools write them.\n"
      "\n"
      "Mandatory arguments to long options are mandatory for short options too.\n"
      "  -s, --socket=PATH      the daemon's lookup socket (default %s)\n"
      "  -t, --timeout=SECONDS  give up on a reply after SECONDS (default %g);\n"
      "                         a request still unanswered after half of it is\n"
      "                         sent once more\n"
      "      --json             one JSON object per pair instead:\n"
      "                         {\"client\": ..., \"address\": ..., \"name\": ... or null}\n"
      "      --stats=FILE       print the daemon's counters from FILE, the\n"
      "                         file that the daemon's --stats_file writes (anew\n"
      "                         every 10 s and at SIGRTMAX-2), one\n"
      "                         \"NAME{LABELS} VALUE\" line each; with\n"
      "                         --json one {\"name\", \"labels\", \"value\"} object each;\n"
      "                         takes no CLIENT ADDRESS and no socket\n"
      "  -h, --help             display this help and exit\n"
      "  -V, --version          output version information and exit\n"
      "\n"
      "Exit status:\n"
      " 0  the name was printed (with '-': every pair got its reply)\n"
      " 1  the daemon knows no name for the pair (not with '-')\n"
      " 2  bad usage\n"
      " 3  bad address: not a dotted quad nor an IPv6 address (with '-': on at\n"
      "    least one line)\n"
      " 4  the daemon is not running: nothing at PATH or nobody bound to it\n"
      " 5  the socket may not be used: permission denied\n"
      " 6  no reply within the timeout\n"
      " 7  any other failure (private directory, standard input or output;\n"
      "    with --stats: FILE cannot be read or holds no counters)\n"
      "On SIGINT, SIGTERM or SIGHUP the private socket and its directory are\n"
      "removed, then the process ends by that signal.\n",
      PROG, PROG, WINDOW, DEFAULT_SOCKET, DEFAULT_TIMEOUT);
}

// Returns -1 when the run goes on, else the status to exit with.
int parse_options(int argc, char** argv, options* o) {
  static const option longopts[] = {
      {"socket", required_argument, nullptr, 's'},
      {"timeout", required_argument, nullptr, 't'},
      {"json", no_argument, nullptr, 'j'},
      {"stats", required_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":s:t:hV", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        o->socket = optarg;
        break;
      case 't': {
        char* end = nullptr;
        errno = 0;
        const double t = strtod(optarg, &end);
        if (errno || end == optarg || *end || !std::isfinite(t) || t <= 0 || t > MAX_TIMEOUT) {
          usage_error("timeout must be a number of seconds above 0 and up to 3600, not", optarg);
          return ST_USAGE;
        }
        o->timeout = t;
        break;
      }
      case 'j':
        o->json = true;
        break;
      case 'S':
        o->stats = optarg;
        break;
      case 'h':
        print_help();
        return fflush(stdout) == 0 ? ST_FOUND : ST_FAILED;
      case 'V':
        printf("%s %s\n", PROG, NAMELENS_VERSION);
        return fflush(stdout) == 0 ? ST_FOUND : ST_FAILED;
      case ':': {
        // getopt tells the option by its letter, whichever form was used.
        const char* name = "-s/--socket";
        if (optopt == 't') name = "-t/--timeout";
        if (optopt == 'S') name = "--stats";
        usage_error("missing argument for", name);
        return ST_USAGE;
      }
      default: {
        // An unknown short option is named by its letter (it may sit in a
        // cluster), an unknown long one by the argument as given.
        char letter[3] = {'-', static_cast<char>(optopt), 0};
        usage_error("unknown option", optopt ? letter : argv[optind - 1]);
        return ST_USAGE;
      }
    }
  }
  const int rest = argc - optind;
  if (o->stats) {
    if (rest > 0) {
      usage_error("--stats takes no CLIENT ADDRESS:", argv[optind]);
      return ST_USAGE;
    }
    return -1;
  }
  if (rest == 1 && strcmp(argv[optind], "-") == 0) {
    o->from_stdin = true;
  } else if (rest == 2) {
    o->client = argv[optind];
    o->address = argv[optind + 1];
  } else {
    usage_error(rest < 2 ? "missing CLIENT ADDRESS (or '-')" : "too many arguments", nullptr);
    return ST_USAGE;
  }
  if (o->socket.empty() || o->socket.size() > SUN_PATH_MAX) {
    usage_error("socket path is empty or longer than 107 bytes:", o->socket.c_str());
    return ST_USAGE;
  }
  return -1;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The socket this process binds, and its private directory; the destructor
// removes all three, whatever path the run leaves by.
struct private_socket {
  std::string dir;
  std::string path;
  int fd = -1;
  private_socket() = default;
  private_socket(const private_socket&) = delete;
  private_socket& operator=(const private_socket&) = delete;
  ~private_socket() {
    if (fd >= 0) (void)close(fd);
    if (!path.empty()) (void)unlink(path.c_str());
    if (!dir.empty()) (void)rmdir(dir.c_str());
  }
};

bool to_sockaddr(const std::string& path, sockaddr_un* sa) {
  if (path.size() > SUN_PATH_MAX) return false;
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  memcpy(sa->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The status and message for an error of the daemon's socket (connect,
// send or receive).
int socket_failure(const options& o, int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
      fprintf(stderr, "%s: the daemon is not running at %s (%s)\n", PROG, o.socket.c_str(),
              strerror(err));
      return ST_NOT_RUNNING;
    case EACCES:
    case EPERM:
      fprintf(stderr, "%s: may not use the socket %s (%s)\n", PROG, o.socket.c_str(),
              strerror(err));
      return ST_ACCESS;
    default:
      fprintf(stderr, "%s: cannot use the socket %s (%s)\n", PROG, o.socket.c_str(),
              strerror(err));
      return ST_FAILED;
  }
}

// Returns -1 on success, else the status to exit with (the message written).
int private_socket_open(private_socket* s, const options& o) {
  // The directory name, then "/s": both must fit a socket address.
  static const char TEMPLATE[] = "/namelens-lookup.XXXXXX";
  std::string base = "/tmp";
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/' && strlen(tmpdir) + sizeof TEMPLATE + 2 <= SUN_PATH_MAX)
    base = tmpdir;
  std::string templ = base + TEMPLATE;
  if (!mkdtemp(templ.data())) {
    fprintf(stderr, "%s: cannot make a private directory in %s (%s)\n", PROG, base.c_str(),
            strerror(errno));
    return ST_FAILED;
  }
  s->dir = templ;

  s->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) {
    fprintf(stderr, "%s: socket() failed (%s)\n", PROG, strerror(errno));
    return ST_FAILED;
  }
  sockaddr_un own;
  (void)to_sockaddr(s->dir + "/s", &own);
  if (bind(s->fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) < 0) {
    fprintf(stderr, "%s: cannot bind %s/s (%s)\n", PROG, s->dir.c_str(), strerror(errno));
    return ST_FAILED;
  }
  s->path = s->dir + "/s";

  sockaddr_un peer;
  (void)to_sockaddr(o.socket, &peer);
  if (connect(s->fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0)
    return socket_failure(o, errno);
  return -1;
}

struct request {
  unsigned char key[REQUEST6_LEN];
  size_t key_len = REQUEST_LEN;  // 8, or 32 for a pair with an IPv6 address
  char client[INET6_ADDRSTRLEN];
  char address[INET6_ADDRSTRLEN];
  double start = 0;
  bool resent = false;  // the one retransmission is used (or due)
  bool due = true;      // to be sent at the next chance
  bool answered = false;
  std::string name;
};

// One address of either family as 16 bytes (IPv4 v4-mapped) and its text
// as inet_ntop gives it; false when it is neither.
bool address16(const char* text, unsigned char out[16], bool* v4, char* shown, size_t size) {
  in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(out, mapped, 12);
    memcpy(out + 12, &a4, 4);
    *v4 = true;
    (void)inet_ntop(AF_INET, &a4, shown, static_cast<socklen_t>(size));
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) != 1) return false;
  memcpy(out, &a6, 16);
  *v4 = false;
  (void)inet_ntop(AF_INET6, &a6, shown, static_cast<socklen_t>(size));
  return true;
}

// Fills r from two addresses; false, r untouched, when either is not one.
// Two IPv4 addresses make the 8-byte request, any IPv6 one the 32-byte one.
bool request_init(request* r, const char* client, const char* address) {
  unsigned char c[16], a[16];
  bool c4, a4;
  char ct[INET6_ADDRSTRLEN], at[INET6_ADDRSTRLEN];
  if (!address16(client, c, &c4, ct, sizeof ct) || !address16(address, a, &a4, at, sizeof at))
    return false;
  if (c4 && a4) {
    memcpy(r->key, c + 12, 4);
    memcpy(r->key + 4, a + 12, 4);
    r->key_len = REQUEST_LEN;
  } else {
    memcpy(r->key, c, 16);
    memcpy(r->key + 16, a, 16);
    r->key_len = REQUEST6_LEN;
  }
  memcpy(r->client, ct, sizeof ct);
  memcpy(r->address, at, sizeof at);
  return true;
}

const char* bad_quad(const char* client, const char* address) {
  unsigned char tmp[16];
  bool v4;
  char shown[INET6_ADDRSTRLEN];
  return !address16(client, tmp, &v4, shown, sizeof shown) ? client : address;
}

// What a bad address is not: IPv4 text stays "a dotted quad".
const char* bad_kind(const char* text) {
  return strchr(text, ':') ? "not an IPv6 address" : "not a dotted quad";
}

// A name comes from captured traffic: nothing in it may steer a terminal or
// break the one-line-per-pair output.
std::string printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) {
      char esc[5];
      snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One pair as a JSON object: the addresses as given, the name as printable
// gives it (ASCII, escaped as the daemon escapes), null when unknown.
std::string json_of(const char* client, const char* address, const std::string& name) {
  nlohmann::json j = {{"client", client}, {"address", address}};
  j["name"] = name.empty() ? nlohmann::json(nullptr) : nlohmann::json(printable(name));
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Standard input, cut into lines without trusting their length.
struct line_reader {
  std::string buf;
  bool eof = false;
  bool skipping = false;  // inside a line already reported as too long
  unsigned lineno = 0;

  // 1: a line in *line (without its end); 2: line *lineno is too long;
  // 0: more input needed (or none left at eof).
  int next(std::string* line) {
    for (;;) {
      const size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (!skipping && buf.size() > LINE_MAX_LEN) {
          skipping = true;
          buf.clear();
          ++lineno;
          return 2;
        }
        if (skipping) buf.clear();
        if (eof && !buf.empty()) {
          *line = std::move(buf);
          buf.clear();
          ++lineno;
          return 1;
        }
        return 0;
      }
      if (skipping) {
        skipping = false;
        buf.erase(0, nl + 1);
        continue;
      }
      if (nl > LINE_MAX_LEN) {
        buf.erase(0, nl + 1);
        ++lineno;
        return 2;
      }
      line->assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      ++lineno;
      return 1;
    }
  }

  // One read of standard input; false on a read error (message written).
  bool fill() {
    char chunk[4096];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      fprintf(stderr, "%s: cannot read standard input (%s)\n", PROG, strerror(errno));
      return false;
    }
    if (n == 0)
      eof = true;
    else
      buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
};

// Splits "CLIENT ADDRESS" (blanks around and between); false for anything
// else. An empty line gives two empty fields and true.
bool split_pair(const std::string& line, std::string* a, std::string* b) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::string fields[3];
  int n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (n == 3) return false;
    fields[n++].assign(line, start, i - start);
  }
  if (n != 0 && n != 2) return false;
  *a = fields[0];
  *b = fields[1];
  return true;
}

struct session {
  const options& o;
  int fd;
  std::deque<request> window;  // unprinted requests, in input order
  line_reader in;
  int line_status = ST_FOUND;  // ST_BAD_ADDRESS once a line was unusable

  // Takes lines into the window while it has room.
  void take_lines() {
    std::string line, a, b;
    while (window.size() < WINDOW) {
      const int got = in.next(&line);
      if (got == 0) return;
      if (got == 2) {
        fprintf(stderr, "%s: line %u: longer than %zu bytes\n", PROG, in.lineno, LINE_MAX_LEN);
        line_status = ST_BAD_ADDRESS;
        continue;
      }
      if (!split_pair(line, &a, &b)) {
        fprintf(stderr, "%s: line %u: expected \"CLIENT ADDRESS\"\n", PROG, in.lineno);
        line_status = ST_BAD_ADDRESS;
        continue;
      }
      if (a.empty()) continue;
      request r;
      if (!request_init(&r, a.c_str(), b.c_str())) {
        const char* bad = bad_quad(a.c_str(), b.c_str());
        fprintf(stderr, "%s: line %u: bad address '%s': %s\n", PROG, in.lineno, bad,
                bad_kind(bad));
        line_status = ST_BAD_ADDRESS;
        continue;
      }
      r.start = now();
      window.push_back(r);
    }
  }

  // Sends what is due, in order, until the daemon's queue is full.
  // Returns -1, or the status to stop with.
  int send_due() {
    for (request& r : window) {
      if (!r.due || r.answered) continue;
      const ssize_t n = send(fd, r.key, r.key_len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        return socket_failure(o, errno);
      }
      r.due = false;
    }
    return -1;
  }

  // Takes every reply waiting; returns -1, or the status to stop with.
  int receive() {
    static unsigned char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        return socket_failure(o, errno);
      }
      const auto len = static_cast<size_t>(n);
      // Only the daemon can send here (the socket is connected to it); a
      // datagram that is not a whole reply is dropped all the same.
      if (len > sizeof buf || len < REQUEST_LEN + 1 || buf[len - 1] != 0) continue;
      for (request& r : window) {
        // The oldest open request of the pair takes the reply; the copy a
        // retransmission brings finds none, or the same question later on.
        if (r.answered || len < r.key_len + 1 || memcmp(r.key, buf, r.key_len) != 0) continue;
        r.answered = true;
        r.name.assign(reinterpret_cast<const char*>(buf) + r.key_len);
        break;
      }
    }
  }

  // Schedules retransmissions; returns -1, or ST_TIMEOUT.
  int check_deadlines(double t) {
    for (request& r : window) {
      if (r.answered) continue;
      if (!r.resent && t >= r.start + o.timeout / 2) {
        r.resent = true;
        r.due = true;
      }
      if (t >= r.start + o.timeout) {
        fprintf(stderr, "%s: no reply from %s within %g s (%s %s)\n", PROG, o.socket.c_str(),
                o.timeout, r.client, r.address);
        return ST_TIMEOUT;
      }
    }
    return -1;
  }

  // Seconds until the next deadline of an open request (-1: none).
  double next_wait(double t) const {
    double wait = -1;
    for (const request& r : window) {
      if (r.answered) continue;
      const double at = r.start + (r.resent ? o.timeout : o.timeout / 2);
      const double w = at > t ? at - t : 0;
      if (wait < 0 || w < wait) wait = w;
    }
    return wait;
  }

  // Prints answered requests from the head of the window (stdin mode).
  bool print_answered() {
    while (!window.empty() && window.front().answered) {
      const request& r = window.front();
      const int n = o.json ? printf("%s\n", json_of(r.client, r.address, r.name).c_str())
                           : printf("%s %s %s\n", r.client, r.address,
                                    r.name.empty() ? "-" : printable(r.name).c_str());
      if (n < 0) return false;
      window.pop_front();
    }
    return true;
  }

  bool any_due() const {
    for (const request& r : window)
      if (r.due && !r.answered) return true;
    return false;
  }
};

int write_failure() {
  fprintf(stderr, "%s: cannot write standard output (%s)\n", PROG, strerror(errno));
  return ST_FAILED;
}

// The request loop of both modes; returns the status to exit with.
int run(session* s, const sigset_t* wait_mask) {
  for (;;) {
    if (caught_signal) return ST_FAILED;
    if (s->o.from_stdin) {
      // Printing first makes the room that the next lines take.
      if (!s->print_answered()) return write_failure();
      s->take_lines();
      // An empty window after take_lines means no line is left buffered.
      if (s->in.eof && s->window.empty()) return s->line_status;
    } else if (s->window.front().answered) {
      const request& r = s->window.front();
      if (s->o.json) {
        if (printf("%s\n", json_of(r.client, r.address, r.name).c_str()) < 0)
          return write_failure();
        return r.name.empty() ? ST_UNKNOWN : ST_FOUND;
      }
      if (r.name.empty()) return ST_UNKNOWN;
      if (printf("%s\n", printable(r.name).c_str()) < 0) return write_failure();
      return ST_FOUND;
    }
    int st = s->send_due();
    if (st >= 0) return st;

    pollfd fds[2];
    nfds_t nfds = 1;
    fds[0] = {s->fd, static_cast<short>(POLLIN | (s->any_due() ? POLLOUT : 0)), 0};
    // A complete line still buffered waits for room, not for more input.
    if (s->o.from_stdin && !s->in.eof && s->window.size() < WINDOW)
      fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
    const double wait = s->next_wait(now());
    timespec ts;
    timespec* tsp = nullptr;
    if (wait >= 0) {
      ts.tv_sec = static_cast<time_t>(wait);
      ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9) + 1;
      if (ts.tv_nsec >= 1000000000L) {
        ++ts.tv_sec;
        ts.tv_nsec -= 1000000000L;
      }
      tsp = &ts;
    }
    // Whoever reads our output sees each line before we block.
    if (fflush(stdout) != 0) return write_failure();
    // The stop signals are blocked everywhere but here, so one that comes
    // at any other moment is seen at this call.
    const int ready = ppoll(fds, nfds, tsp, wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "%s: ppoll() failed (%s)\n", PROG, strerror(errno));
      return ST_FAILED;
    }
    if (fds[0].revents) {
      st = s->receive();
      if (st >= 0) return st;
    }
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!s->in.fill()) return ST_FAILED;
    }
    st = s->check_deadlines(now());
    if (st >= 0) return st;
  }
}

// One sample line of the text format: NAME, {LABEL="VALUE",...} (values
// with \\, \" and \n escaped) and the value after one blank.
struct sample_line {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  std::string value;
};

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

bool parse_sample(const std::string& line, sample_line* out) {
  size_t i = 0;
  while (i < line.size() && name_char(line[i], i == 0)) ++i;
  if (i == 0) return false;
  out->name = line.substr(0, i);
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const size_t k = i;
      while (i < line.size() && name_char(line[i], i == k) && line[i] != ':') ++i;
      if (i == k || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return false;
      std::string key = line.substr(k, i - k), value;
      for (i += 2; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
          if (++i == line.size()) return false;
          value += line[i] == 'n' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      if (i == line.size()) return false;
      ++i;  // the closing quote
      out->labels.emplace_back(std::move(key), std::move(value));
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i == line.size()) return false;
    ++i;  // the closing brace
  }
  if (i >= line.size() || line[i] != ' ') return false;
  out->value = line.substr(i + 1);
  return !out->value.empty() && out->value.find(' ') == std::string::npos;
}

// --stats: the sample lines of the stats file, as text or as JSON. The
// file is the daemon's, written whole and renamed into place, so what is
// read is one complete file; anything in it that is not a sample of the
// text format is a failure, not a guess.
int stats_main(const options& o) {
  std::ifstream f(o.stats, std::ios::binary);
  if (!f) {
    fprintf(stderr, "%s: cannot read the stats file '%s' (%s)\n", PROG, o.stats,
            strerror(errno));
    return ST_FAILED;
  }
  std::ostringstream all;
  all << f.rdbuf();
  if (f.bad()) {
    fprintf(stderr, "%s: cannot read the stats file '%s'\n", PROG, o.stats);
    return ST_FAILED;
  }
  std::istringstream in(all.str());
  std::string line;
  unsigned lineno = 0, samples = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    sample_line m;
    char* end = nullptr;
    const bool ok = parse_sample(line, &m);
    const double v = ok ? strtod(m.value.c_str(), &end) : 0;
    if (!ok || !end || *end) {
      fprintf(stderr, "%s: line %u of '%s' is not a counter: %s\n", PROG, lineno, o.stats,
              printable(line).c_str());
      return ST_FAILED;
    }
    ++samples;
    if (!o.json) {
      if (printf("%s\n", line.c_str()) < 0) return write_failure();
      continue;
    }
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (const auto& [k, val] : m.labels) labels[k] = val;
    nlohmann::ordered_json j = {{"name", m.name}, {"labels", labels}};
    // Counts are whole numbers: written as such, not as 12.0.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
      j["value"] = static_cast<int64_t>(v);
    else
      j["value"] = v;
    if (printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str()) < 0)
      return write_failure();
  }
  if (samples == 0) {
    fprintf(stderr, "%s: '%s' holds no counters\n", PROG, o.stats);
    return ST_FAILED;
  }
  return fflush(stdout) == 0 ? ST_FOUND : write_failure();
}

int lookup_main(const options& o, const sigset_t* wait_mask) {
  request single;
  if (!o.from_stdin && !request_init(&single, o.client, o.address)) {
    const char* bad = bad_quad(o.client, o.address);
    fprintf(stderr, "%s: bad address '%s': %s\n", PROG, bad, bad_kind(bad));
    return ST_BAD_ADDRESS;
  }
  private_socket ps;
  int st = private_socket_open(&ps, o);
  if (st >= 0) return st;
  session s{o, ps.fd, {}, {}, ST_FOUND};
  if (!o.from_stdin) {
    single.start = now();
    s.window.push_back(single);
  }
  st = run(&s, wait_mask);
  if (fflush(stdout) != 0 && st != ST_FAILED) st = write_failure();
  return st;
}

// Started with a standard stream closed, the socket this tool binds would
// take its number, and with "-" the tool would then read its own socket as
// standard input and wait for ever: /dev/null stands in for each closed one.
bool open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int got = open("/dev/null", O_RDWR);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!open_standard_streams()) return ST_FAILED;
  options o;
  const int early = parse_options(argc, argv, &o);
  if (early >= 0) return early;
  if (o.stats) return stats_main(o);

  // A reader that goes away must not kill us before the cleanup.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop, wait_mask;
  sigemptyset(&stop);
  for (const int sig : STOP_SIGNALS) sigaddset(&stop, sig);
  sigprocmask(SIG_BLOCK, &stop, &wait_mask);
  for (const int sig : STOP_SIGNALS) {
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    // A signal the caller ignores (a background job's SIGINT) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }

  const int st = lookup_main(o, &wait_mask);

  if (caught_signal) {
    // Everything is removed by now: end the way the signal asked.
    const int sig = caught_signal;
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    return 128 + sig;
  }
  return st;
}
