// DNS answers over TCP put in order per connection: the segment shapes
// that break stream readers (a split prefix, a split name, two messages in
// one segment, a missing middle segment, a retransmission, a sequence
// number that wraps) as a table, and the bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/tcpdns.h"
#include "core/configs.h"

namespace {

std::vector<std::string> got;  // the messages read, as text

void record(const uint8_t* msg, size_t len, const tcpdns_flow*) {
  got.emplace_back(reinterpret_cast<const char*>(msg), len);
}

// The byte stream of these messages, each behind its 2-byte length.
std::string stream_of(const std::vector<std::string>& msgs) {
  std::string s;
  for (const auto& m : msgs) {
    s.push_back(static_cast<char>(m.size() >> 8));
    s.push_back(static_cast<char>(m.size() & 0xff));
    s += m;
  }
  return s;
}

struct seg {
  size_t from, to;  // bytes [from, to) of the stream
  uint8_t flags = 0;
};

class TcpDns : public ::testing::Test {
 protected:
  void SetUp() override {
    config_init(&configs);
    configs.debug = 0;
    got.clear();
    tcpdns_free();
  }
  void TearDown() override { tcpdns_free(); }
  static constexpr tcpdns_flow flow{0x01020304, 0x0a000002, 53, 40000};
  // The SYN-ACK at isn, then the segments of the stream.
  static void run(const std::string& stream, const std::vector<seg>& segs, uint32_t isn,
                  double t = 100.0, const tcpdns_flow& f = flow) {
    tcpdns_take(&f, isn, TCPDNS_SYN, nullptr, 0, t, record);
    for (const seg& s : segs)
      tcpdns_take(&f, isn + 1 + static_cast<uint32_t>(s.from), s.flags,
                  reinterpret_cast<const uint8_t*>(stream.data()) + s.from, s.to - s.from, t, record);
  }
};

TEST_F(TcpDns, SegmentShapes) {
  const std::string a(40, 'a'), b(300, 'b'), c(7, 'c');
  const std::string s = stream_of({a, b, c});
  const size_t A = 42, B = A + 302, C = B + 9;  // where each message ends
  ASSERT_EQ(s.size(), C);
  struct row {
    const char* what;
    std::vector<seg> segs;
    std::vector<std::string> want;
    uint32_t isn = 1000;
  };
  const row rows[] = {
      {"all in one segment", {{0, C}}, {a, b, c}},
      {"one segment per message", {{0, A}, {A, B}, {B, C}}, {a, b, c}},
      {"the prefix split", {{0, 1}, {1, A}, {A, B + 1}, {B + 1, C}}, {a, b, c}},
      {"a name split", {{0, 20}, {20, A + 100}, {A + 100, C}}, {a, b, c}},
      {"a repeat of a whole segment", {{0, A}, {0, A}, {A, C}}, {a, b, c}},
      {"a repeat that overlaps new bytes", {{0, 30}, {10, A + 50}, {A + 50, C}}, {a, b, c}},
      {"the middle of a message missing", {{0, A + 100}, {A + 200, C}}, {a, c}},
      {"a message's last bytes missing", {{0, A + 100}, {B, C}}, {a, c}},
      {"the next prefix missing with its message", {{0, A + 1}, {B + 1, C}}, {a}},
      {"a segment before its turn", {{A, B}, {0, A}, {B, C}}, {}},
      {"the sequence number wraps", {{0, 30}, {30, C}}, {a, b, c}, 0xFFFFFFF0u},
      {"FIN with the last bytes", {{0, A}, {A, C, TCPDNS_FIN}}, {a, b, c}},
      {"RST ends the reading", {{0, A, TCPDNS_RST}, {A, C}}, {a}},
  };
  for (const row& r : rows) {
    got.clear();
    tcpdns_free();
    run(s, r.segs, r.isn);
    EXPECT_EQ(got, r.want) << r.what;
  }
}

TEST_F(TcpDns, ConnectionsJoinedLateOrIdleAreNotRead) {
  const std::string s = stream_of({"one", "two"});
  // No SYN-ACK seen: the first prefix could be anywhere.
  tcpdns_take(&flow, 5000, 0, reinterpret_cast<const uint8_t*>(s.data()), s.size(), 100.0, record);
  EXPECT_TRUE(got.empty());
  // Idle past the bound: forgotten, so what follows is not read either.
  run(s, {{0, 4}}, 7000, 100.0);
  tcpdns_take(&flow, 7001 + 4, 0, reinterpret_cast<const uint8_t*>(s.data()) + 4, s.size() - 4,
              100.0 + TCPDNS_MAX_IDLE + 1, record);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(tcpdns_counters_get().flows, 0u);
}

TEST_F(TcpDns, ConnectionsAreBounded) {
  const std::string s = stream_of({"x"});
  for (uint32_t i = 0; i < TCPDNS_MAX_FLOWS + 20; ++i) {
    tcpdns_flow f = flow;
    f.client_port = static_cast<uint16_t>(1000 + i);
    tcpdns_take(&f, 1, TCPDNS_SYN, nullptr, 0, 100.0 + i * 0.001, record);
  }
  EXPECT_EQ(tcpdns_counters_get().flows, TCPDNS_MAX_FLOWS);
  // The newest ones are still followed; the oldest gave way.
  tcpdns_flow newest = flow;
  newest.client_port = static_cast<uint16_t>(1000 + TCPDNS_MAX_FLOWS + 19);
  tcpdns_take(&newest, 2, 0, reinterpret_cast<const uint8_t*>(s.data()), s.size(), 101.0, record);
  tcpdns_flow oldest = flow;
  oldest.client_port = 1000;
  tcpdns_take(&oldest, 2, 0, reinterpret_cast<const uint8_t*>(s.data()), s.size(), 101.0, record);
  EXPECT_EQ(got, std::vector<std::string>{"x"});
}

}  // namespace
