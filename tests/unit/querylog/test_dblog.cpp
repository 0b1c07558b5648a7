// The query log's records, their DEBUG lines, the log thread's parser of
// captured frames and the bounded queue -- without a database: the tests
// give db_queue a queue of their own and look at what lands in it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/configs.h"
#include "core/log.h"
#include "querylog/dblog.h"
#include "test_util.h"

using test_util::count_of;
using test_util::ip;

namespace {

struct frame_shape {
  uint16_t id = 0x1234;
  uint8_t flags1 = 0x01;  // RD; QR and opcode go here
  uint8_t flags2 = 0x00;
  std::vector<std::pair<std::string, uint16_t>> questions{{"host.example", 1}};
  const char* src = "10.1.1.20";
  const char* dst = "10.0.0.1";
  uint16_t sport = 40000;
  uint16_t dport = 53;
  uint8_t vihl = 0x45;
  uint8_t protocol = 17;
  uint16_t qdcount_override = 0;  // 0: the number of questions
  size_t cut = 0;                 // bytes removed from the end
};

using test_util::put16;

void put_addr(std::vector<uint8_t>& v, const char* dotted) {
  const uint32_t a = ip(dotted);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  v.insert(v.end(), b, b + 4);
}

// A cooked ("any") frame: 16-byte Linux cooked header, IPv4, UDP, DNS.
std::vector<uint8_t> frame(const frame_shape& s) {
  std::vector<uint8_t> f(16, 0);
  f[14] = 0x08;  // protocol 0x0800
  f.push_back(s.vihl);
  f.push_back(0);
  put16(f, 0);  // total length, not read
  put16(f, 0);
  put16(f, 0);
  f.push_back(64);
  f.push_back(s.protocol);
  put16(f, 0);
  put_addr(f, s.src);
  put_addr(f, s.dst);
  const size_t ihl = static_cast<size_t>(s.vihl & 0x0f) * 4;
  while (f.size() < 16 + ihl) f.push_back(0);  // options
  put16(f, s.sport);
  put16(f, s.dport);
  put16(f, 0);
  put16(f, 0);
  put16(f, s.id);
  f.push_back(s.flags1);
  f.push_back(s.flags2);
  put16(f, s.qdcount_override ? s.qdcount_override : static_cast<uint16_t>(s.questions.size()));
  put16(f, 0);
  put16(f, 0);
  put16(f, 0);
  for (const auto& [name, type] : s.questions) {
    const auto n = test_util::dns_name(name);
    f.insert(f.end(), n.begin(), n.end());
    put16(f, type);
    put16(f, 1);
  }
  f.resize(f.size() - s.cut);
  return f;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_init(&configs);
    configs.debug = 0x07;  // DEBUG to stderr
    ethhdr_size = 16;
    db_queue = g_queue_new();
  }
  void TearDown() override {
    while (void* r = g_queue_pop_head(db_queue)) log_data_free(r);
    g_queue_free(db_queue);
    db_queue = nullptr;
    config_free(&configs);
  }

  // Parses the frame from a heap buffer of exactly its size; returns the
  // log output.
  std::string parse(const std::vector<uint8_t>& f) {
    testing::internal::CaptureStderr();
    parse_quietly(f);
    return testing::internal::GetCapturedStderr();
  }
  static void parse_quietly(const std::vector<uint8_t>& f) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[f.size() ? f.size() : 1]);
    if (!f.empty()) memcpy(buf.get(), f.data(), f.size());
    pcap_pkthdr h{};
    h.caplen = static_cast<bpf_u_int32>(f.size());
    h.len = h.caplen;
    dblog::parse_packet(nullptr, &h, buf.get());
  }

  std::vector<log_data_dns*> dns_records() {
    std::vector<log_data_dns*> out;
    for (GList* l = db_queue->head; l; l = l->next) {
      EXPECT_EQ(LOG_DATA_DNS, *static_cast<uint8_t*>(l->data));
      out.push_back(static_cast<log_data_dns*>(l->data));
    }
    return out;
  }
};

