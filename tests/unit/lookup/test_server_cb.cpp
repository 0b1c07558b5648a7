// The lookup service on a real libev loop, with the real bound socket and
// client sockets in a private directory, answered from real cache records.
#include "daemon_state.h"
#include "test_util.h"
#include "lookup/server_cb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/addr6.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/namelens.h"
#include "lookup/netio.h"
#include "lookup/packet.h"

namespace {

using test_util::count_of;
using test_util::ip;
using test_util::temp_dir;



std::string request(const char* src, const char* dst, const std::string& extra = "") {
  const uint32_t s = ip(src), d = ip(dst);
  std::string r(reinterpret_cast<const char*>(&s), 4);
  r.append(reinterpret_cast<const char*>(&d), 4);
  return r + extra;
}

// A client socket of the service: bound to a path, to an abstract name, or
// to nothing at all.
struct client {
  int fd = -1;
  std::string path;  // file to remove, if any

  explicit client(const std::string& bind_path, bool abstract = false) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    EXPECT_GE(fd, 0);
    if (bind_path.empty()) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = sizeof a;
    if (abstract) {
      memcpy(a.sun_path + 1, bind_path.data(), bind_path.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + bind_path.size());
    } else {
      strncpy(a.sun_path, bind_path.c_str(), sizeof a.sun_path - 1);
      path = bind_path;
    }
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), len)) << strerror(errno);
  }
  ~client() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void send(const std::string& to, const std::string& data) const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, to.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(static_cast<ssize_t>(data.size()),
              sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a))
        << strerror(errno);
  }
  bool readable() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  std::optional<std::string> take() const {
    std::vector<char> buf(70000);
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
  }
};

class LookupService : public ::testing::Test {
 protected:
  temp_dir dir{"nl-lookup"};
  std::string srv_path;
  int srv = -1;
  struct ev_loop* l = nullptr;
  test_util::daemon_state daemon_;

  void SetUp() override {
    configs.debug = 0x03;
    ASSERT_FALSE(dir.path.empty());
    daemon_.set_up();
    l = loop;
    srv_path = dir.path + "/srv";
    srv = unix_listen(srv_path.c_str());
    ASSERT_GE(srv, 0);
    ASSERT_EQ(0, set_nonblock(srv));
    ev_io_init(&namelens.server_io, cb_server_read, srv, EV_READ);
    ev_io_start(l, &namelens.server_io);
  }

  void TearDown() override {
    ev_io_stop(l, &namelens.server_io);
    for (packets* q : {namelens.idle_packets, namelens.busy_packets})
      for (GList* e = q ? q->head : nullptr; e; e = e->next) {
        auto* p = static_cast<packet*>(e->data);
        ev_io_stop(l, &p->io);
        ev_timer_stop(l, &p->retry);
      }
    daemon_.release();
    if (srv >= 0) close(srv);
  }

  std::string path_of(const char* name) const { return dir.path + "/" + name; }
  guint idle() const { return g_queue_get_length(namelens.idle_packets); }
  guint busy() const { return g_queue_get_length(namelens.busy_packets); }

  void pump(int iterations) {
    for (int i = 0; i < iterations; ++i) ev_run(l, EVRUN_NOWAIT);
  }
  // Runs the loop until the client has a datagram, at most 50 iterations.
  std::optional<std::string> reply_to(const client& c) {
    for (int i = 0; i < 50 && !c.readable(); ++i) ev_run(l, EVRUN_NOWAIT);
    return c.take();
  }

  // One cached answer: dst belongs to domain `name`; `asker`, when given,
  // is recorded as a client of it (under the domain's own name, as the
  // parser records every client).
  static void cache_answer(const char* name, const char* dst, const char* asker = nullptr) {
    domain* d = domain_create(name, 600);
    ASSERT_NE(nullptr, d);
    const uint32_t addr = ip(dst);
    ASSERT_TRUE(ans_add(d, &addr));
    if (asker) {
      const uint32_t client = ip(asker);
      ASSERT_EQ(1, query_add(d, &client));
    }
  }

  void expect_all_idle() const {
    EXPECT_EQ(0u, busy());
    for (GList* e = namelens.idle_packets->head; e; e = e->next) {
      const auto* p = static_cast<const packet*>(e->data);
      EXPECT_EQ(p->payload, p->current);
      EXPECT_EQ(0, p->flags);
      EXPECT_FALSE(ev_is_active(&p->io));
      EXPECT_FALSE(ev_is_active(&p->retry));
    }
  }
};

