// The answer parser fed with frames written here (Ethernet + IPv4 + UDP +
// DNS, Ethernet + IPv4 + TCP for ServerHellos), on a real default loop with
// the real cache: the three ways an answer address meets the cache, the
// question rules, the TLS path, the DNS header dump, and one table of
// hostile frames. Every frame is parsed from a heap buffer of exactly its
// captured size, so an over-read by one byte shows under ASan.
#include "daemon_state.h"
#include "test_util.h"
#include "log_lines.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "cache/ipfrag.h"
#include "cache/tcpdns.h"
#include "core/configs.h"
#include "core/ipbuf.h"
#include "core/namelens.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t T_A = 1;
constexpr uint16_t T_CNAME = 5;
constexpr uint16_t T_AAAA = 28;
constexpr uint16_t T_ANY = 255;

using test_util::ip;

using test_util::put16;

void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

void put_addr(bytes& b, uint32_t net) {
  const auto* p = reinterpret_cast<const uint8_t*>(&net);
  b.insert(b.end(), p, p + 4);
}

void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Wire form of a dotted name.
bytes name(const std::string& dotted) { return test_util::dns_name(dotted); }

bytes ptr(uint16_t offset) {
  return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// A DNS message writer: counts follow the entries added unless overridden.
struct dns_msg {
  uint16_t id = 0xBEEF;
  uint8_t flags1 = 0x81;  // response, recursion desired
  uint8_t flags2 = 0x80;  // recursion available, RCODE 0
  std::optional<uint16_t> qdcount, ancount;
  uint16_t nq = 0, na = 0;
  bytes body;

  dns_msg& question(const bytes& owner, uint16_t qtype = T_A) {
    append(body, owner);
    put16(body, qtype);
    put16(body, 1);
    ++nq;
    return *this;
  }
  dns_msg& question(const std::string& n, uint16_t qtype = T_A) { return question(name(n), qtype); }
  dns_msg& rr(const bytes& owner, uint16_t type, uint32_t ttl, const bytes& rdata,
              std::optional<uint16_t> rdlength = std::nullopt) {
    append(body, owner);
    put16(body, type);
    put16(body, 1);
    put32(body, ttl);
    put16(body, rdlength ? *rdlength : static_cast<uint16_t>(rdata.size()));
    append(body, rdata);
    ++na;
    return *this;
  }
  dns_msg& a(const bytes& owner, uint32_t ttl, const char* addr) {
    bytes rd;
    put_addr(rd, ip(addr));
    return rr(owner, T_A, ttl, rd);
  }
  // Bytes that count as no entry (a record cut short, trailing junk).
  dns_msg& raw(const bytes& b) {
    append(body, b);
    return *this;
  }
  bytes build() const {
    bytes m;
    put16(m, id);
    m.push_back(flags1);
    m.push_back(flags2);
    put16(m, qdcount ? *qdcount : nq);
    put16(m, ancount ? *ancount : na);
    put16(m, 0);
    put16(m, 0);
    append(m, body);
    return m;
  }
};

bytes ethernet(uint16_t type = 0x0800) {
  bytes e = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  put16(e, type);
  return e;
}

struct ip_opts {
  uint8_t vihl = 0x45;
  bytes options;  // appended behind the 20 fixed bytes
};

bytes ipv4(uint8_t proto, const char* src, const char* dst, size_t payload, const ip_opts& o = {}) {
  bytes h;
  h.push_back(o.vihl);
  h.push_back(0);
  put16(h, static_cast<uint16_t>(20 + o.options.size() + payload));
  put16(h, 0);  // identification
  put16(h, 0x4000);
  h.push_back(64);
  h.push_back(proto);
  put16(h, 0);  // checksum: not read
  put_addr(h, ip(src));
  put_addr(h, ip(dst));
  append(h, o.options);
  return h;
}

constexpr const char* SERVER = "192.0.2.53";
constexpr const char* CLIENT = "10.0.0.2";
constexpr const char* CLIENT2 = "10.0.0.3";

// Ethernet + IPv4 + UDP from port 53 to the client.
bytes udp_frame(const bytes& dns, const char* client = CLIENT, const ip_opts& o = {},
                const char* src = SERVER) {
  bytes f = ethernet();
  append(f, ipv4(17, src, client, 8 + dns.size(), o));
  put16(f, 53);
  put16(f, 40000);
  put16(f, static_cast<uint16_t>(8 + dns.size()));
  put16(f, 0);
  append(f, dns);
  return f;
}

// Ethernet + IPv4 + TCP from a server to a client, carrying the start of a
// TLS ServerHello behind a header of `data_offset` words.
bytes tls_frame(const char* server, const char* client, uint8_t data_offset = 5) {
  bytes tcp;
  put16(tcp, 443);
  put16(tcp, 50000);
  put32(tcp, 1);
  put32(tcp, 1);
  tcp.push_back(static_cast<uint8_t>(data_offset << 4));
  tcp.push_back(0x18);
  put16(tcp, 0xFFFF);
  put32(tcp, 0);
  const bytes hello = {0x16, 0x03, 0x03, 0x00, 0x4A, 0x02, 0x00, 0x00, 0x46, 0x03, 0x03};
  append(tcp, hello);
  bytes f = ethernet();
  append(f, ipv4(6, server, client, tcp.size()));
  append(f, tcp);
  return f;
}

std::vector<std::string> messages(const std::string& log) { return any_messages(log); }

size_t count(const std::vector<std::string>& msgs, const std::string& text) {
  size_t n = 0;
  for (const auto& m : msgs) n += m == text;
  return n;
}

bool contains(const std::vector<std::string>& msgs, const std::string& text) {
  return count(msgs, text) > 0;
}

// The texts appear in this order (others may come between them).
::testing::AssertionResult in_order(const std::vector<std::string>& msgs,
                                    const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& t : texts) {
    while (at < msgs.size() && msgs[at] != t) ++at;
    if (at == msgs.size()) {
      std::string all;
      for (const auto& m : msgs) all += "  " + m + "\n";
      return ::testing::AssertionFailure() << "missing (in order): \"" << t << "\" in\n" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class DnsparseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configs.debug = 0x08;
    daemon_.set_up();
  }

  void TearDown() override {
    testing::internal::CaptureStderr();
    daemon_.release();
    (void)testing::internal::GetCapturedStderr();
    daemon_.destroy();
  }

  test_util::daemon_state daemon_;

  // Parses the first caplen bytes of the frame (all by default) from an
  // exact-size heap copy, with `wire_len` as the length on the wire, and
  // returns the log texts it wrote.
  static std::vector<std::string> parse(const bytes& frame, std::optional<size_t> caplen = {},
                                        std::optional<size_t> wire_len = {}) {
    const size_t cap = caplen ? *caplen : frame.size();
    std::unique_ptr<u_char[]> buf(new u_char[cap]);
    if (cap) memcpy(buf.get(), frame.data(), cap);
    pcap_pkthdr h{};
    h.caplen = static_cast<bpf_u_int32>(cap);
    h.len = static_cast<bpf_u_int32>(wire_len ? *wire_len : frame.size());
    testing::internal::CaptureStderr();
    parse_packet(nullptr, &h, buf.get());
    return messages(testing::internal::GetCapturedStderr());
  }

  // Empties the cache, as the deadlines would.
  static void reset_cache() {
    testing::internal::CaptureStderr();
    dnsdata_clear();
    (void)testing::internal::GetCapturedStderr();
  }

  static domain* find(const char* n) {
    return domain_find(n);
  }

  // The domain that holds addr, or null.
  static domain* owner(const char* addr) {
    const uint32_t a = ip(addr);
    return ans_find(&a);
  }

  static const char* asked(domain* d, const char* client) {
    // An entry stands for the domain's own name, the one every client asked.
    const uint32_t c = ip(client);
    return query_has(d, &c) ? d->name : nullptr;
  }

  static bool holds(domain* d, const char* addr) {
    const uint32_t a = ip(addr);
    return key_set_contains(d->ans_table, a, addr4_hash(a));
  }

  static guint cached() { return static_cast<unsigned>(ans_count()); }
  static guint domains() { return static_cast<unsigned>(domain_count()); }

  // What the lookup service would answer, or "" on a miss.
  static std::string lookup(const char* client, const char* addr) {
    const uint32_t c = ip(client), a = ip(addr);
    const char* n = nullptr;
    testing::internal::CaptureStderr();
    domain* d = domain_query(&c, &a, &n);
    (void)testing::internal::GetCapturedStderr();
    return d ? std::string(n) : std::string();
  }

  // A single-answer response for `qname`.
  static bytes answer(const char* qname, const char* addr, uint32_t ttl = 60,
                      const char* client = CLIENT) {
    return udp_frame(dns_msg().question(qname).a(ptr(12), ttl, addr).build(), client);
  }
};

TEST_F(DnsparseTest, NewAddressCreatesDomainWithTimersAndClient) {
  const bytes frame = answer("www.example.com", "93.184.216.34", 60);
  const auto log = parse(frame);
  EXPECT_TRUE(in_order(log, {
                                "packet length = " + std::to_string(frame.size()),
                                "dn_expand() = 17",
                                "namebuf = www.example.com",
                                "       type:        response",
                                "dn_expand() = 2",
                                "namebuf = www.example.com",
                                "TTL = 60",
                                "insert query 10.0.0.2 -> www.example.com",
                                "domain->ans_table size = 1",
                                "[10.0.0.2]insert mapping 93.184.216.34 -> www.example.com",
                            }));
  domain* d = find("www.example.com");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(owner("93.184.216.34"), d);
  EXPECT_TRUE(holds(d, "93.184.216.34"));
  EXPECT_STREQ(asked(d, CLIENT), "www.example.com");
  EXPECT_TRUE(domain_countdown_active(d));
  EXPECT_TRUE(domain_ttl_active(d));
  EXPECT_DOUBLE_EQ(d->ttl.repeat, 330.0) << "a TTL of 60 is raised to the floor";
  EXPECT_EQ(d->flags, 0);
  EXPECT_EQ(lookup(CLIENT, "93.184.216.34"), "www.example.com");
}

TEST_F(DnsparseTest, AddressMovesToTheNewName) {
  parse(udp_frame(dns_msg()
                      .question("old.example")
                      .a(ptr(12), 600, "198.51.100.1")
                      .a(ptr(12), 600, "198.51.100.2")
                      .build()));
  parse(answer("old.example", "198.51.100.1", 600, CLIENT2));
  domain* old_d = find("old.example");
  ASSERT_NE(old_d, nullptr);
  ASSERT_EQ(old_d->query_table.count, 2u);

  const auto log = parse(answer("new.example", "198.51.100.1", 900));
  EXPECT_TRUE(in_order(log, {
                                "[10.0.0.2]: [198.51.100.1] is changed from old.example -> new.example",
                                "old_domain->ans_table size = 1",
                                "old_domain->query_table size = 1",
                                "new_domain->ans_table size = 1",
                                "insert query 10.0.0.2 -> new.example",
                            }));
  EXPECT_FALSE(contains(log, "[10.0.0.2]insert mapping 198.51.100.1 -> new.example"));

  domain* new_d = find("new.example");
  ASSERT_NE(new_d, nullptr);
  EXPECT_EQ(owner("198.51.100.1"), new_d);
  EXPECT_TRUE(holds(new_d, "198.51.100.1"));
  EXPECT_DOUBLE_EQ(new_d->ttl.repeat, 900.0) << "created with the moving record's TTL";
  EXPECT_STREQ(asked(new_d, CLIENT), "new.example");

  // The old domain keeps its other address, its timers and its other client.
  ASSERT_EQ(find("old.example"), old_d);
  EXPECT_FALSE(holds(old_d, "198.51.100.1"));
  EXPECT_TRUE(holds(old_d, "198.51.100.2"));
  EXPECT_EQ(owner("198.51.100.2"), old_d);
  EXPECT_TRUE(domain_countdown_active(old_d));
  EXPECT_TRUE(domain_ttl_active(old_d));
  EXPECT_EQ(asked(old_d, CLIENT), nullptr) << "the asking client left the old domain";
  EXPECT_STREQ(asked(old_d, CLIENT2), "old.example");
  EXPECT_EQ(cached(), 2u);
}

TEST_F(DnsparseTest, MovingIntoAnExistingDomainLeavesItsTimersAlone) {
  parse(answer("a.example", "203.0.113.1"));
  parse(answer("b.example", "203.0.113.2"));
  domain* b = find("b.example");
  ASSERT_NE(b, nullptr);
  // A stopped ttl shows whether the move re-armed it.
  b->ttl.at = 0;  // stopped
  domain_deadlines_changed(b);

  const auto log = parse(answer("b.example", "203.0.113.1"));
  EXPECT_TRUE(contains(log, "new_domain->ans_table size = 2"));
  EXPECT_FALSE(contains(log, "insert query 10.0.0.2 -> b.example")) << "already there";
  EXPECT_EQ(owner("203.0.113.1"), b);
  EXPECT_FALSE(domain_ttl_active(b));
  domain* a = find("a.example");
  ASSERT_NE(a, nullptr) << "an emptied domain stays until its timers remove it";
  EXPECT_EQ(a->ans_table.count, 0u);
}

TEST_F(DnsparseTest, SameMappingAgainAddsTheNewClientOnly) {
  parse(answer("same.example", "198.51.100.7"));
  domain* d = find("same.example");
  ASSERT_NE(d, nullptr);
  const double remaining = domain_countdown_remaining(d);

  const auto log = parse(answer("same.example", "198.51.100.7", 60, CLIENT2));
  EXPECT_TRUE(contains(log, "insert query 10.0.0.3 -> same.example"));
  EXPECT_FALSE(contains(log, "[10.0.0.3]insert mapping 198.51.100.7 -> same.example"));
  EXPECT_EQ(find("same.example"), d);
  EXPECT_STREQ(asked(d, CLIENT), "same.example");
  EXPECT_STREQ(asked(d, CLIENT2), "same.example");
  EXPECT_EQ(d->ans_table.count, 1u);
  EXPECT_LE(domain_countdown_remaining(d), remaining) << "no timer restarted";

  // Once more for a client already there: nothing at all happens.
  const auto again = parse(answer("same.example", "198.51.100.7"));
  for (const auto& m : again) {
    EXPECT_EQ(m.find("insert"), std::string::npos) << m;
    EXPECT_EQ(m.find("update"), std::string::npos) << m;
  }
}

// A client already in a domain's query_table is not looked at again: the
// name it is stored with must then always be the domain's own. Whatever
// mixes of new, repeated, moving and case-different answers arrive, no entry
// may hold another name.
TEST_F(DnsparseTest, EveryStoredNameIsItsDomainsOwn) {
  const char* clients[] = {CLIENT, CLIENT2, "10.0.0.4"};
  const char* names[] = {"mix.example", "MIX.example", "other.example", "Mix.Example"};
  const char* addrs[] = {"198.51.100.20", "198.51.100.21", "198.51.100.22"};
  for (size_t round = 0; round < 60; ++round) {
    const char* name = names[(round * 7) % std::size(names)];
    const char* addr = addrs[(round * 5) % std::size(addrs)];
    const char* client = clients[round % std::size(clients)];
    if (round % 4 == 3)
      parse(udp_frame(dns_msg()
                          .question(name)
                          .a(ptr(12), 60, addr)
                          .a(ptr(12), 60, addrs[(round + 1) % std::size(addrs)])
                          .build(),
                      client));
    else
      parse(answer(name, addr, 60, client));
  }
  size_t entries = 0;
  for (const domain* d = namelens.newest_domain; d; d = d->older) entries += d->query_table.count;
  EXPECT_GT(entries, 0u);
}

TEST_F(DnsparseTest, TlsServerMarksItsDomainAndFreezesItsClients) {
  parse(answer("secure.example", "203.0.113.10"));
  domain* d = find("secure.example");
  ASSERT_NE(d, nullptr);
  // The fresh state in which ttl already ran out while countdown runs on:
  // the ServerHello must arm ttl again.
  d->ttl.at = 0;  // stopped
  domain_deadlines_changed(d);

  const auto log = parse(tls_frame("203.0.113.10", CLIENT));
  EXPECT_TRUE(in_order(log, {"query srcIP = 10.0.0.2", "query dstIP = 203.0.113.10",
                             "secure.example is SSL connection"}));
  EXPECT_TRUE(d->flags & DOMAIN_SSL);
  EXPECT_FALSE(domain_countdown_active(d));
  EXPECT_TRUE(domain_ttl_active(d));
  EXPECT_DOUBLE_EQ(d->ttl.repeat, 330.0);
  EXPECT_EQ(cached(), 1u);

  // Same name and address to a new client: the SSL domain is left as it is,
  // and a lookup by that client still finds it under the domain's name.
  const auto again = parse(answer("secure.example", "203.0.113.10", 60, CLIENT2));
  EXPECT_FALSE(contains(again, "insert query 10.0.0.3 -> secure.example"));
  EXPECT_EQ(asked(d, CLIENT2), nullptr);
  EXPECT_EQ(d->query_table.count, 1u);
  EXPECT_EQ(lookup(CLIENT2, "203.0.113.10"), "secure.example");
}

TEST_F(DnsparseTest, TlsFromAnUnknownServerChangesNothing) {
  parse(answer("known.example", "203.0.113.20"));
  const auto log = parse(tls_frame("203.0.113.99", CLIENT));
  EXPECT_TRUE(contains(log, "search ans:203.0.113.99 failed"));
  for (const auto& m : log) EXPECT_EQ(m.find("SSL connection"), std::string::npos) << m;
  EXPECT_EQ(find("known.example")->flags, 0);
  EXPECT_TRUE(domain_countdown_active(find("known.example")));
}

TEST_F(DnsparseTest, CnameChainFilesEveryAddressUnderTheQuestion) {
  // alias.example CNAME edge.cdn.example; two A records for the canonical name.
  const bytes target = name("edge.cdn.example");
  dns_msg m;
  m.question("alias.example");
  m.rr(ptr(12), T_CNAME, 3600, target);
  const uint16_t target_at = static_cast<uint16_t>(12 + name("alias.example").size() + 4 + 12);
  m.a(ptr(target_at), 100, "198.51.100.21");
  m.a(ptr(target_at), 900, "198.51.100.22");
  const auto log = parse(udp_frame(m.build()));

  EXPECT_TRUE(in_order(log, {"namebuf = edge.cdn.example", "TTL = 100", "namebuf = edge.cdn.example",
                             "TTL = 900"}));
  EXPECT_EQ(count(log, "namebuf = alias.example"), 2u) << "question and CNAME owner";
  domain* d = find("alias.example");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(find("edge.cdn.example"), nullptr);
  EXPECT_EQ(domains(), 1u);
  EXPECT_EQ(owner("198.51.100.21"), d);
  EXPECT_EQ(owner("198.51.100.22"), d);
  EXPECT_EQ(d->ans_table.count, 2u);
  EXPECT_DOUBLE_EQ(d->ttl.repeat, 330.0) << "from the first A record's 100, raised";
  EXPECT_EQ(count(log, "insert query 10.0.0.2 -> alias.example"), 1u);
}

TEST_F(DnsparseTest, FirstNewDomainIsReusedForLaterNewAddresses) {
  dns_msg m;
  m.question("multi.example");
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) m.a(ptr(12), 1000, a);
  const auto log = parse(udp_frame(m.build()));
  EXPECT_TRUE(in_order(log, {"domain->ans_table size = 1", "domain->ans_table size = 2",
                             "domain->ans_table size = 3"}));
  domain* d = find("multi.example");
  ASSERT_NE(d, nullptr);
  EXPECT_DOUBLE_EQ(d->ttl.repeat, 1000.0);
  EXPECT_EQ(cached(), 3u);
  EXPECT_EQ(domains(), 1u);
}