std::string dotted(const uint8_t* a) {
  char buf[16];
  inet_ntop(AF_INET, a, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST_F(QueueTest, QueryAndItsResponseGiveTheSameKey) {
  frame_shape q;
  parse(frame(q));
  frame_shape r = q;
  r.flags1 = 0x81;  // QR
  r.flags2 = 0x80;
  std::swap(r.src, r.dst);
  std::swap(r.sport, r.dport);
  parse(frame(r));

  const auto recs = dns_records();
  ASSERT_EQ(2u, recs.size());
  for (const auto* rec : recs) {
    EXPECT_EQ("10.1.1.20", dotted(rec->src_ip));
    EXPECT_EQ("10.0.0.1", dotted(rec->dst_ip));
    EXPECT_EQ(40000, rec->src_port);
    EXPECT_EQ(0x1234, rec->id);
    EXPECT_STREQ("host.example", rec->query);
    EXPECT_EQ(strlen("host.example"), rec->query_len);
    EXPECT_EQ(0, rec->datetime.second_part);
    EXPECT_GE(rec->datetime.year, 2024u);
  }
  EXPECT_EQ(0, recs[0]->flags & LOG_DATA_QR);
  EXPECT_EQ(LOG_DATA_QR, recs[1]->flags & LOG_DATA_QR);
}

TEST_F(QueueTest, ParametersPointIntoTheRecord) {
  parse(frame(frame_shape{}));
  ASSERT_EQ(1u, g_queue_get_length(db_queue));
  auto* r = static_cast<log_data_dns*>(g_queue_peek_head(db_queue));
  const MYSQL_BIND* p = r->params;
  EXPECT_EQ(MYSQL_TYPE_DATETIME, p[0].buffer_type);
  EXPECT_EQ(&r->datetime, p[0].buffer);
  EXPECT_EQ(MYSQL_TYPE_BLOB, p[1].buffer_type);
  EXPECT_EQ(r->src_ip, p[1].buffer);
  EXPECT_EQ(4u, p[1].buffer_length);
  EXPECT_EQ(MYSQL_TYPE_SHORT, p[2].buffer_type);
  EXPECT_EQ(&r->src_port, p[2].buffer);
  EXPECT_TRUE(p[2].is_unsigned);
  EXPECT_EQ(MYSQL_TYPE_BLOB, p[3].buffer_type);
  EXPECT_EQ(r->dst_ip, p[3].buffer);
  EXPECT_EQ(4u, p[3].buffer_length);
  EXPECT_EQ(MYSQL_TYPE_SHORT, p[4].buffer_type);
  EXPECT_EQ(&r->id, p[4].buffer);
  EXPECT_TRUE(p[4].is_unsigned);
  EXPECT_EQ(MYSQL_TYPE_STRING, p[5].buffer_type);
  EXPECT_EQ(r->query, p[5].buffer);
  EXPECT_EQ(&r->query_len, p[5].length);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nullptr, p[i].is_null) << i;

  const uint32_t client = ip("192.0.2.7");
  db_queue_push_ipset(4, &client, "ads.example", "blocked");
  ASSERT_EQ(2u, g_queue_get_length(db_queue));
  auto* s = static_cast<log_data_ipset*>(g_queue_peek_tail(db_queue));
  ASSERT_EQ(LOG_DATA_IPSET, s->type);
  EXPECT_EQ(0, memcmp(s->src_ip, &client, 4));
  EXPECT_EQ(MYSQL_TYPE_DATETIME, s->params[0].buffer_type);
  EXPECT_EQ(&s->datetime, s->params[0].buffer);
  EXPECT_EQ(MYSQL_TYPE_BLOB, s->params[1].buffer_type);
  EXPECT_EQ(4u, s->params[1].buffer_length);
  EXPECT_EQ(MYSQL_TYPE_STRING, s->params[2].buffer_type);
  EXPECT_EQ(&s->query_len, s->params[2].length);
  EXPECT_EQ(11u, s->query_len);
  EXPECT_EQ(MYSQL_TYPE_STRING, s->params[3].buffer_type);
  EXPECT_EQ(&s->ipset_len, s->params[3].length);
  EXPECT_STREQ("blocked", s->ipset);
}

// Which frames give how many records, and the lines that must come with them.
TEST_F(QueueTest, FramesAndTheirRecords) {
  struct row {
    const char* what;
    frame_shape shape;
    size_t records;
    const char* line;  // a text the log must hold, or null
  };
  frame_shape aaaa;
  aaaa.questions = {{"v6.example", 28}};
  frame_shape mx;
  mx.questions = {{"mail.example", 15}};
  frame_shape a_then_mx;
  a_then_mx.questions = {{"a.example", 1}, {"m.example", 15}, {"late.example", 1}};
  frame_shape two_a;
  two_a.questions = {{"a.example", 1}, {"b.example", 28}};
  frame_shape opcode1;
  opcode1.flags1 = 0x09;
  frame_shape opcode2;
  opcode2.flags1 = 0x11;
  frame_shape nxdomain;
  nxdomain.flags1 = 0x81;
  nxdomain.flags2 = 0x83;
  frame_shape tcp;
  tcp.protocol = 6;
  frame_shape ihl4;
  ihl4.vihl = 0x44;
  frame_shape ihl0;
  ihl0.vihl = 0x40;
  frame_shape ihl15;
  ihl15.vihl = 0x4f;
  ihl15.questions = {};
  ihl15.cut = 40;  // the capture ends 20 bytes into the 60-byte header
  frame_shape options;
  options.vihl = 0x46;
  frame_shape v6;
  v6.vihl = 0x65;
  frame_shape cut_dns_header;
  cut_dns_header.questions = {};
  cut_dns_header.cut = 1;
  frame_shape cut_qtype;
  cut_qtype.cut = 3;
  frame_shape cut_qclass;
  cut_qclass.cut = 1;
  frame_shape huge_count;
  huge_count.qdcount_override = 65535;
  frame_shape bad_name;
  bad_name.questions = {{std::string(64, 'x') + ".example", 1}};

  const std::vector<row> rows = {
      {"A query", frame_shape{}, 1, "qdname = host.example"},
      {"AAAA query", aaaa, 1, nullptr},
      {"MX query", mx, 0, "qtype is not A or AAAA"},
      {"A then MX then A", a_then_mx, 1, "qtype is not A or AAAA"},
      {"A and AAAA in one message", two_a, 2, nullptr},
      {"opcode 1", opcode1, 0, nullptr},
      {"opcode 2", opcode2, 0, nullptr},
      {"response with RCODE 3", nxdomain, 1, nullptr},
      {"TCP", tcp, 0, nullptr},
      {"IHL 4", ihl4, 0, nullptr},
      {"IHL 0", ihl0, 0, nullptr},
      {"IHL 15 past the capture", ihl15, 0, nullptr},
      {"IHL 6 with options", options, 1, nullptr},
      {"IP version 6", v6, 0, nullptr},
      {"DNS header cut", cut_dns_header, 0, nullptr},
      {"QTYPE cut", cut_qtype, 0, nullptr},
      {"QCLASS cut", cut_qclass, 1, nullptr},
      {"QDCOUNT 65535", huge_count, 1, "dn_expand error"},
      {"label of 64", bad_name, 0, "dn_expand error"},
  };
  for (const auto& r : rows) {
    const std::string out = parse(frame(r.shape));
    EXPECT_EQ(r.records, g_queue_get_length(db_queue)) << r.what << "\n" << out;
    if (r.line) {
      EXPECT_NE(std::string::npos, out.find(r.line)) << r.what << "\n" << out;
    }
    if (r.shape.flags1 & 0x78) {
      // Ignored without a line of its own (the IPv4 line comes first).
      EXPECT_EQ(1, count_of(out, "\n")) << r.what << "\n" << out;
    }
    while (void* rec = g_queue_pop_head(db_queue)) log_data_free(rec);
  }
}

TEST_F(QueueTest, EthernetFramesWithTheDefaultLinkHeader) {
  ethhdr_size = 14;
  auto f = frame(frame_shape{});
  f.erase(f.begin(), f.begin() + 2);  // 14 bytes of link header
  parse(f);
  ASSERT_EQ(1u, g_queue_get_length(db_queue));
  // Every length of a cut frame is safe; none past the question queues.
  for (size_t n = 0; n < f.size(); ++n) {
    parse(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(n)));
  }
  EXPECT_EQ(3u, g_queue_get_length(db_queue));  // the full frame, QCLASS cut by 1 or 2
}

