// The IPv6 side of the parser and the cache (--ipv6), on a real default
// loop with the real cache: AAAA answers filed under the question with the
// A lifetimes, answers delivered to IPv6 clients, the lookup by a pair of
// either family, TLS over IPv6, the rules' step for these answers, the
// capture filter's IPv6 clauses run by libpcap, and hostile IPv6 frames.
// Without --ipv6 none of it happens. Frames are parsed from heap buffers
// of exactly their captured size, so an over-read shows under ASan.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/addr6.h"
#include "cache/cache.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/ipbuf.h"
#include "daemon_state.h"
#include "test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using test_util::put16;

constexpr uint16_t T_A = 1;
constexpr uint16_t T_AAAA = 28;

void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

bytes v6(const char* text) {
  bytes b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

bytes v4(const char* text) {
  bytes b(4);
  EXPECT_EQ(inet_pton(AF_INET, text, b.data()), 1) << text;
  return b;
}

void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A response to one question of qtype with the given records (type, rdata).
bytes response(const char* qname, uint16_t qtype,
               const std::vector<std::pair<uint16_t, bytes>>& records, uint32_t ttl = 60) {
  bytes m;
  put16(m, 0x1234);
  m.push_back(0x81);
  m.push_back(0x80);
  put16(m, 1);
  put16(m, static_cast<uint16_t>(records.size()));
  put16(m, 0);
  put16(m, 0);
  append(m, test_util::dns_name(qname));
  put16(m, qtype);
  put16(m, 1);
  for (const auto& [type, rdata] : records) {
    m.push_back(0xC0);
    m.push_back(12);
    put16(m, type);
    put16(m, 1);
    put32(m, ttl);
    put16(m, static_cast<uint16_t>(rdata.size()));
    append(m, rdata);
  }
  return m;
}

bytes ethernet(uint16_t type) {
  bytes e = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  put16(e, type);
  return e;
}

// Ethernet + IPv6 + `payload` behind next header `next`.
bytes ipv6_frame(uint8_t next, const char* src, const char* dst, const bytes& payload) {
  bytes f = ethernet(0x86DD);
  f.insert(f.end(), {0x60, 0, 0, 0});
  put16(f, static_cast<uint16_t>(payload.size()));
  f.push_back(next);
  f.push_back(64);
  append(f, v6(src));
  append(f, v6(dst));
  append(f, payload);
  return f;
}

bytes udp(const bytes& dns) {
  bytes u;
  put16(u, 53);
  put16(u, 40000);
  put16(u, static_cast<uint16_t>(8 + dns.size()));
  put16(u, 0);
  append(u, dns);
  return u;
}

// Ethernet + IPv4 + UDP from the server to the client.
bytes ipv4_frame(const char* src, const char* dst, const bytes& dns) {
  bytes f = ethernet(0x0800);
  const bytes u = udp(dns);
  f.insert(f.end(), {0x45, 0});
  put16(f, static_cast<uint16_t>(20 + u.size()));
  f.insert(f.end(), {0, 0, 0x40, 0, 64, 17, 0, 0});
  append(f, v4(src));
  append(f, v4(dst));
  append(f, u);
  return f;
}

// The start of a ServerHello behind a TCP header of data_offset words.
bytes tls_segment(uint8_t data_offset) {
  bytes t;
  put16(t, 443);
  put16(t, 50000);
  put32(t, 1);
  put32(t, 1);
  t.push_back(static_cast<uint8_t>(data_offset << 4));
  t.push_back(0x18);
  put16(t, 0xFFFF);
  put32(t, 0);
  t.resize(static_cast<size_t>(data_offset) * 4, 0x01);
  append(t, {0x16, 0x03, 0x03, 0x00, 0x4A, 0x02, 0x00, 0x00, 0x46, 0x03, 0x03});
  return t;
}

constexpr const char* SERVER6 = "fd00:53::53";
constexpr const char* CLIENT6 = "fd00:1::2";
constexpr const char* CLIENT4 = "10.0.0.2";
constexpr const char* SERVER4 = "192.0.2.53";

struct hook_call {
  std::string name;
  ip_addr client;
  size_t count;
  size_t count6;
};
std::vector<hook_call> calls;

void record_call(domain* d, const ip_addr* client, const ans* const*, size_t count,
                 const ans6* const*, size_t count6) {
  calls.push_back({d->name, *client, count, count6});
}

class Ipv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    configs.debug = 0x00;
    configs.ipv6 = TRUE;
    daemon_.set_up();
    calls.clear();
  }
  void TearDown() override {
    daemon_.destroy();
    configs.ipv6 = FALSE;
  }

  static void parse(const bytes& frame, size_t cap = SIZE_MAX) {
    if (cap > frame.size()) cap = frame.size();
    std::unique_ptr<u_char[]> buf(new u_char[cap ? cap : 1]);
    if (cap) memcpy(buf.get(), frame.data(), cap);
    pcap_pkthdr h{};
    h.caplen = static_cast<bpf_u_int32>(cap);
    h.len = static_cast<bpf_u_int32>(frame.size());
    parse_packet(nullptr, &h, buf.get());
  }

  static domain* find(const char* n) {
    return domain_find(n);
  }

  // What a lookup by (client, server) of either family answers; "" on a miss.
  static std::string lookup(const char* client, const char* server) {
    auto addr = [](const char* t) {
      return strchr(t, ':') ? ip_addr_v6(v6(t).data()) : ip_addr_v4(v4(t).data());
    };
    const ip_addr c = addr(client), s = addr(server);
    const char* name = nullptr;
    domain* d = domain_query_any(&c, &s, &name);
    return d ? name : "";
  }

  test_util::daemon_state daemon_;
};