struct lookup_case {
  const char* what;
  const char* src;
  const char* dst;
  std::string extra;  // bytes after the eighth
  std::string name;   // expected name in the reply
};

TEST_F(LookupService, RepliesWithTheNameTheCacheKnows) {
  cache_answer("example.com", "93.184.216.34", "10.0.0.1");
  const std::string long_name = std::string(60, 'a') + ".example.net";
  cache_answer(long_name.c_str(), "198.51.100.7");
  const lookup_case cases[] = {
      {"unknown pair", "10.0.0.1", "192.0.2.1", "", ""},
      {"recorded client", "10.0.0.1", "93.184.216.34", "", "example.com"},
      {"other client", "10.0.0.2", "93.184.216.34", "", "example.com"},
      {"12 bytes, unknown", "10.0.0.1", "192.0.2.1", "\xff\xff\xff\xff", ""},
      {"12 bytes, known", "10.0.0.1", "93.184.216.34", "ABCD", "example.com"},
      {"name past the first buffer", "10.0.0.3", "198.51.100.7", "", long_name},
  };
  packet* first = nullptr;
  uint8_t* first_payload = nullptr;
  int n = 0;
  for (const auto& c : cases) {
    client cl(path_of(("c" + std::to_string(n++)).c_str()));
    const std::string req = request(c.src, c.dst, c.extra);
    cl.send(srv_path, req);
    const auto reply = reply_to(cl);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(req.substr(0, 8) + c.name + std::string(1, '\0'), *reply) << c.what;
    EXPECT_EQ(9 + c.name.size(), reply->size()) << c.what;

    // One packet serves them all; its buffer only grows when a reply needs it.
    ASSERT_EQ(1u, idle()) << c.what;
    expect_all_idle();
    auto* p = static_cast<packet*>(g_queue_peek_head(namelens.idle_packets));
    if (!first) {
      first = p;
      first_payload = p->payload;
    }
    EXPECT_EQ(first, p);
    if (c.name.size() + 9 <= 32) {
      EXPECT_EQ(first_payload, p->payload) << c.what;
      EXPECT_EQ(32, p->payload_bufsize) << c.what;
    } else {
      EXPECT_EQ(96, p->payload_bufsize) << c.what;  // 8 + 72 + 1 -> 96
    }
  }
}

// 16 bytes of an address of either family (IPv4 as ::ffff:a.b.c.d).
std::string addr16(const char* text) {
  unsigned char b[16] = {};
  uint32_t v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    b[10] = b[11] = 0xff;
    memcpy(b + 12, &v4, 4);
  } else {
    EXPECT_EQ(1, inet_pton(AF_INET6, text, b)) << text;
  }
  return std::string(reinterpret_cast<const char*>(b), 16);
}

// With --ipv6 a request of exactly 32 bytes is two 16-byte addresses and
// its reply repeats the 32 bytes; every other length, and every request
// without the setting, is the 8-byte form.
TEST_F(LookupService, ThirtyTwoByteRequestsCarryEitherFamily) {
  cache_answer("v4.example", "93.184.216.34", "10.0.0.1");
  domain* d = domain_create("v6.example", 600);
  ASSERT_NE(nullptr, d);
  unsigned char six[16], client6[16];
  ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8::1", six));
  ASSERT_EQ(1, inet_pton(AF_INET6, "fd00:1::2", client6));
  ASSERT_NE(nullptr, ans6_add(d, six));
  ASSERT_TRUE(domain6_add_client(d, client6, "v6.example"));
  struct row {
    const char* what;
    bool ipv6;
    std::string req;
    size_t head;       // request bytes the reply repeats
    std::string name;
  };
  const row rows[] = {
      {"IPv6 pair", true, addr16("fd00:1::2") + addr16("2001:db8::1"), 32, "v6.example"},
      {"IPv4 client, IPv6 server", true, addr16("10.0.0.9") + addr16("2001:db8::1"), 32,
       "v6.example"},
      {"IPv6 client, IPv4 server", true, addr16("fd00:1::2") + addr16("93.184.216.34"), 32,
       "v4.example"},
      {"mapped IPv4 pair", true, addr16("10.0.0.1") + addr16("93.184.216.34"), 32, "v4.example"},
      {"unknown IPv6 pair", true, addr16("fd00:1::2") + addr16("2001:db8::2"), 32, ""},
      {"8 bytes with --ipv6", true, request("10.0.0.1", "93.184.216.34"), 8, "v4.example"},
      {"33 bytes: the 8-byte form", true, request("10.0.0.1", "93.184.216.34", std::string(25, 'x')),
       8, "v4.example"},
      {"32 bytes without --ipv6: the 8-byte form", false,
       request("10.0.0.1", "93.184.216.34", std::string(24, 'x')), 8, "v4.example"},
  };
  int n = 0;
  for (const row& r : rows) {
    configs.ipv6 = r.ipv6 ? TRUE : FALSE;
    client cl(path_of(("six" + std::to_string(n++)).c_str()));
    cl.send(srv_path, r.req);
    const auto reply = reply_to(cl);
    ASSERT_TRUE(reply) << r.what;
    EXPECT_EQ(r.req.substr(0, r.head) + r.name + std::string(1, '\0'), *reply) << r.what;
  }
  configs.ipv6 = FALSE;
  expect_all_idle();
}