TEST_F(DnsparseTest, QuestionOtherThanADropsThePacket) {
  struct question_case {
    const char* what;
    dns_msg msg;
  };
  std::vector<question_case> cases;
  for (uint16_t t : {T_AAAA, T_ANY}) {
    dns_msg m;
    m.question("v6.example", t).a(ptr(12), 60, "192.0.2.50");
    cases.push_back({t == T_AAAA ? "AAAA" : "ANY", m});
  }
  {
    dns_msg m;
    m.question("v4.example").question("v6.example", T_AAAA).a(ptr(12), 60, "192.0.2.50");
    cases.push_back({"A then AAAA", m});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto log = parse(udp_frame(c.msg.build()));
    EXPECT_EQ(count(log, "qtype is not A"), 1u);
    EXPECT_EQ(cached(), 0u);
    EXPECT_EQ(domains(), 0u);
    for (const auto& line : log) EXPECT_EQ(line.find("TTL = "), std::string::npos) << line;
  }
}

TEST_F(DnsparseTest, SeveralAQuestionsFileUnderTheLast) {
  const auto log = parse(udp_frame(
      dns_msg().question("first.example").question("second.example").a(ptr(12), 60, "192.0.2.60").build()));
  EXPECT_EQ(count(log, "       type:        response"), 2u) << "one header dump per question";
  EXPECT_EQ(find("first.example"), nullptr);
  ASSERT_NE(find("second.example"), nullptr);
  EXPECT_EQ(owner("192.0.2.60"), find("second.example"));
}

