// DNS answer frames made in memory, as a gateway forwards them to a client:
// Ethernet, IPv4 (checksum set), UDP from port 53 (no checksum), and a
// response with one question of type A and one A record whose owner name
// points back at the question. Used by the benchmarks that need many
// distinct answers without a capture file.
//
// Also the sending side: a packet socket that sends frames out of an
// interface, and a send of many frames at top speed.
//
// Header-only: each benchmark is one translation unit.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

// Wire form of a dotted name, uncompressed.
inline void put_name(std::vector<uint8_t>* out, const std::string& dotted) {
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out->push_back(static_cast<uint8_t>(dot - start));
    out->insert(out->end(), dotted.begin() + static_cast<long>(start),
                dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out->push_back(0);
}

inline void put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// One frame from `server` to `client` (both network byte order) answering
// `name` with `addr` (network byte order) for `ttl` seconds.
inline std::vector<uint8_t> dns_answer_frame(uint32_t server, uint32_t client,
                                             const std::string& name, uint32_t addr,
                                             uint16_t id, uint32_t ttl = 300) {
  std::vector<uint8_t> dns;
  put16(&dns, id);
  put16(&dns, 0x8180);  // response, recursion desired and available, RCODE 0
  put16(&dns, 1);       // QDCOUNT
  put16(&dns, 1);       // ANCOUNT
  put16(&dns, 0);
  put16(&dns, 0);
  put_name(&dns, name);
  put16(&dns, 1);  // A
  put16(&dns, 1);  // IN
  put16(&dns, 0xc00c);
  put16(&dns, 1);
  put16(&dns, 1);
  put16(&dns, static_cast<uint16_t>(ttl >> 16));
  put16(&dns, static_cast<uint16_t>(ttl));
  put16(&dns, 4);
  const auto* a = reinterpret_cast<const uint8_t*>(&addr);
  dns.insert(dns.end(), a, a + 4);

  std::vector<uint8_t> f;
  const uint8_t dst_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
  const uint8_t src_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  f.insert(f.end(), dst_mac, dst_mac + 6);
  f.insert(f.end(), src_mac, src_mac + 6);
  put16(&f, 0x0800);

  const size_t ip_at = f.size();
  const uint16_t total = static_cast<uint16_t>(20 + 8 + dns.size());
  f.push_back(0x45);
  f.push_back(0);
  put16(&f, total);
  put16(&f, id);      // identification
  put16(&f, 0x4000);  // don't fragment
  f.push_back(64);    // TTL
  f.push_back(17);    // UDP
  put16(&f, 0);       // checksum, below
  const auto* s = reinterpret_cast<const uint8_t*>(&server);
  const auto* c = reinterpret_cast<const uint8_t*>(&client);
  f.insert(f.end(), s, s + 4);
  f.insert(f.end(), c, c + 4);
  uint32_t sum = 0;
  for (size_t i = ip_at; i < ip_at + 20; i += 2) sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t check = static_cast<uint16_t>(~sum);
  f[ip_at + 10] = static_cast<uint8_t>(check >> 8);
  f[ip_at + 11] = static_cast<uint8_t>(check);

  put16(&f, 53);
  put16(&f, static_cast<uint16_t>(40000 + id % 20000));
  put16(&f, static_cast<uint16_t>(8 + dns.size()));
  put16(&f, 0);
  f.insert(f.end(), dns.begin(), dns.end());
  return f;
}

inline uint32_t ipv4(const char* dotted) {
  uint32_t a = 0;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// A packet socket that only sends (protocol 0), and the address of
// `ifindex` to send to; -1 (with the reason on stderr) when there is none.
inline int frame_socket(int ifindex, sockaddr_ll* to) {
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (s < 0) perror("AF_PACKET socket");
  *to = {};
  to->sll_family = AF_PACKET;
  to->sll_ifindex = ifindex;
  to->sll_halen = ETH_ALEN;
  return s;
}

// Sends every frame out of the interface as fast as the kernel takes them,
// 64 per sendmmsg; returns the number sent (-1: no socket) and the seconds
// it took. Bounded: a send that keeps failing ends it.
inline long send_at_top_speed(int ifindex, const std::vector<std::vector<uint8_t>>& frames,
                              double* seconds) {
  constexpr size_t BATCH = 64;
  *seconds = 0;
  sockaddr_ll to;
  const int s = frame_socket(ifindex, &to);
  if (s < 0) return -1;
  std::vector<iovec> iov(frames.size());
  std::vector<mmsghdr> msgs(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    iov[i] = {const_cast<uint8_t*>(frames[i].data()), frames[i].size()};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t sent = 0;
  int failures = 0;
  const double t0 = mono_now();
  while (sent < frames.size() && failures < 10000) {
    const unsigned n = static_cast<unsigned>(std::min(BATCH, frames.size() - sent));
    const int rc = sendmmsg(s, &msgs[sent], n, 0);
    if (rc < 0) {
      if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
        perror("sendmmsg");
        break;
      }
      ++failures;
      continue;
    }
    sent += static_cast<size_t>(rc);
  }
  *seconds = mono_now() - t0;
  close(s);
  return static_cast<long>(sent);
}

}  // namespace bench