TEST_F(QueueTest, PrintsBothForms) {
  log_data_dns r{};
  r.type = LOG_DATA_DNS;
  r.datetime.year = 2017;
  r.datetime.month = 5;
  r.datetime.day = 23;
  r.datetime.hour = 9;
  r.datetime.minute = 5;
  r.datetime.second = 7;
  const uint32_t src = ip("10.1.1.20");
  const uint32_t dst = ip("10.0.0.1");
  memcpy(r.src_ip, &src, 4);
  memcpy(r.dst_ip, &dst, 4);
  r.src_port = 40000;
  r.id = 4660;
  char host[] = "host";
  r.query = host;
  testing::internal::CaptureStderr();
  log_data_print(&r);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            out.find("] [2017-5-23 09:05:07] (Q)10.1.1.20:40000(0X9C40) -> 10.0.0.1 : "
                     "[04660](0X1234)'host'\n"))
      << out;
  r.flags = LOG_DATA_QR;
  testing::internal::CaptureStderr();
  log_data_print(&r);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("(R)10.1.1.20:40000")) << out;

  log_data_ipset s{};
  s.type = LOG_DATA_IPSET;
  s.datetime = r.datetime;
  memcpy(s.src_ip, &src, 4);
  char q[] = "ads.example";
  char set[] = "blocked";
  s.query = q;
  s.ipset = set;
  testing::internal::CaptureStderr();
  log_data_print(&s);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            out.find("] [2017-5-23 09:05:07] 10.1.1.20 QUERY:'ads.example' IPSET:'blocked'\n"))
      << out;
}