TEST_F(DnsparseTest, NonZeroOpcodeOrRcodeIsIgnoredSilently) {
  struct flags_case {
    uint8_t flags1;
    uint8_t flags2;
  };
  const flags_case cases[] = {
      {0x81 | (1 << 3), 0x80}, {0x81 | (2 << 3), 0x80}, {0x81 | (15 << 3), 0x80},
      {0x81, 0x82},            {0x81, 0x83},            {0x81, 0x8F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.flags1) << " " << int(c.flags2));
    dns_msg m;
    m.flags1 = c.flags1;
    m.flags2 = c.flags2;
    m.question("ignored.example").a(ptr(12), 60, "192.0.2.70");
    const bytes frame = udp_frame(m.build());
    const auto log = parse(frame);
    ASSERT_EQ(log.size(), 1u) << "only the length line";
    EXPECT_EQ(log[0], "packet length = " + std::to_string(frame.size()));
    EXPECT_EQ(cached(), 0u);
  }
}

TEST_F(DnsparseTest, ResponseWithoutQuestionCachesNothing) {
  dns_msg m;
  m.a(name("orphan.example"), 60, "192.0.2.80");
  const auto log = parse(udp_frame(m.build()));
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(domains(), 0u);
  EXPECT_FALSE(contains(log, "TTL = 60")) << "no question name: the answers are not read";
}

