// Packet buffers: growth, rewinding, the pool walk, and the peek-and-grow
// receive and the send over real Unix datagram sockets.
#include "test_util.h"
#include "lookup/packet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/configs.h"

namespace {

using test_util::count_of;
using test_util::temp_dir;


// A fresh, initialised packet that frees itself.
struct owned_packet {
  packet* p;
  owned_packet() : p(packet_alloc()) { packet_init(p); }
  ~owned_packet() { packet_free(p); }
  owned_packet(const owned_packet&) = delete;
  owned_packet& operator=(const owned_packet&) = delete;
};

std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}


int bound_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
  return fd;
}

ssize_t send_to(int fd, const std::string& path, const void* data, size_t len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One datagram socket pair; the receiving end is non-blocking.
struct dgram_pair {
  int tx = -1, rx = -1;
  dgram_pair() {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    tx = sv[0];
    rx = sv[1];
    fcntl(rx, F_SETFL, fcntl(rx, F_GETFL) | O_NONBLOCK);
    // Room for the largest datagram a test sends.
    const int big = 1 << 20;
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~dgram_pair() {
    close(tx);
    close(rx);
  }
};

ssize_t read_into(int fd, packet* p) { return packet_read(fd, p); }

}  // namespace

struct realloc_case {
  int start_need;  // grow to this first (0: fresh packet)
  int need;
  int result;
  int bufsize;
};

TEST(PacketBuffer, ReallocGrowsInStepsOf32AndCaps) {
  const realloc_case cases[] = {
      {0, 9, 0, 32},          {0, 31, 0, 32},       {0, 32, 0, 64},
      {0, 63, 0, 64},         {0, 65504, 0, 65535}, {0, 65535, 0, 65535},
      {0, 70000, 0, 65535},   {0, INT_MAX, 0, 65535},
      // An existing buffer that is large enough stays; one byte more grows it.
      {31, 20, 0, 32},        {31, 32, 0, 32},      {31, 33, 0, 64},
      {65535, 70000, 0, 65535},
  };
  for (const auto& c : cases) {
    owned_packet op;
    if (c.start_need) {
      ASSERT_EQ(0, payload_realloc(op.p, c.start_need));
    }
    EXPECT_EQ(c.result, payload_realloc(op.p, c.need)) << "need " << c.need;
    EXPECT_EQ(c.bufsize, op.p->payload_bufsize) << "start " << c.start_need << " need " << c.need;
    EXPECT_NE(nullptr, op.p->payload);
  }
}

TEST(PacketBuffer, ReallocWithMinusOneUsesPayloadlen) {
  owned_packet op;
  ASSERT_EQ(0, payload_realloc(op.p, 9));
  op.p->payloadlen = 20;  // fits: nothing changes
  uint8_t* before = op.p->payload;
  EXPECT_EQ(0, payload_realloc(op.p, -1));
  EXPECT_EQ(before, op.p->payload);
  EXPECT_EQ(32, op.p->payload_bufsize);

  op.p->payloadlen = 40;  // does not fit: grows for 40
  EXPECT_EQ(0, payload_realloc(op.p, -1));
  EXPECT_EQ(64, op.p->payload_bufsize);
}

TEST(PacketBuffer, GrowthKeepsContentsAndPosition) {
  owned_packet op;
  ASSERT_EQ(0, payload_realloc(op.p, 9));
  for (int i = 0; i < 32; ++i) op.p->payload[i] = static_cast<uint8_t>(i);
  op.p->payloadlen = 32;
  op.p->current = op.p->payload + 5;
  ASSERT_EQ(0, payload_realloc(op.p, 4000));
  EXPECT_EQ(4032, op.p->payload_bufsize);
  EXPECT_EQ(op.p->payload + 5, op.p->current);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(i, op.p->payload[i]);
}

TEST(PacketBuffer, ResetRewindsAndKeepsTheRest) {
  owned_packet op;
  ASSERT_EQ(0, payload_realloc(op.p, 9));
  op.p->payloadlen = 9;
  op.p->current = op.p->payload + 9;
  op.p->flags = PACKET_DONE;
  strcpy(op.p->from_addr.sun_path, "/tmp/x.sock");
  EXPECT_EQ(op.p, packet_reset(op.p));
  EXPECT_EQ(op.p->payload, op.p->current);
  EXPECT_EQ(0, op.p->flags);
  EXPECT_EQ(9, op.p->payloadlen);
  EXPECT_EQ(32, op.p->payload_bufsize);
  EXPECT_STREQ("/tmp/x.sock", op.p->from_addr.sun_path);
}

TEST(PacketQueue, PeekFindsTheFirstRewoundPacket) {
  packets* q = packets_alloc();
  EXPECT_EQ(nullptr, packet_peek(q));

  packet* sending = packet_alloc();
  packet_init(sending);
  ASSERT_EQ(0, payload_realloc(sending, 9));
  sending->payloadlen = 9;
  sending->current = sending->payload + 3;
  packets_push_tail(q, sending);
  EXPECT_EQ(nullptr, packet_peek(q));  // only a packet in mid-send

  packet* rewound = packet_alloc();
  packet_init(rewound);
  ASSERT_EQ(0, payload_realloc(rewound, 9));
  packet_reset(rewound);
  packets_push_tail(q, rewound);
  packet* fresh = packet_alloc();
  packet_init(fresh);
  packets_push_tail(q, fresh);

  EXPECT_EQ(rewound, packet_peek(q));
  EXPECT_EQ(3u, g_queue_get_length(q));  // peek leaves the queue alone

  configs.debug = 0x07;
  testing::internal::CaptureStderr();
  packets_print(q);
  packets_print(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(log, "packets length: 3"));
  EXPECT_EQ(3, count_of(log, "packet addr:        0x"));

  packets_free(q, 0);  // empties, keeps the queue
  EXPECT_EQ(0u, g_queue_get_length(q));
  packets_free(q, 1);
  packets_free(nullptr, 1);
}

TEST(PacketPrint, LogsTheEightLinesInOrder) {
  owned_packet op;
  ASSERT_EQ(0, payload_realloc(op.p, 9));
  op.p->payloadlen = 9;
  op.p->current = op.p->payload;
  strcpy(op.p->from_addr.sun_path, "/tmp/client.sock");
  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  packet_print(op.p);
  packet_print(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  const char* in_order[] = {"---------------------------", "packet addr:        0x",
                            "       current addr:  0x",    "       payload addr:  0x",
                            "       payloadlen:      0009(9)",
                            "       payload_bufsize: 0020(32)",
                            "       from_addr: /tmp/client.sock", "---------------\n"};
  size_t at = 0;
  for (const char* line : in_order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(8, count_of(log, "\n"));
}

struct read_case {
  size_t size;        // datagram length
  int pregrow;        // payload_realloc before the read (0: fresh)
  int bufsize;        // buffer afterwards
  int held;           // payloadlen afterwards: what the buffer holds
};

TEST(PacketRead, OneReceiveCutsToTheAreaAndTellsTheFullLength) {
  const read_case cases[] = {
      {8, 0, 32, 8},
      {32, 0, 32, 32},
      {33, 0, 32, 32},  // cut; the length is still told
      {100, 1000, 1024, 32},  // a buffer grown by an earlier reply stays as it is
      {70000, 0, 32, 32},
  };
  configs.debug = 0x08;
  for (const auto& c : cases) {
    dgram_pair sp;
    int size = 300000;
    setsockopt(sp.tx, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    owned_packet op;
    if (c.pregrow) {
      ASSERT_EQ(0, payload_realloc(op.p, c.pregrow));
    }
    const auto data = pattern_bytes(c.size);
    ASSERT_EQ(static_cast<ssize_t>(c.size), send(sp.tx, data.data(), data.size(), 0))
        << strerror(errno);
    testing::internal::CaptureStderr();
    const ssize_t n = read_into(sp.rx, op.p);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<ssize_t>(c.size), n);
    EXPECT_EQ(c.bufsize, op.p->payload_bufsize) << "size " << c.size;
    EXPECT_EQ(c.held, op.p->payloadlen) << "size " << c.size;
    EXPECT_TRUE(op.p->flags & PACKET_DONE);
    EXPECT_EQ(op.p->payload, op.p->current);
    EXPECT_EQ(0, memcmp(data.data(), op.p->payload, static_cast<size_t>(c.held)));
    EXPECT_EQ(1, count_of(log, "packet done"));
    // The datagram was taken off the socket by the one receive: nothing is left.
    char b;
    EXPECT_EQ(-1, recv(sp.rx, &b, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
  }
}

TEST(PacketRead, SeveralDatagramsWithOneReceive) {
  // Fewer waiting than there is room for: all of them, in order, and the
  // count tells that the socket is empty.
  dgram_pair sp;
  ASSERT_EQ(8, send(sp.tx, "ABCDEFGH", 8, 0));
  ASSERT_EQ(0, send(sp.tx, "", 0, 0));
  ASSERT_EQ(3, send(sp.tx, "xyz", 3, 0));
  request_batch b;
  ASSERT_EQ(3, requests_read(sp.rx, &b, 4));
  owned_packet p0, p1, p2;
  configs.debug = 0x07;
  testing::internal::CaptureStderr();
  EXPECT_EQ(8, request_take(&b, 0, p0.p));
  EXPECT_EQ(0, request_take(&b, 1, p1.p));
  EXPECT_EQ(3, request_take(&b, 2, p2.p));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(p0.p->flags & PACKET_DONE);
  EXPECT_FALSE(p1.p->flags & PACKET_DONE);
  EXPECT_TRUE(p2.p->flags & PACKET_DONE);
  EXPECT_EQ(0, memcmp("ABCDEFGH", p0.p->payload, 8));
  EXPECT_EQ(0, memcmp("xyz", p2.p->payload, 3));
  EXPECT_EQ(1, count_of(log, "connection closed from ")) << log;
}

TEST(PacketRead, EmptyDatagramIsConsumedAndNotDone) {
  dgram_pair sp;
  owned_packet op;
  ASSERT_EQ(0, send(sp.tx, "", 0, 0));
  ASSERT_EQ(8, send(sp.tx, "ABCDEFGH", 8, 0));
  configs.debug = 0x07;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, read_into(sp.rx, op.p));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(log, "[INFO]")) << log;
  EXPECT_EQ(1, count_of(log, "connection closed from ")) << log;
  EXPECT_FALSE(op.p->flags & PACKET_DONE);
  // The next datagram on the socket is the one after the empty one.
  EXPECT_EQ(8, read_into(sp.rx, op.p));
  EXPECT_EQ(0, memcmp("ABCDEFGH", op.p->payload, 8));
}

TEST(PacketRead, WouldBlockIsSilentOtherErrorsAreLogged) {
  configs.debug = 0x07;
  {
    dgram_pair sp;
    owned_packet op;
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(-1, read_into(sp.rx, op.p));
    const int err = errno;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(EAGAIN, err);
    EXPECT_EQ(0, count_of(log, "read fail")) << log;
    EXPECT_FALSE(op.p->flags & PACKET_DONE);
  }
  {
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    owned_packet op;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, read_into(pfd[0], op.p));
    const int err = errno;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ENOTSOCK, err);
    EXPECT_EQ(1, count_of(log, "[ERR]")) << log;
    EXPECT_EQ(1, count_of(log, "read fail: ")) << log;  // with the error text
    close(pfd[0]);
    close(pfd[1]);
  }
}

TEST(PacketRead, ReportsTheSenderAndForgetsAnEarlierOne) {
  temp_dir dir;
  const std::string srv = dir.path + "/srv", cli = dir.path + "/cli";
  const int s = bound_socket(srv);
  const int c = bound_socket(cli);
  const int anon = socket(AF_UNIX, SOCK_DGRAM, 0);
  owned_packet op;

  ASSERT_EQ(8, send_to(c, srv, "12345678", 8));
  ASSERT_EQ(8, read_into(s, op.p));
  EXPECT_EQ(AF_UNIX, op.p->from_addr.sun_family);
  EXPECT_STREQ(cli.c_str(), op.p->from_addr.sun_path);
  EXPECT_EQ(offsetof(sockaddr_un, sun_path) + cli.size() + 1, op.p->from_len);
  EXPECT_STREQ(cli.c_str(), packet_from_text(op.p).s);

  // The same packet, now from a socket that has no address: nothing of the
  // earlier sender may remain.
  packet_reset(op.p);
  ASSERT_EQ(8, send_to(anon, srv, "abcdefgh", 8));
  ASSERT_EQ(8, read_into(s, op.p));
  EXPECT_EQ(0u, op.p->from_len);
  EXPECT_EQ('\0', op.p->from_addr.sun_path[0]);
  EXPECT_STREQ("", packet_from_text(op.p).s);
  close(s);
  close(c);
  close(anon);
}

TEST(PacketRead, PathFillingTheWholeAddressIsPrintedTerminated) {
  owned_packet op;
  memset(op.p->from_addr.sun_path, 'x', sizeof op.p->from_addr.sun_path);
  op.p->from_len = sizeof op.p->from_addr;
  EXPECT_EQ(std::string(sizeof op.p->from_addr.sun_path, 'x'), packet_from_text(op.p).s);
}

TEST(PacketWrite, SendsA9ByteReplyInOneGo) {
  temp_dir dir;
  const std::string srv = dir.path + "/srv", cli = dir.path + "/cli";
  const int s = bound_socket(srv);
  const int c = bound_socket(cli);
  owned_packet op;
  ASSERT_EQ(8, send_to(c, srv, "\x0a\x00\x00\x01\x01\x02\x03\x04", 8));
  ASSERT_EQ(8, read_into(s, op.p));
  packet_reset(op.p);
  op.p->payload[8] = 0;
  op.p->payloadlen = 9;

  configs.debug = 0x08;
  testing::internal::CaptureStderr();
  EXPECT_EQ(9, packet_write(s, op.p));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(op.p->flags & PACKET_DONE);
  EXPECT_EQ(op.p->payload + 9, op.p->current);
  EXPECT_EQ(1, count_of(log, "9 / 9")) << log;
  EXPECT_EQ(1, count_of(log, "packet to " + cli)) << log;
  EXPECT_EQ(1, count_of(log, "packet done")) << log;

  uint8_t got[64];
  ASSERT_EQ(9, recv(c, got, sizeof got, MSG_DONTWAIT));
  EXPECT_EQ(0, memcmp("\x0a\x00\x00\x01\x01\x02\x03\x04\x00", got, 9));
  close(s);
  close(c);
}

TEST(PacketWrite, FailedSendChangesNothing) {
  temp_dir dir;
  const std::string srv = dir.path + "/srv", cli = dir.path + "/cli";
  const int s = bound_socket(srv);
  const int c = bound_socket(cli);
  owned_packet op;
  ASSERT_EQ(8, send_to(c, srv, "12345678", 8));
  ASSERT_EQ(8, read_into(s, op.p));
  packet_reset(op.p);
  close(c);
  unlink(cli.c_str());
  errno = 0;
  EXPECT_EQ(-1, packet_write(s, op.p));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(op.p->payload, op.p->current);
  EXPECT_FALSE(op.p->flags & PACKET_DONE);
  close(s);
}