TEST_F(QueueTest, LocalTimeFollowsTz) {
  setenv("TZ", "GMT-8", 1);
  tzset();
  // Each thread converts a second once: start on a second that no earlier
  // test of this process converted under another TZ.
  const time_t start = time(nullptr);
  while (time(nullptr) == start) usleep(10000);
  const uint32_t client = ip("192.0.2.7");
  const time_t before = time(nullptr);
  db_queue_push_ipset(4, &client, "a.example", "s");
  auto* r = static_cast<log_data_ipset*>(g_queue_peek_tail(db_queue));
  ASSERT_NE(nullptr, r);
  struct tm tm{};
  const time_t shifted = before + 8 * 3600;
  gmtime_r(&shifted, &tm);
  // The same hour as UTC+8 (the record may be a second later).
  EXPECT_EQ(static_cast<unsigned>(tm.tm_year + 1900), r->datetime.year);
  EXPECT_EQ(static_cast<unsigned>(tm.tm_mday), r->datetime.day);
  EXPECT_EQ(static_cast<unsigned>(tm.tm_hour), r->datetime.hour);
}

TEST(QueueBounds, NoQueueDropsSilently) {
  config_init(&configs);
  configs.debug = 0x08;
  ASSERT_EQ(nullptr, db_queue);
  const uint32_t client = ip("192.0.2.7");
  const uint64_t dropped = dblog_counters_get().dropped_full;
  testing::internal::CaptureStderr();
  db_queue_push_ipset(4, &client, "a.example", "s");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(dropped, dblog_counters_get().dropped_full);
  config_free(&configs);
}