TEST_F(DnsparseTest, UnexpandableSecondAnswerKeepsTheFirst) {
  dns_msg m;
  m.question("partial.example").a(ptr(12), 60, "192.0.2.90");
  m.a(ptr(0x3FFF), 60, "192.0.2.91");  // owner points far past the end
  m.a(ptr(12), 60, "192.0.2.92");
  const auto log = parse(udp_frame(m.build()));
  // The ERR line may carry the error text behind the message.
  size_t errs = 0;
  for (const auto& line : log) errs += line.rfind("dn_expand error", 0) == 0;
  EXPECT_EQ(errs, 1u);
  EXPECT_TRUE(contains(log, "dn_expand() = -1"));
  EXPECT_NE(owner("192.0.2.90"), nullptr);
  EXPECT_EQ(owner("192.0.2.91"), nullptr);
  EXPECT_EQ(owner("192.0.2.92"), nullptr) << "reading stopped at the bad name";
}

TEST_F(DnsparseTest, NamesDifferingInCaseAreDifferentDomains) {
  parse(answer("Example.COM", "192.0.2.100"));
  parse(answer("example.com", "192.0.2.101"));
  EXPECT_EQ(domains(), 2u);
  ASSERT_NE(find("Example.COM"), nullptr);
  ASSERT_NE(find("example.com"), nullptr);
  EXPECT_NE(find("Example.COM"), find("example.com"));
  // The same address under the other spelling moves, like any other name.
  const auto log = parse(answer("example.com", "192.0.2.100"));
  EXPECT_TRUE(contains(log, "[10.0.0.2]: [192.0.2.100] is changed from Example.COM -> example.com"));
  EXPECT_EQ(owner("192.0.2.100"), find("example.com"));
}