TEST_F(Ipv6Test, AaaaAnswersAreFiledUnderTheQuestionWithTheALifetimes) {
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("v6.example", T_AAAA,
                                {{T_AAAA, v6("2001:db8::1")}, {T_AAAA, v6("2001:db8::2")}}, 900))));
  domain* d = find("v6.example");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(domain6_count(d), 2u);
  ASSERT_NE(ans6_find(v6("2001:db8::1").data()), nullptr);
  EXPECT_EQ(ans6_find(v6("2001:db8::1").data())->domain, d);
  EXPECT_TRUE(domain_countdown_active(d));
  EXPECT_DOUBLE_EQ(d->ttl.repeat, 900.0);
  EXPECT_EQ(ans_count(), 0u) << "no IPv4 address was answered";
  EXPECT_EQ(lookup(CLIENT6, "2001:db8::2"), "v6.example");
  EXPECT_EQ(lookup(CLIENT6, "2001:db8::3"), "");

  // The same name over IPv4 with an A answer: one domain for both families.
  parse(ipv4_frame(SERVER4, CLIENT4, response("v6.example", T_A, {{T_A, v4("198.51.100.7")}})));
  EXPECT_EQ(find("v6.example"), d);
  EXPECT_EQ(lookup(CLIENT4, "198.51.100.7"), "v6.example");
  EXPECT_EQ(lookup(CLIENT4, "2001:db8::1"), "v6.example") << "an IPv4 client talks to an IPv6 server";

  // The domain's end takes its IPv6 addresses with it.
  clear_domain(d);
  EXPECT_EQ(ans6_find(v6("2001:db8::1").data()), nullptr);
  EXPECT_EQ(ans6_count(), 0u);
}

TEST_F(Ipv6Test, AnAAnswerToAnIpv6ClientIsLearnedWithThatClient) {
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("dual.example", T_A, {{T_A, v4("198.51.100.9")}}))));
  domain* d = find("dual.example");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->query_table.count, 0u) << "no IPv4 client asked";
  EXPECT_STREQ(domain6_client_name(d, v6(CLIENT6).data()), "dual.example");
  EXPECT_EQ(lookup(CLIENT6, "198.51.100.9"), "dual.example");
  // A mapped IPv4 pair is the IPv4 lookup itself.
  EXPECT_EQ(lookup("10.9.9.9", "198.51.100.9"), "dual.example");
}