TEST_F(LookupService, RequestsWaitingTogetherAreAllAnsweredFromOneReadEvent) {
  cache_answer("example.com", "93.184.216.34");
  client a(path_of("a")), b(path_of("b"));
  a.send(srv_path, request("10.0.0.1", "93.184.216.34"));
  b.send(srv_path, request("10.0.0.2", "192.0.2.9"));

  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  ev_invoke(l, &namelens.server_io, EV_READ | EV_CUSTOM);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(log, "###########(trigger by namelens)")) << log;

  // Both replies went out from the read callback itself, together: the
  // pool grew by the one packet that the second reply needed, no more.
  configs.debug = 0x03;
  const auto ra = a.take();
  const auto rb = b.take();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(request("10.0.0.1", "93.184.216.34") + "example.com" + std::string(1, '\0'), *ra);
  EXPECT_EQ(request("10.0.0.2", "192.0.2.9") + std::string(1, '\0'), *rb);
  EXPECT_EQ(2u, idle());
  expect_all_idle();
}

TEST_F(LookupService, APendingReplyIsSentByItsWriteWatcher) {
  // A reply whose first send did not complete waits on its write watcher;
  // build one by hand, as the read callback leaves it.
  client a(path_of("a"));
  packet* p = packet_alloc();
  packet_init(p);
  ASSERT_EQ(0, payload_realloc(p, 9));
  const std::string reply = request("10.0.0.1", "192.0.2.9") + std::string(1, '\0');
  memcpy(p->payload, reply.data(), reply.size());
  p->payloadlen = static_cast<uint16_t>(reply.size());
  p->from_addr.sun_family = AF_UNIX;
  strcpy(p->from_addr.sun_path, a.path.c_str());
  p->from_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.path.size() + 1);
  packet_reset(p);
  packets_push_tail(namelens.busy_packets, p);
  ev_io_init(&p->io, cb_server_write, srv, EV_WRITE);
  ev_timer_init(&p->retry, cb_server_retry, 0., 0.);
  ev_io_start(l, &p->io);

  const auto got = reply_to(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(reply, *got);
  EXPECT_EQ(1u, idle());
  expect_all_idle();
  EXPECT_EQ(-1, p->io.fd);
}

struct dropped_case {
  const char* what;
  std::string datagram;
  const char* log_line;  // why it was dropped
};

TEST_F(LookupService, RequestsWithoutEightBytesGetNoReply) {
  client c(path_of("c"));
  // A full request first, so that the pooled buffer holds addresses that a
  // short request must not be answered with.
  c.send(srv_path, request("10.9.9.9", "192.0.2.200"));
  ASSERT_TRUE(reply_to(c));

  const dropped_case cases[] = {
      {"empty", "", "connection closed from "},
      {"1 byte", "\x0a", "short request (1 bytes) from ["},
      {"5 bytes", std::string("\x0a\x00\x00\x07\xc0", 5), "short request (5 bytes) from ["},
      {"7 bytes", std::string("\x0a\x00\x00\x07\xc0\x00\x02", 7), "short request (7 bytes)"},
  };
  configs.debug = 0x08;
  for (const auto& dc : cases) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) c.send(srv_path, dc.datagram);
    pump(20);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(c.readable()) << dc.what;
    // Each datagram is taken off the socket once (one read event may take
    // several): none is read twice, and no event is left spinning.
    EXPECT_LE(count_of(log, "###########"), 3) << dc.what << "\n" << log;
    EXPECT_EQ(3, count_of(log, dc.log_line)) << dc.what << "\n" << log;
    EXPECT_EQ(0, count_of(log, "query srcIP")) << dc.what;
    // The pool does not grow.
    EXPECT_EQ(1u, idle()) << dc.what;
    expect_all_idle();
  }
}