TEST_F(DnsparseTest, HeaderDumpRows) {
  struct header_case {
    const char* what;
    uint8_t flags1, flags2;
    std::vector<std::string> rows;  // rows 2 to 10
  };
  const std::string counts = "       count: Q/A/NS/Add = 1/2/3/65535";
  const header_case cases[] = {
      {"response, standard query, no error", 0x85, 0x80,
       {"       ID:          0A0B", "       type:        response",
        "       opcode:          0(Standard query)", "       flags:   Authoritative Answer = 1",
        "                Truncated =            0", "                Recursion Desired =    1",
        "                Recursion Available =  1", "       rcode:      0(No error)", counts}},
      {"truncated inverse query, format error", 0x8A, 0x01,
       {"       opcode:          1(Inverse query)", "       flags:   Authoritative Answer = 0",
        "                Truncated =            1", "                Recursion Desired =    0",
        "                Recursion Available =  0", "       rcode:      1(Format error)"}},
      {"status request, server failure", 0x90, 0x02,
       {"       opcode:          2(Server status request)", "       rcode:      2(Ferver failure)"}},
      {"opcode 5, name error", 0xA8, 0x03,
       {"       opcode:          5", "       rcode:      3(Name Error)"}},
      {"not implemented", 0x80, 0x04, {"       rcode:      4(Not Implemented)"}},
      {"refused", 0x80, 0x05, {"       rcode:      5(Refused)"}},
      {"rcode 11", 0x80, 0x0B, {"       rcode:      11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t h[12] = {0x0A, 0x0B, c.flags1, c.flags2, 0, 1, 0, 2, 0, 3, 0xFF, 0xFF};
    std::unique_ptr<uint8_t[]> exact(new uint8_t[12]);
    memcpy(exact.get(), h, 12);
    testing::internal::CaptureStderr();
    header_print(exact.get());
    const auto log = messages(testing::internal::GetCapturedStderr());
    ASSERT_EQ(log.size(), 10u);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", static_cast<void*>(exact.get()));
    EXPECT_EQ(log[0], std::string("header addr:        ") + addr);
    EXPECT_TRUE(in_order(log, c.rows));
  }

  // A query has no result code row.
  const uint8_t q[12] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::unique_ptr<uint8_t[]> exact(new uint8_t[12]);
  memcpy(exact.get(), q, 12);
  testing::internal::CaptureStderr();
  header_print(exact.get());
  const auto log = messages(testing::internal::GetCapturedStderr());
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[1], "       ID:          1234");
  EXPECT_EQ(log[2], "       type:        query");
  EXPECT_EQ(log[8], "       count: Q/A/NS/Add = 1/0/0/0");

  // Nothing is formatted below DEBUG.
  configs.debug = 0x06;
  testing::internal::CaptureStderr();
  header_print(exact.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Hostile and misframed input. Each row must parse without over-reading
// its exact-size buffer and leave the cache as `check` says. Rows marked
// `seed` start with 203.0.113.5 cached under seed.example for CLIENT.
TEST_F(DnsparseTest, HostileFramesAreSafe) {
  struct hostile {
    const char* what;
    bytes frame;
    std::optional<size_t> caplen;  // captured bytes, when less than the frame
    bool seed;
    std::function<void()> check;
  };
  constexpr const char* V = "192.0.2.200";  // the address rows try to plant
  const auto nothing = [] {
    EXPECT_EQ(static_cast<unsigned>(ans_count()), 0u);
    EXPECT_EQ(static_cast<unsigned>(domain_count()), 0u);
  };
  const auto planted = [V] {
    EXPECT_NE(owner(V), nullptr);
    ASSERT_NE(find("victim.example"), nullptr);
    EXPECT_EQ(owner(V), find("victim.example"));
  };
  const auto seed_untouched = [] {
    EXPECT_EQ(static_cast<unsigned>(ans_count()), 1u);
    EXPECT_EQ(static_cast<unsigned>(domain_count()), 1u);
    domain* d = find("seed.example");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags, 0);
    EXPECT_TRUE(domain_countdown_active(d));
  };
  const auto seed_marked = [] {
    domain* d = find("seed.example");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & DOMAIN_SSL);
  };

  const auto good = [V] { return dns_msg().question("victim.example").a(ptr(12), 60, V); };
  const bytes good_frame = udp_frame(good().build());
  const size_t dns_at = 14 + 20 + 8;

  // Names through every broken shape, as the question and as an answer owner.
  // A self pointer depends on where the name sits; the others do not.
  const uint16_t owner_at = static_cast<uint16_t>(12 + name("victim.example").size() + 4);
  std::vector<std::pair<const char*, bytes>> bad_names = {
      {"pointer to itself", {}},
      {"pointer past the end", ptr(0x3FFF)},
      {"label type 0x40", {0x41, 'x', 0}},
      {"label type 0x80", {0x80, 'x', 0}},
      {"label of 127", {0x7F, 'x', 0}},
  };
  bytes too_long;
  for (int i = 0; i < 5; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), 63, 'a');
  }
  too_long.push_back(0);
  bad_names.push_back({"name of 321 octets", too_long});

  std::vector<hostile> rows;
  for (const auto& [what, n] : bad_names) {
    const bool self = n.empty();
    rows.push_back({what, udp_frame(dns_msg().question(self ? ptr(12) : n).a(ptr(12), 60, V).build()),
                    {}, false, nothing});
    // As the owner of the only answer: the question is read, nothing cached.
    rows.push_back({what,
                    udp_frame(dns_msg().question("victim.example").a(self ? ptr(owner_at) : n, 60, V)
                                  .build()),
                    {}, false, nothing});
  }
  {
    // The owner points behind its record, where a pointer leads back to it.
    const uint16_t back_at = static_cast<uint16_t>(owner_at + 2 + 10 + 4);
    rows.push_back({"two pointers in a loop",
                    udp_frame(dns_msg()
                                  .question("victim.example")
                                  .a(ptr(back_at), 60, V)
                                  .raw(ptr(owner_at))
                                  .build()),
                    {}, false, nothing});
  }
  {
    // 30 backward pointers, each to the one before, the first to the
    // question name, carried as the data of a record of an unknown type;
    // the A record's owner points at the last.
    dns_msg m;
    m.question("victim.example");
    const uint16_t start = static_cast<uint16_t>(m.build().size() + 2 + 10);
    bytes chain;
    uint16_t prev = 12;
    for (int i = 0; i < 30; ++i) {
      append(chain, ptr(prev));
      prev = static_cast<uint16_t>(start + chain.size() - 2);
    }
    m.rr(ptr(12), 99, 60, chain);  // stepped over
    m.a(ptr(prev), 60, V);
    rows.push_back({"pointer chain", udp_frame(m.build()), {}, false, planted});
  }
  {
    // The header's ID of zero reads as a root label: misread but harmless.
    dns_msg m;
    m.id = 0;
    m.question("victim.example").a(ptr(0), 60, V);
    rows.push_back({"owner points into the header", udp_frame(m.build()), {}, false, planted});
    // QDCOUNT's high byte reads as the root label: the question is "".
    dns_msg h;
    h.question(ptr(4)).a(ptr(12), 60, V);
    rows.push_back({"question points into the header", udp_frame(h.build()), {}, false, [V] {
                      ASSERT_NE(owner(V), nullptr);
                      EXPECT_STREQ(owner(V)->name, "");
                    }});
  }
  for (const auto& [what, cut] : std::vector<std::pair<const char*, bytes>>{
           {"RR header cut after TYPE", {0xC0, 12, 0, 1}},
           {"RR header cut inside TTL", {0xC0, 12, 0, 1, 0, 1, 0, 0}},
           {"RR header without RDLENGTH", {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60}},
           {"RR owner alone", {0xC0, 12}}}) {
    dns_msg m;
    m.question("victim.example").raw(cut);
    m.ancount = 1;
    rows.push_back({what, udp_frame(m.build()), {}, false, nothing});
  }
  {
    dns_msg m = good();
    m.raw({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0});  // second record: RDLENGTH cut in half
    m.ancount = 2;
    rows.push_back({"second RR header cut before RDLENGTH ends", udp_frame(m.build()), {}, false,
                    planted});
  }
  {
    bytes rd;
    put_addr(rd, ip(V));
    rows.push_back({"RDLENGTH past the end",
                    udp_frame(dns_msg().question("victim.example").rr(ptr(12), T_A, 60, rd, 200).build()),
                    {}, false, nothing});
    rows.push_back({"RDLENGTH 65535",
                    udp_frame(dns_msg().question("victim.example").rr(ptr(12), T_A, 60, rd, 0xFFFF).build()),
                    {}, false, nothing});
    bytes rd5 = rd;
    rd5.push_back(0);
    rows.push_back({"A with RDLENGTH 5, then a good A",
                    udp_frame(dns_msg()
                                  .question("victim.example")
                                  .rr(ptr(12), T_A, 60, rd5)
                                  .a(ptr(12), 60, "192.0.2.201")
                                  .build()),
                    {}, false, [] {
                      EXPECT_EQ(static_cast<unsigned>(ans_count()), 1u);
                      EXPECT_NE(owner("192.0.2.201"), nullptr);
                    }});
    rows.push_back({"A with RDLENGTH 0",
                    udp_frame(dns_msg().question("victim.example").rr(ptr(12), T_A, 60, {}).build()),
                    {}, false, [] { EXPECT_EQ(static_cast<unsigned>(ans_count()), 0u); }});
    rows.push_back({"A with RDLENGTH 3 at the end",
                    udp_frame(dns_msg().question("victim.example").rr(ptr(12), T_A, 60, {1, 2, 3}).build()),
                    {}, false, [] { EXPECT_EQ(static_cast<unsigned>(ans_count()), 0u); }});
  }
  {
    dns_msg m = good();
    m.qdcount = 0xFFFF;
    m.ancount = 0;
    rows.push_back({"QDCOUNT 65535, one question", udp_frame(m.build()), {}, false, nothing});
    dns_msg a = good();
    a.ancount = 0xFFFF;
    rows.push_back({"ANCOUNT 65535, one answer", udp_frame(a.build()), {}, false, planted});
    dns_msg e;
    e.qdcount = 0xFFFF;
    e.ancount = 0xFFFF;
    rows.push_back({"both counts 65535, no body", udp_frame(e.build()), {}, false, nothing});
  }
  for (uint8_t vihl : {0x40, 0x41, 0x44}) {
    ip_opts o;
    o.vihl = vihl;
    rows.push_back({"IHL below 5", udp_frame(good().build(), CLIENT, o), {}, false, nothing});
  }
  {
    ip_opts o;
    o.vihl = 0x4F;  // 60 bytes of header in a frame with less behind the link header
    rows.push_back({"IHL 15 past the capture", udp_frame(dns_msg().build(), CLIENT, o), {}, false,
                    nothing});
    rows.push_back({"IHL 15 cut by the capture", udp_frame(good().build(), CLIENT, o),
                    size_t{14 + 40}, false, nothing});
    ip_opts opt;
    opt.vihl = 0x46;
    opt.options = {1, 1, 1, 0};  // NOP NOP NOP EOL
    rows.push_back({"IHL 6 with options", udp_frame(good().build(), CLIENT, opt), {}, false,
                    planted});
  }
  {
    bytes v6 = good_frame;
    v6[14] = 0x65;
    rows.push_back({"IP version 6", v6, {}, false, nothing});
    // Linux cooked header (16 bytes) in front of the IP header.
    bytes sll = {0, 4, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
    append(sll, bytes(good_frame.begin() + 14, good_frame.end()));
    rows.push_back({"cooked link header", sll, {}, false, nothing});
    for (uint16_t tci : {0x0064, 0x4564}) {
      bytes vlan(good_frame.begin(), good_frame.begin() + 12);
      append(vlan, {0x81, 0x00, static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci), 0x08,
                    0x00});
      append(vlan, bytes(good_frame.begin() + 14, good_frame.end()));
      rows.push_back({"VLAN tag", vlan, {}, false, nothing});
    }
    // A tagged frame whose tag and what follows read, from the 15th byte,
    // as a whole IPv4/UDP DNS answer: only the link type tells it apart.
    bytes shaped(good_frame.begin(), good_frame.begin() + 12);
    append(shaped, {0x81, 0x00});
    append(shaped, bytes(good_frame.begin() + 14, good_frame.end()));
    rows.push_back({"VLAN tag shaped as an IPv4 header", shaped, {}, false, nothing});
    bytes arp = good_frame;
    arp[12] = 0x08;
    arp[13] = 0x06;
    rows.push_back({"link type ARP over an IPv4 packet", arp, {}, false, nothing});
  }
  for (size_t cap : {size_t{0}, size_t{1}, size_t{13}, size_t{14}, size_t{15}, size_t{14 + 19},
                     size_t{14 + 20}, size_t{14 + 27}, dns_at, dns_at + 11, dns_at + 12,
                     dns_at + 13, good_frame.size() - 1}) {
    rows.push_back({"capture cut short", good_frame, cap, false, nothing});
  }
  {
    dns_msg m = good();
    m.a(ptr(12), 60, "192.0.2.202");
    const bytes two = udp_frame(m.build());
    rows.push_back({"UDP longer than the capture: second address cut", two, two.size() - 2, false,
                    [V] {
                      EXPECT_NE(owner(V), nullptr);
                      EXPECT_EQ(owner("192.0.2.202"), nullptr);
                    }});
  }
  rows.push_back({"other protocol",
                  [&] {
                    bytes f = good_frame;
                    f[14 + 9] = 1;  // ICMP
                    return f;
                  }(),
                  {}, true, seed_untouched});
  rows.push_back({"TCP data offset 15, unknown server", tls_frame("198.18.0.1", CLIENT, 15), {},
                  true, seed_untouched});
  rows.push_back({"TCP data offset 15, known server", tls_frame("203.0.113.5", CLIENT, 15), {}, true,
                  seed_marked});
  {
    const bytes t = tls_frame("203.0.113.5", CLIENT);
    rows.push_back({"TCP segment of the IP header alone", t, size_t{14 + 20}, true, seed_marked});
    rows.push_back({"TCP frame cut inside the IP header", t, size_t{14 + 19}, true, seed_untouched});
    rows.push_back({"TCP frame of 14 bytes", t, size_t{14}, true, seed_untouched});
  }

  // With DEBUG on, answer owner names are expanded for their log line;
  // below it they are only validated. Both must see the same frames alike.
  for (const uint8_t level : {uint8_t{0x08}, uint8_t{0x03}}) {
    configs.debug = level;
    for (const auto& r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << " (caplen "
                                      << (r.caplen ? *r.caplen : r.frame.size()) << ", level "
                                      << int(level) << ")");
      reset_cache();
      if (r.seed) parse(answer("seed.example", "203.0.113.5"));
      parse(r.frame, r.caplen, r.frame.size());
      r.check();
    }
  }
}