// --trusted_resolvers holds IPv6 answers against its IPv6 entries, as IPv4
// answers against its IPv4 ones: an answer from elsewhere is not cached.
TEST_F(Ipv6Test, TrustedResolversOfIpv6AnswersAreItsIpv6Entries) {
  struct row {
    const char* list;
    bool taken;
  };
  int n = 0;
  for (const row& r : std::initializer_list<row>{{"fd00:53::53", true},
                                                 {"fd00:53::/64", true},
                                                 {"fd00:54::/32", false},
                                                 {"192.0.2.1", false}}) {
    ASSERT_TRUE(trusted_resolvers_set(r.list)) << r.list;
    const std::string name = "t" + std::to_string(++n) + ".example";
    parse(ipv6_frame(17, SERVER6, CLIENT6,
                     udp(response(name.c_str(), T_AAAA, {{T_AAAA, v6("2001:db8::77")}}))));
    EXPECT_EQ(find(name.c_str()) != nullptr, r.taken) << r.list;
  }
  ASSERT_TRUE(trusted_resolvers_set(nullptr));
}

TEST_F(Ipv6Test, RecordsOfTheOtherFamilyThanTheQuestionAreNotFiled) {
  parse(ipv4_frame(SERVER4, CLIENT4,
                   response("a.example", T_A, {{T_AAAA, v6("2001:db8::a")}, {T_A, v4("192.0.2.1")}})));
  parse(ipv4_frame(SERVER4, CLIENT4,
                   response("aaaa.example", T_AAAA,
                            {{T_A, v4("192.0.2.2")}, {T_AAAA, v6("2001:db8::b")}})));
  EXPECT_EQ(ans6_find(v6("2001:db8::a").data()), nullptr);
  EXPECT_EQ(lookup(CLIENT4, "192.0.2.1"), "a.example");
  EXPECT_EQ(lookup(CLIENT4, "192.0.2.2"), "");
  EXPECT_EQ(lookup(CLIENT4, "2001:db8::b"), "aaaa.example");
}

TEST_F(Ipv6Test, AnAddressAnsweredForAnotherNameMovesThere) {
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("old.example", T_AAAA, {{T_AAAA, v6("2001:db8::5")}}))));
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("new.example", T_AAAA, {{T_AAAA, v6("2001:db8::5")}}))));
  domain* old_d = find("old.example");
  domain* new_d = find("new.example");
  ASSERT_NE(old_d, nullptr);
  ASSERT_NE(new_d, nullptr);
  EXPECT_EQ(domain6_count(old_d), 0u);
  EXPECT_EQ(domain6_count(new_d), 1u);
  EXPECT_EQ(domain6_client_name(old_d, v6(CLIENT6).data()), nullptr);
  EXPECT_EQ(lookup(CLIENT6, "2001:db8::5"), "new.example");
  // Forgetting the old domain leaves the moved address alone.
  clear_domain(old_d);
  EXPECT_EQ(lookup(CLIENT6, "2001:db8::5"), "new.example");
}

TEST_F(Ipv6Test, TheRulesStepGetsTheClientAndBothFamilies) {
  dnsparse_set_answer6_hook(record_call);
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("r.example", T_AAAA,
                                {{T_AAAA, v6("2001:db8::7")}, {T_AAAA, v6("2001:db8::7")}}))));
  parse(ipv4_frame(SERVER4, CLIENT4, response("r.example", T_AAAA, {{T_AAAA, v6("2001:db8::8")}})));
  parse(ipv6_frame(17, SERVER6, CLIENT6, udp(response("r.example", T_A, {{T_A, v4("192.0.2.8")}}))));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "r.example");
  EXPECT_EQ(calls[0].client.family, 6);
  EXPECT_EQ(memcmp(calls[0].client.bytes, v6(CLIENT6).data(), 16), 0);
  EXPECT_EQ(calls[0].count6, 1u) << "a repeated address once";
  EXPECT_EQ(calls[1].client.family, 4);
  EXPECT_EQ(memcmp(calls[1].client.bytes, v4(CLIENT4).data(), 4), 0);
  EXPECT_EQ(calls[1].count6, 1u);
  EXPECT_EQ(calls[2].count, 1u);
  EXPECT_EQ(calls[2].count6, 0u);
}