TEST_F(LookupService, SenderWithoutAnAddressGetsNothingAndCausesNoLoop) {
  client unnamed("");
  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  unnamed.send(srv_path, request("10.0.0.1", "192.0.2.1"));
  pump(20);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(log, "###########")) << log;
  EXPECT_EQ(1, count_of(log, "request from an unbound socket dropped")) << log;
  EXPECT_EQ(0, count_of(log, "write fail")) << log;
  EXPECT_EQ(1u, idle());
  expect_all_idle();

  // An abstract address is a real one: its owner gets the reply.
  client abstract_name("nl-lookup-abstract-" + std::to_string(getpid()), true);
  abstract_name.send(srv_path, request("10.0.0.1", "192.0.2.1"));
  const auto reply = reply_to(abstract_name);
  ASSERT_TRUE(reply);
  EXPECT_EQ(9u, reply->size());
}

struct gone_case {
  const char* what;
  bool keep_file;        // the socket closed, its file left behind
  const char* err_text;  // what the send failed with
};

TEST_F(LookupService, ReplyToAGoneSenderIsLoggedAndRecycled) {
  const gone_case cases[] = {
      {"file removed", false, "write fail: No such file or directory"},
      {"file left", true, "write fail: Connection refused"},
  };
  configs.debug = 0x03;
  int n = 0;
  for (const auto& gc : cases) {
    {
      client c(path_of(("gone" + std::to_string(n++)).c_str()));
      c.send(srv_path, request("10.0.0.1", "192.0.2.1"));
      if (gc.keep_file) c.path.clear();  // close only
    }
    testing::internal::CaptureStderr();
    pump(20);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, count_of(log, "[ERR]")) << gc.what << "\n" << log;
    EXPECT_EQ(1, count_of(log, gc.err_text)) << gc.what << "\n" << log;
    EXPECT_EQ(1u, idle()) << gc.what;
    expect_all_idle();
  }
}

// Sum of the counts in the "N replies to [path] dropped" lines for one peer.
int dropped_count(const std::string& log, const std::string& path) {
  int sum = 0;
  const std::string tail = " to [" + path + "] dropped: its receive queue stays full";
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    size_t start = log.rfind(' ', log.rfind(' ', at - 1) - 1) + 1;  // "N repl.."
    sum += std::atoi(log.c_str() + start);
  }
  return sum;
}