TEST_F(QueueTest, FullQueueDropsCountsAndWarnsOncePerSecond) {
  configs.debug = 0x04;  // WARNING and above
  const uint32_t client = ip("192.0.2.7");
  for (unsigned i = 0; i < DB_QUEUE_CAP; ++i) db_queue_push_ipset(4, &client, "a.example", "s");
  ASSERT_EQ(DB_QUEUE_CAP, g_queue_get_length(db_queue));
  const uint64_t dropped = dblog_counters_get().dropped_full;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 500; ++i) db_queue_push_ipset(4, &client, "b.example", "s");
  parse_quietly(frame(frame_shape{}));  // the sniffer's records meet the same bound
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(DB_QUEUE_CAP, g_queue_get_length(db_queue));
  EXPECT_EQ(dropped + 501, dblog_counters_get().dropped_full);
  EXPECT_EQ(1, count_of(out, "db_queue full")) << out;
  EXPECT_NE(std::string::npos, out.find("records dropped")) << out;
  // The oldest records stay; the dropped ones are the new ones.
  auto* last = static_cast<log_data_ipset*>(g_queue_peek_tail(db_queue));
  EXPECT_STREQ("a.example", last->query);
}

// A message packed with questions (names compressed to two bytes, a few
// hundred fit in one datagram) gives DBLOG_QUESTIONS_PER_PACKET records at
// most; repeats of a queued name give none (their insert could only be
// refused as a duplicate); the rest are counted and reported, not queued.
TEST_F(QueueTest, PackedQuestionsAreCountedNotQueued) {
  struct row {
    const char* what;
    std::vector<std::pair<std::string, uint16_t>> questions;
    uint16_t qdcount;  // 0: the number of questions
    size_t records;
    uint64_t skipped;
  };
  auto many = [](unsigned n, const char* prefix, uint16_t type) {
    std::vector<std::pair<std::string, uint16_t>> q;
    for (unsigned i = 0; i < n; ++i) q.push_back({prefix + std::to_string(i) + ".example", type});
    return q;
  };
  auto same = [](unsigned n, const char* name) {
    return std::vector<std::pair<std::string, uint16_t>>(n, {name, 1});
  };
  static_assert(DBLOG_QUESTIONS_PER_PACKET == 4, "the rows below count with 4");
  auto five_then_mx = many(5, "f", 1);
  five_then_mx.push_back({"mx.example", 15});
  five_then_mx.push_back({"after-mx.example", 1});
  auto mixed_case = same(2, "Case.Example");
  mixed_case.push_back({"case.example", 28});
  mixed_case.push_back({"other.example", 1});
  const std::vector<row> rows = {
      {"230 names", many(230, "n", 1), 0, 4, 226},
      {"230 times one name", same(230, "one.example"), 0, 1, 229},
      {"exactly the limit", many(4, "l", 28), 0, 4, 0},
      {"MX after the limit ends the count", five_then_mx, 0, 4, 1},
      {"repeats differ only in case and type", mixed_case, 0, 2, 2},
      {"QDCOUNT beyond the questions", many(6, "c", 1), 40, 4, 2},
  };
  configs.debug = 0x04;  // WARNING and above
  for (const auto& r : rows) {
    frame_shape s;
    s.questions = r.questions;
    s.qdcount_override = r.qdcount;
    const uint64_t before = dblog_counters_get().questions_skipped;
    const std::string out = parse(frame(s));
    EXPECT_EQ(r.records, g_queue_get_length(db_queue)) << r.what << "\n" << out;
    EXPECT_EQ(r.skipped, dblog_counters_get().questions_skipped - before) << r.what;
    if (&r == &rows.front()) {
      // The first count of the process is due at once: one line with it.
      EXPECT_EQ(1, count_of(out, "226 questions not logged: more than 4 in one message")) << out;
    }
    EXPECT_EQ(0, count_of(out, "[ERR]") - (r.qdcount ? 1 : 0)) << r.what << "\n" << out;
    while (void* rec = g_queue_pop_head(db_queue)) log_data_free(rec);
  }
}