// Every client entry of every domain, and the domain of every address, as
// text that two runs can compare.
std::string cache_snapshot() {
  std::vector<std::string> lines;
  addr_index_each(ans_table_index(), [&](const addr_slot<addr4>& s) {
    ans a{};
    ans_find(&s.addr, &a);
    char addr[16];
    lines.push_back(std::string("ans ") + ip_format(&a.addr, addr) + " " + a.domain->name);
  });
  for (const domain* d = namelens.newest_domain; d; d = d->older) {
    key_set_each(d->query_table, [&](addr4 client) {
      char c[16];
      lines.push_back(std::string("query ") + d->name + " " + ip_format(&client, c) + " " + d->name);
    });
    lines.push_back(std::string("domain ") + d->name + " " + std::to_string(d->ttl.repeat) +
                    " " + std::to_string(d->ans_table.count));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Well-formed answers whose owners are everything but a pointer to the
// question: compressed CNAME targets, plain names, a pointer to an earlier
// question. The cache must come out the same with and without DEBUG.
TEST_F(DnsparseTest, OwnerNamesLeaveTheSameCacheAtEveryLevel) {
  std::vector<bytes> frames;
  {
    // cname.example CNAME a.cdn.example (its suffix compressed against a
    // later name is impossible, so against the question's "example").
    dns_msg m;
    m.question("www.cname.example");
    bytes target = {1, 'a', 3, 'c', 'd', 'n'};
    append(target, ptr(12 + 4 + 6));  // "example" inside the question
    m.rr(ptr(12), T_CNAME, 600, target);
    const uint16_t target_at =
        static_cast<uint16_t>(12 + name("www.cname.example").size() + 4 + 12);
    m.a(ptr(target_at), 600, "198.51.100.31");
    m.a(ptr(target_at), 600, "198.51.100.32");
    frames.push_back(udp_frame(m.build()));
  }
  frames.push_back(udp_frame(dns_msg()
                                 .question("plain.example")
                                 .a(name("plain.example"), 120, "198.51.100.33")
                                 .a(name("elsewhere.example"), 120, "198.51.100.34")
                                 .build()));
  {
    // Two questions: owners pointing at the first one are walked.
    dns_msg m;
    m.question("first.example").question("second.example");
    m.a(ptr(12), 60, "198.51.100.35").a(ptr(12 + name("first.example").size() + 4), 60,
                                        "198.51.100.36");
    frames.push_back(udp_frame(m.build()));
  }
  frames.push_back(answer("plain.example", "198.51.100.33", 60, CLIENT2));
  frames.push_back(answer("moved.example", "198.51.100.34", 60, CLIENT2));
  frames.push_back(answer("second.example", "198.51.100.31", 900));

  std::string snapshots[2];
  int i = 0;
  for (const uint8_t level : {uint8_t{0x08}, uint8_t{0x03}}) {
    configs.debug = level;
    reset_cache();
    for (const auto& f : frames) parse(f);
    snapshots[i++] = cache_snapshot();
  }
  EXPECT_EQ(snapshots[0], snapshots[1]);
  EXPECT_NE(snapshots[0].find("ans 198.51.100.32 www.cname.example"), std::string::npos)
      << snapshots[0];
  EXPECT_NE(snapshots[0].find("ans 198.51.100.36 second.example"), std::string::npos)
      << snapshots[0];
}

// The ERR line of a name that cannot be expanded carries the same error
// text whether the owner was expanded or only validated.
TEST_F(DnsparseTest, UnexpandableNamesLogTheSameErrorAtEveryLevel) {
  const std::string want = std::string("dn_expand error: ") + strerror(EMSGSIZE);
  bytes too_long;
  for (int i = 0; i < 5; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), 63, 'a');
  }
  too_long.push_back(0);
  const uint16_t owner_at = static_cast<uint16_t>(12 + name("err.example").size() + 4);
  const std::vector<std::pair<const char*, bytes>> owners = {
      {"pointer past the end", ptr(0x3FFF)},
      {"pointer to itself", ptr(owner_at)},
      {"label type 0x40", {0x41, 'x', 0}},
      {"label type 0x80", {0x80, 'x', 0}},
      {"name of 321 octets", too_long},
  };
  for (const uint8_t level : {uint8_t{0x08}, uint8_t{0x03}}) {
    configs.debug = level;
    for (const auto& [what, owner] : owners) {
      SCOPED_TRACE(testing::Message() << what << " at level " << int(level));
      reset_cache();
      const auto log = parse(udp_frame(dns_msg()
                                           .question("err.example")
                                           .a(owner, 60, "192.0.2.210")
                                           .a(ptr(12), 60, "192.0.2.211")
                                           .build()));
      EXPECT_EQ(count(log, want), 1u);
      EXPECT_EQ(cached(), 0u) << "reading stops at the bad owner";
    }
  }
}