TEST_F(Ipv6Test, AServerHelloOverIpv6MarksItsDomain) {
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("tls.example", T_AAAA, {{T_AAAA, v6("2001:db8::443")}}))));
  domain* d = find("tls.example");
  ASSERT_NE(d, nullptr);
  for (const uint8_t offset : {5, 8}) {
    d->flags = 0;
    parse(ipv6_frame(6, "2001:db8::443", CLIENT6, tls_segment(offset)));
    EXPECT_TRUE(d->flags & DOMAIN_SSL) << "data offset " << int(offset);
  }
  EXPECT_FALSE(ev_is_active(&d->countdown));
}

TEST_F(Ipv6Test, WithoutTheSettingIpv6AndAaaaAreIgnored) {
  configs.ipv6 = FALSE;
  parse(ipv6_frame(17, SERVER6, CLIENT6,
                   udp(response("off.example", T_A, {{T_A, v4("192.0.2.9")}}))));
  parse(ipv4_frame(SERVER4, CLIENT4,
                   response("off6.example", T_AAAA, {{T_AAAA, v6("2001:db8::9")}})));
  EXPECT_EQ(find("off.example"), nullptr);
  EXPECT_EQ(find("off6.example"), nullptr);
  EXPECT_EQ(ans6_count(), 0u);
}

TEST_F(Ipv6Test, HostileIpv6FramesAreSafe) {
  const bytes good = ipv6_frame(17, SERVER6, CLIENT6,
                                udp(response("h.example", T_AAAA, {{T_AAAA, v6("2001:db8::99")}})));
  // Every cut of the frame, then bytes changed in the fixed header.
  for (size_t cap = 0; cap < good.size(); ++cap) parse(good, cap);
  bytes version = good;
  version[14] = 0x40;
  parse(version);
  bytes short_payload = good;
  short_payload[18] = 0;
  short_payload[19] = 10;  // the payload length cuts into the DNS header
  parse(short_payload);
  bytes ext = good;
  ext[20] = 0;  // a hop-by-hop header: not read
  parse(ext);
  EXPECT_EQ(find("h.example"), nullptr);
  parse(good);
  EXPECT_NE(find("h.example"), nullptr);
}

// The filter's IPv6 clauses, run by libpcap over crafted frames.
TEST(CaptureFilter6, Ipv6AnswersAndServerHellosPassOnlyWithTheSetting) {
  config_init(&configs);
  const std::string without = capture_filter();
  configs.ipv6 = TRUE;
  const std::string with = capture_filter();
  configs.ipv6 = FALSE;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN);
  ASSERT_NE(dead, nullptr);
  const bytes answer = ipv6_frame(17, SERVER6, CLIENT6,
                                  udp(response("f.example", T_AAAA, {{T_AAAA, v6("2001:db8::1")}})));
  bytes failed = answer;
  failed[14 + 40 + 8 + 3] |= 0x03;  // RCODE 3
  const bytes hello = ipv6_frame(6, "2001:db8::1", CLIENT6, tls_segment(8));
  bytes data = hello;
  data[14 + 40 + 32] = 0x17;  // application data
  struct row {
    const char* what;
    const bytes& frame;
    bool with, without;
  };
  const row rows[] = {
      {"an answer", answer, true, false},
      {"a failed answer", failed, false, false},
      {"a ServerHello behind timestamps", hello, true, false},
      {"application data", data, false, false},
  };
  for (const auto& [rule, column] : {std::pair{with, 0}, std::pair{without, 1}}) {
    bpf_program prog{};
    ASSERT_EQ(pcap_compile(dead, &prog, rule.c_str(), 0, PCAP_NETMASK_UNKNOWN), 0)
        << pcap_geterr(dead);
    for (const row& r : rows) {
      pcap_pkthdr h{};
      h.caplen = h.len = static_cast<bpf_u_int32>(r.frame.size());
      EXPECT_EQ(pcap_offline_filter(&prog, &h, r.frame.data()) != 0, column == 0 ? r.with : r.without)
          << r.what << (column == 0 ? " (--ipv6)" : "");
    }
    pcap_freecode(&prog);
  }
  pcap_close(dead);
}

}  // namespace