TEST_F(LookupService, StalledClientCostsBoundedRetriesAndOthersAreServed) {
  constexpr int stalled_requests = 30;
  client stalled(path_of("stalled")), other(path_of("other"));
  configs.debug = 0x07;
  testing::internal::CaptureStderr();
  // Every request read and its reply tried once (the daemon's own queue is
  // as short as the client's, so they go one by one): the stalled client's
  // queue took what it holds, the rest wait on their timers, not on
  // writability.
  for (int i = 0; i < stalled_requests; ++i) {
    stalled.send(srv_path, request("10.0.0.1", "192.0.2.1", std::to_string(i)));
    pump(3);
  }
  const guint waiting = busy();
  ASSERT_GT(waiting, 0u) << "the stalled client's queue never filled";
  ASSERT_LT(waiting, static_cast<guint>(stalled_requests));
  for (GList* e = namelens.busy_packets->head; e; e = e->next) {
    const auto* p = static_cast<const packet*>(e->data);
    EXPECT_FALSE(ev_is_active(&p->io));
    EXPECT_TRUE(ev_is_active(&p->retry));
  }

  // Meanwhile another client is answered at once.
  other.send(srv_path, request("10.0.0.2", "192.0.2.2"));
  const auto reply = reply_to(other);
  ASSERT_TRUE(reply);
  EXPECT_EQ(9u, reply->size());
  EXPECT_EQ(waiting, busy());
  const guint pool = idle() + busy();

  // The retries run out on their own timers within a bounded number of
  // loop iterations; a writability spin would never get there.
  const unsigned start = ev_iteration(l);
  while (busy() > 0 && ev_iteration(l) - start < 2000) ev_run(l, EVRUN_ONCE);
  const unsigned iterations = ev_iteration(l) - start;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(0u, busy()) << "still pending after " << iterations << " loop iterations";
  EXPECT_LE(iterations, 2 * waiting * SERVER_SEND_RETRIES + 20);

  // Each waiting reply: one try from its write watcher plus the timed ones.
  int accepted = 0;
  while (stalled.take()) ++accepted;
  EXPECT_EQ(stalled_requests, accepted + static_cast<int>(waiting));
  const std::string to_stalled = "packet to " + stalled.path + "\n";
  EXPECT_EQ(accepted + static_cast<int>(waiting) * (1 + SERVER_SEND_RETRIES),
            count_of(log, to_stalled));
  // The drops are reported with their count, not a line each: the first at
  // once, the rest when the peer's second is over.
  EXPECT_EQ(0, count_of(log, "write fail"));
  EXPECT_EQ(1, count_of(log, "1 reply to [" + stalled.path + "] dropped: its receive queue stays full\n"))
      << log.substr(0, 4000);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200 && ev_is_active(&namelens.dropped_replies->flush); ++i)
    ev_run(l, EVRUN_ONCE);
  const std::string later = testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<int>(waiting), dropped_count(log + later, stalled.path)) << later;
  EXPECT_LE(count_of(log + later, "[ERR]"), 2);

  // Every packet back in the pool, ready for the next request.
  EXPECT_EQ(pool, idle());
  expect_all_idle();
  other.send(srv_path, request("10.0.0.2", "192.0.2.2"));
  EXPECT_TRUE(reply_to(other));
  EXPECT_EQ(pool, idle());
}

TEST_F(LookupService, APeerWhosePathFillsTheWholeAddressIsAnswered) {
  // 108 bytes of path and no terminator: the receive reports a length past
  // the address structure, which a reply must not pass on to sendto.
  std::string path = dir.path + "/";
  while (path.size() < sizeof(sockaddr_un::sun_path)) path += 'p';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), sizeof a.sun_path);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
  client sender("");
  const std::string req = request("10.0.0.1", "192.0.2.1");
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  strcpy(to.sun_path, srv_path.c_str());
  ASSERT_EQ(8, sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  configs.debug = 0x03;
  testing::internal::CaptureStderr();
  pollfd pf{fd, POLLIN, 0};
  for (int i = 0; i < 50 && poll(&pf, 1, 0) == 0; ++i) ev_run(l, EVRUN_NOWAIT);
  const std::string log = testing::internal::GetCapturedStderr();
  char buf[64];
  EXPECT_EQ(9, recv(fd, buf, sizeof buf, MSG_DONTWAIT)) << log;
  EXPECT_EQ(0, count_of(log, "write fail")) << log;
  close(fd);
  unlink(path.c_str());
  expect_all_idle();
}

TEST_F(LookupService, PoolStaysBoundedWhenPeersNeverRead) {
  // More requests than the pool holds, from peers that never read and each
  // of whose queue is full: the pool stops growing at its cap, the oldest
  // pending replies give way, and a peer that reads is still served.
  client stalled(path_of("stalled")), other(path_of("other"));
  configs.debug = 0x03;
  testing::internal::CaptureStderr();
  const int requests = static_cast<int>(SERVER_POOL_MAX) + 300;
  guint most = 0;
  for (int i = 0; i < requests; ++i) {
    stalled.send(srv_path, request("10.0.0.1", "192.0.2.1", std::to_string(i)));
    ev_run(l, EVRUN_NOWAIT);
    most = std::max(most, idle() + busy());
  }
  EXPECT_EQ(SERVER_POOL_MAX, most);
  other.send(srv_path, request("10.0.0.2", "192.0.2.2"));
  EXPECT_TRUE(reply_to(other));
  EXPECT_LE(idle() + busy(), SERVER_POOL_MAX);
  const std::string log = testing::internal::GetCapturedStderr();
  // Hundreds of drops, one line.
  EXPECT_EQ(1, count_of(log, "[ERR]")) << log.substr(0, 2000);
  EXPECT_EQ(0, count_of(log, "write fail"));
}

}  // namespace