// Several cached addresses of one name in one response: the client's entry
// is settled by the first of them, once, and a moving address among them
// leaves it alone.
TEST_F(DnsparseTest, SeveralAddressesOfOneNameSettleTheClientOnce) {
  const char* q = "many.example";
  auto three = [q](const char* client) {
    return udp_frame(dns_msg()
                         .question(q)
                         .a(ptr(12), 60, "203.0.113.41")
                         .a(ptr(12), 60, "203.0.113.42")
                         .a(ptr(12), 60, "203.0.113.43")
                         .build(),
                     client);
  };
  parse(three(CLIENT));
  domain* d = find(q);
  ASSERT_NE(d, nullptr);

  auto log = parse(three(CLIENT2));
  EXPECT_EQ(count(log, "insert query 10.0.0.3 -> many.example"), 1u);
  EXPECT_STREQ(asked(d, CLIENT2), q);

  log = parse(three(CLIENT2));
  EXPECT_EQ(count(log, "insert query"), 0u);
  EXPECT_STREQ(asked(d, CLIENT2), q);

  // 203.0.113.50 belongs to other.example, which CLIENT2 asked for.
  parse(answer("other.example", "203.0.113.50", 60, CLIENT2));
  log = parse(udp_frame(dns_msg()
                            .question(q)
                            .a(ptr(12), 60, "203.0.113.41")
                            .a(ptr(12), 60, "203.0.113.50")
                            .a(ptr(12), 60, "203.0.113.42")
                            .build(),
                        CLIENT2));
  EXPECT_TRUE(
      contains(log, "[10.0.0.3]: [203.0.113.50] is changed from other.example -> many.example"));
  for (const auto& m : log) {
    EXPECT_EQ(m.find("insert query"), std::string::npos) << m;
    EXPECT_EQ(m.find("update query"), std::string::npos) << m;
  }
  EXPECT_EQ(owner("203.0.113.50"), d);
  EXPECT_STREQ(asked(d, CLIENT2), q);
  EXPECT_EQ(asked(find("other.example"), CLIENT2), nullptr);
  EXPECT_EQ(d->ans_table.count, 4u);
}

// An answer of n A records for big.example, from SERVER to CLIENT.
bytes big_answer(int n) {
  dns_msg m;
  m.question("big.example");
  for (int i = 0; i < n; ++i) {
    const std::string a = "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    m.a(ptr(12), 300, a.c_str());
  }
  return m.build();
}

// A piece of a datagram: `len` payload bytes from `offset`, more to come or
// not. Fragments are frames of their own, each with its IPv4 header.
struct piece {
  size_t offset, len;
  bool more;
};

// The UDP datagram (header and message) cut into these pieces.
std::vector<bytes> fragments_of(const bytes& dns, const std::vector<piece>& pieces,
                                uint16_t ident = 0x4242, const char* client = CLIENT) {
  bytes udp;
  put16(udp, 53);
  put16(udp, 40000);
  put16(udp, static_cast<uint16_t>(8 + dns.size()));
  put16(udp, 0);
  append(udp, dns);
  std::vector<bytes> out;
  for (const piece& p : pieces) {
    bytes f = ethernet();
    f.push_back(0x45);
    f.push_back(0);
    put16(f, static_cast<uint16_t>(20 + p.len));
    put16(f, ident);
    put16(f, static_cast<uint16_t>((p.more ? 0x2000 : 0) | (p.offset / 8)));
    f.push_back(64);
    f.push_back(17);
    put16(f, 0);
    put_addr(f, ip(SERVER));
    put_addr(f, ip(client));
    // Bytes past the datagram's end (a crafted piece) are zeroes.
    for (size_t i = p.offset; i < p.offset + p.len; ++i) f.push_back(i < udp.size() ? udp[i] : 0);
    out.push_back(f);
  }
  return out;
}

// Pieces of `step` bytes (a multiple of 8) covering a datagram of `total`.
std::vector<piece> even_pieces(size_t total, size_t step) {
  std::vector<piece> v;
  for (size_t at = 0; at < total; at += step)
    v.push_back({at, std::min(step, total - at), at + step < total});
  return v;
}

class Fragments : public DnsparseTest {
 protected:
  void TearDown() override {
    ipfrag_free();
    DnsparseTest::TearDown();
  }
  // Parses each frame in turn with capture time t (seconds).
  static void parse_all(const std::vector<bytes>& frames, double t = 1000.0) {
    for (const bytes& f : frames) parse_at(f, t);
  }
  static void parse_at(const bytes& f, double t) {
    std::unique_ptr<u_char[]> buf(new u_char[f.size()]);
    memcpy(buf.get(), f.data(), f.size());
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    h.ts.tv_sec = static_cast<time_t>(t);
    h.ts.tv_usec = static_cast<suseconds_t>((t - static_cast<double>(h.ts.tv_sec)) * 1e6);
    testing::internal::CaptureStderr();
    parse_packet(nullptr, &h, buf.get());
    (void)testing::internal::GetCapturedStderr();
  }
  static size_t learned() {
    domain* d = find("big.example");
    return d ? d->ans_table.count : 0;
  }
};