namespace {

// A cooked frame over IPv6: 16-byte Linux cooked header, IPv6 (next
// header `next`), UDP from sport to dport, a DNS message of one question.
std::vector<uint8_t> frame6(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                            uint8_t flags1, uint8_t next = 17) {
  std::vector<uint8_t> dns;
  put16(dns, 0x4321);
  dns.push_back(flags1);
  dns.push_back(0x80);
  put16(dns, 1);
  for (int i = 0; i < 3; ++i) put16(dns, 0);
  const auto n = test_util::dns_name("v6.example");
  dns.insert(dns.end(), n.begin(), n.end());
  put16(dns, 28);
  put16(dns, 1);
  std::vector<uint8_t> f(16, 0);
  f[14] = 0x86;
  f[15] = 0xdd;
  f.insert(f.end(), {0x60, 0, 0, 0});
  put16(f, static_cast<uint16_t>(8 + dns.size()));
  f.push_back(next);
  f.push_back(64);
  for (const char* a : {src, dst}) {
    uint8_t b[16];
    EXPECT_EQ(1, inet_pton(AF_INET6, a, b));
    f.insert(f.end(), b, b + 16);
  }
  put16(f, sport);
  put16(f, dport);
  put16(f, static_cast<uint16_t>(8 + dns.size()));
  put16(f, 0);
  f.insert(f.end(), dns.begin(), dns.end());
  return f;
}

std::string text6(const uint8_t* a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a, buf, sizeof buf);
  return buf;
}

}  // namespace

// --ipv6: queries and responses over IPv6 become records with 16-byte
// addresses, the client's side first in both directions, and an ipset
// record of an IPv6 client keeps 16 bytes. Without the setting, nothing.
TEST_F(QueueTest, Ipv6QueriesAndResponsesWithTheSetting) {
  const auto query = frame6("fd00::10", "fd00::53", 40000, 53, 0x01);
  const auto response = frame6("fd00::53", "fd00::10", 53, 40000, 0x81);
  parse(query);
  parse(response);
  EXPECT_EQ(0u, g_queue_get_length(db_queue));

  configs.ipv6 = TRUE;
  parse(query);
  parse(response);
  parse(frame6("fd00::10", "fd00::53", 40000, 53, 0x01, 0));  // an extension header: not read
  auto cut = query;
  cut.resize(16 + 40 + 8 + 11);
  parse(cut);
  const auto recs = dns_records();
  ASSERT_EQ(2u, recs.size());
  for (const auto* rec : recs) {
    EXPECT_EQ("fd00::10", text6(rec->src_ip));
    EXPECT_EQ("fd00::53", text6(rec->dst_ip));
    EXPECT_EQ(16u, rec->params[1].buffer_length);
    EXPECT_EQ(16u, rec->params[3].buffer_length);
    EXPECT_EQ(40000, rec->src_port);
    EXPECT_EQ(0x4321, rec->id);
    EXPECT_STREQ("v6.example", rec->query);
  }
  EXPECT_EQ(LOG_DATA_QR, recs[1]->flags & LOG_DATA_QR);
  while (void* r = g_queue_pop_head(db_queue)) log_data_free(r);

  uint8_t client[16];
  ASSERT_EQ(1, inet_pton(AF_INET6, "fd00::10", client));
  db_queue_push_ipset(6, client, "ads.example", "blocked6");
  ASSERT_EQ(1u, g_queue_get_length(db_queue));
  const auto* r = static_cast<const log_data_ipset*>(g_queue_peek_head(db_queue));
  EXPECT_EQ(16u, r->params[1].buffer_length);
  EXPECT_EQ(0, memcmp(r->src_ip, client, 16));
  testing::internal::CaptureStderr();
  log_data_print(r);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "fd00::10 QUERY:'ads.example' IPSET:'blocked6'"));
  configs.ipv6 = FALSE;
}