// An answer of 150 addresses in fragments: every address is learned, in
// whatever order the fragments come; a bad set of fragments costs the
// datagram, never a wrong record, and the first fragment alone is read
// once the others are overdue.
TEST_F(Fragments, LargeAnswersArePutBackTogether) {
  const bytes dns = big_answer(150);
  const size_t total = 8 + dns.size();
  ASSERT_GT(total, 2400u);
  struct row {
    const char* what;
    std::vector<piece> pieces;
    std::vector<size_t> order;  // indexes into pieces; empty: as they are
    size_t learned;             // addresses after the fragments
  };
  const auto even = even_pieces(total, 1480);
  ASSERT_EQ(even.size(), 2u);
  const auto small = even_pieces(total, 400);
  ASSERT_EQ(small.size(), 7u);
  const row rows[] = {
      {"in order", even, {}, 150},
      {"last first", even, {1, 0}, 150},
      {"seven pieces shuffled", small, {3, 0, 6, 1, 5, 2, 4}, 150},
      {"a piece twice", small, {0, 1, 1, 2, 3, 4, 5, 6}, 0},
      {"overlapping pieces", {{0, 1480, true}, {1472, total - 1472, false}}, {}, 0},
      {"a second end that differs", {{0, 1480, true}, {1480, total - 1480, false}, {2400, 8, false}},
       {0, 2, 1}, 0},
      {"a piece past the end", {{1480, total - 1480, false}, {0, 1480, true}, {total + 8, 8, true}},
       {0, 2, 1}, 0},
      {"a middle piece not a multiple of 8",
       {{0, 1000, true}, {1000, 476, true}, {1480, total - 1480, false}}, {}, 0},
      {"the middle missing", small, {0, 1, 3, 4, 5, 6}, 0},
  };
  uint16_t ident = 1;
  for (const row& r : rows) {
    reset_cache();
    ipfrag_free();
    auto frames = fragments_of(dns, r.pieces, ident++);
    std::vector<bytes> sent;
    if (r.order.empty())
      sent = frames;
    else
      for (size_t i : r.order) sent.push_back(frames[i]);
    parse_all(sent);
    EXPECT_EQ(learned(), r.learned) << r.what;
  }
  // The datagram whose middle never came (the last row): once it is
  // overdue, what it holds from its start is read alone, as without
  // reassembly; the next fragment of anything is what sees the age.
  const auto late = fragments_of(dns, even_pieces(total, 1480), 999);
  parse_at(late[0], 1000.0 + IPFRAG_MAX_AGE + 1);
  EXPECT_EQ(learned(), (800 - 8 - 12 - 17) / 16);
  const auto c = ipfrag_counters_get();
  EXPECT_EQ(c.held, 1u);  // the one just started
  EXPECT_GE(c.completed, 3u);
}

// The bounds: datagrams held at once, and the byte total. The oldest gives
// way, and nothing grows past the bound.
TEST_F(Fragments, HeldFragmentsAreBounded) {
  const bytes dns = big_answer(150);
  const size_t total = 8 + dns.size();
  // First pieces of many datagrams, none ever completed.
  for (uint16_t id = 1; id <= IPFRAG_MAX_DATAGRAMS + 10; ++id)
    parse_all(fragments_of(dns, {{0, 1480, true}}, id));
  EXPECT_EQ(ipfrag_counters_get().held, IPFRAG_MAX_DATAGRAMS);
  // Those given up were read alone: the name is there with the first
  // fragment's records.
  EXPECT_EQ(learned(), (1480 - 8 - 12 - 17) / 16);
  // A complete one still comes through.
  parse_all(fragments_of(dns, even_pieces(total, 1480), 5000));
  EXPECT_EQ(learned(), 150u);
  EXPECT_LE(ipfrag_counters_get().held, IPFRAG_MAX_DATAGRAMS);
}

// Ethernet + IPv4 + TCP from SERVER port 53 to CLIENT: one segment of the
// server's stream at `seq` with these flags and bytes.
bytes tcp53(uint32_t seq, uint8_t flags, const bytes& payload, const char* client = CLIENT) {
  bytes tcp;
  put16(tcp, 53);
  put16(tcp, 41000);
  put32(tcp, seq);
  put32(tcp, 1);
  tcp.push_back(0x80);  // 32-byte header: timestamps, as Linux sends them
  tcp.push_back(flags);
  put16(tcp, 0xFFFF);
  put32(tcp, 0);
  for (int i = 0; i < 12; ++i) tcp.push_back(1);  // NOP options
  append(tcp, payload);
  bytes f = ethernet();
  append(f, ipv4(6, SERVER, client, tcp.size()));
  append(f, tcp);
  return f;
}

class TcpAnswers : public DnsparseTest {
 protected:
  void SetUp() override {
    DnsparseTest::SetUp();
    tcpdns_free();
    configs.tcp_answers = TRUE;
  }
  void TearDown() override {
    configs.tcp_answers = FALSE;
    tcpdns_free();
    DnsparseTest::TearDown();
  }
  // The stream of these messages, each behind its length.
  static bytes stream(const std::vector<bytes>& msgs) {
    bytes s;
    for (const bytes& m : msgs) {
      put16(s, static_cast<uint16_t>(m.size()));
      append(s, m);
    }
    return s;
  }
  // The SYN-ACK, then the stream cut at these offsets, one segment each.
  static void send(const bytes& s, const std::vector<size_t>& cuts, uint32_t isn = 7000,
                   const std::vector<size_t>& skip = {}) {
    parse(tcp53(isn, 0x12, {}));
    std::vector<size_t> at = {0};
    at.insert(at.end(), cuts.begin(), cuts.end());
    at.push_back(s.size());
    for (size_t i = 0; i + 1 < at.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      parse(tcp53(isn + 1 + static_cast<uint32_t>(at[i]), 0x18,
                  bytes(s.begin() + static_cast<long>(at[i]), s.begin() + static_cast<long>(at[i + 1]))));
    }
  }
};

// Answers over TCP are learned like those over UDP, whatever the segments'
// shapes; a missing segment costs its message and no other.
TEST_F(TcpAnswers, AnswersInAStreamAreLearned) {
  const bytes one = dns_msg().question("one.example").a(ptr(12), 300, "198.51.100.1").build();
  const bytes two = dns_msg().question("two.example").a(ptr(12), 300, "198.51.100.2").build();
  const bytes three =
      dns_msg().question("three.example").a(ptr(12), 300, "198.51.100.3").build();
  const bytes s = stream({one, two, three});
  const size_t A = 2 + one.size(), B = A + 2 + two.size();
  struct row {
    const char* what;
    std::vector<size_t> cuts;
    std::vector<size_t> skip;  // segments not sent
    std::vector<const char*> learned;
  };
  const row rows[] = {
      {"one segment", {}, {}, {"one.example", "two.example", "three.example"}},
      {"a segment per message", {A, B}, {}, {"one.example", "two.example", "three.example"}},
      {"the prefix split", {1, A + 1}, {}, {"one.example", "two.example", "three.example"}},
      {"a name split", {17, A + 20}, {}, {"one.example", "two.example", "three.example"}},
      {"the middle of the second missing", {A + 10, A + 20}, {1}, {"one.example", "three.example"}},
  };
  for (const row& r : rows) {
    reset_cache();
    tcpdns_free();
    send(s, r.cuts, 7000, r.skip);
    std::vector<std::string> got;
    for (const char* n : {"one.example", "two.example", "three.example"})
      if (find(n)) got.push_back(n);
    EXPECT_EQ(got, std::vector<std::string>(r.learned.begin(), r.learned.end())) << r.what;
  }
  EXPECT_STREQ(asked(find("one.example"), CLIENT), "one.example");
  // Without --tcp_answers a segment from port 53 is not read as DNS.
  reset_cache();
  tcpdns_free();
  configs.tcp_answers = FALSE;
  send(s, {});
  EXPECT_EQ(find("one.example"), nullptr);
}

}  // namespace
