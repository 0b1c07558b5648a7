// The log thread's capture on all interfaces: forwarded DNS queries as they
// arrive and their responses as they leave, each question queued as a
// log_data_dns record -- the first DBLOG_QUESTIONS_PER_PACKET of a message,
// repeats left out; the others are counted.
//
// The filter keeps only packets the host forwards (none from or to one of
// its own addresses), so each exchange is seen once in each direction on the
// client's side. Frames are read in place through the bounds-checked reader
// of cache/wire.h; the IPv4 header length, the UDP header and the DNS header
// are checked against the captured bytes before anything behind them is
// read.
#define LOG_MODULE "dblog"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "cache/wire.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/owned.h"
#include "querylog/dblog.h"
#include "querylog/dblog_internal.h"

uint8_t ethhdr_size = 14;

namespace dblog {
// The capture record; null until init_sniffer allocates it. Log thread only.
struct devsniff* devsniff = nullptr;
}  // namespace dblog

namespace {

constexpr int LINKTYPE_LINUX_SLL = 113;
// Room for a burst of forwarded DNS in the kernel's ring while the log
// thread is busy: in block mode frames take their own size in a 16 KB
// block, so 4 MiB (256 blocks) hold about 25,000 DNS frames of 100 bytes.
constexpr int RING_BYTES = 4 << 20;

const char filter_head[] =
    "udp and ((ether[0:2]=0x0000 and dst port 53) or (ether[0:2]=0x0004 and src port 53)) and "
    "not host (";

// Its own: the main thread may open its captures at the same time.
char sniff_errbuf[PCAP_ERRBUF_SIZE];

// Questions not queued and not reported yet, when the last report was
// made, and the timer that reports the rest of a burst once its second is
// over. Log thread only.
uint64_t skipped_unreported = 0;
double skipped_reported_at = -1e9;
ev_timer skipped_timer;

void report_skipped(double now) {
  LOG(LV_WARNING, "%llu questions not logged: more than %u in one message, or repeated in it",
      static_cast<unsigned long long>(skipped_unreported), DBLOG_QUESTIONS_PER_PACKET);
  skipped_unreported = 0;
  skipped_reported_at = now;
}

void cb_skipped_timer(struct ev_loop* l, ev_timer* w, int revents) {
  (void)l;
  (void)w;
  (void)revents;
  if (skipped_unreported) report_skipped(dblog::monotonic_seconds());
}

// Counts n questions of one message that were not queued; reports the
// count at most once a second (a capture without thread_loop, as in the
// tests and the fuzz target, reports when the next count finds it due).
void note_skipped(unsigned n) {
  if (n == 0) return;
  dblog::questions_skipped.fetch_add(n, std::memory_order_relaxed);
  skipped_unreported += n;
  const double now = dblog::monotonic_seconds();
  const double since = now - skipped_reported_at;
  if (since >= 1.0) {
    report_skipped(now);
  } else if (thread_loop && !ev_is_active(&skipped_timer)) {
    ev_timer_init(&skipped_timer, cb_skipped_timer, 1.0 - since, 0.);
    ev_timer_start(thread_loop, &skipped_timer);
  }
}

// True when name repeats one of the first `count` names: its row would
// have the same key as theirs (the column compares without case), so its
// insert could only be refused as a duplicate.
bool repeated(const char (*names)[WIRE_NAME_BUFSIZE], unsigned count, const char* name) {
  for (unsigned i = 0; i < count; ++i)
    if (g_ascii_strcasecmp(names[i], name) == 0) return true;
  return false;
}

// The text form of an interface address for the filter, or "" for one that
// is skipped (a family without text form, an IPv6 link-local address).
void address_text(const sockaddr* sa, char* out, size_t size) {
  out[0] = '\0';
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    if (!inet_ntop(AF_INET, &in.sin_addr, out, static_cast<socklen_t>(size))) out[0] = '\0';
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof in6);
    uint32_t first;
    memcpy(&first, in6.sin6_addr.s6_addr, 4);
    if ((ntohl(first) & 0xFFC00000u) == 0xFE800000u) return;  // fe80::/10
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, out, static_cast<socklen_t>(size))) out[0] = '\0';
  }
}

}  // namespace

char* dblog::sniffer_filter() {
  GString* f = g_string_new(filter_head);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    const ifaddrs_ptr held(list);
    bool first = true;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
      char text[INET6_ADDRSTRLEN];
      address_text(a->ifa_addr, text, sizeof text);
      if (!text[0]) continue;
      if (first)
        g_string_append(f, text);
      else
        g_string_append_printf(f, " || %s", text);
      first = false;
    }
  }
  g_string_append_c(f, ')');
  return g_string_free(f, FALSE);
}

void init_sniffer() {
  bool no_device = false;
  pcap_ptr handle = capture_open("any", RING_BYTES, sniff_errbuf, &no_device);
  if (!handle) {
    if (!no_device) LOG(LV_ERR_NOERRNO, "pcap_open_live() error:%s", sniff_errbuf);
    return;
  }
  if (pcap_datalink(handle.get()) == LINKTYPE_LINUX_SLL) ethhdr_size = 16;

  dblog::devsniff = devsniff_alloc();
  if (!dblog::devsniff) {
    LOG(LV_CRIT, "devsniff_alloc() fail");
    return;  // the capture closes with handle
  }
  dblog::devsniff->name = nullptr;
  dblog::devsniff->handle = handle.release();

  const gchar_ptr rule(dblog::sniffer_filter());
  LOG(LV_DEBUG, "filter rule: %s", rule.get());
  // A failed step is logged there; the record stays for sniffer_free.
  (void)capture_start(dblog::devsniff, rule.get(), 1, thread_loop, dblog::cb_read_packet,
                      sniff_errbuf);
}

void sniffer_free() {
  if (ev_is_active(&skipped_timer)) ev_timer_stop(thread_loop, &skipped_timer);
  if (skipped_unreported) report_skipped(dblog::monotonic_seconds());
  if (!dblog::devsniff) return;
  ev_io* io = &dblog::devsniff->io;
  if (io->fd > 0 && ev_is_active(io)) ev_io_stop(thread_loop, io);
  devsniff_free(dblog::devsniff);
  dblog::devsniff = nullptr;
}

void dblog::cb_read_packet(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  const int n = pcap_dispatch(devsniff->handle, 0, dblog::parse_packet, nullptr);
  if (n == -1) {
    LOG(LV_ERR_NOERRNO, "pcap_dispatch() error:%s", pcap_geterr(devsniff->handle));
  } else {
    LOG(LV_DEBUG, "pcap_dispatch() return %d", n);
    devsniff->frames += static_cast<uint64_t>(n);
  }
  capture_check_drops(devsniff, l ? ev_now(l) : monotonic_seconds());
}

void dblog::parse_packet(u_char* user, const struct pcap_pkthdr* h, const u_char* bytes) {
  (void)user;
  wire w = wire_init(bytes, h->caplen);
  wire_skip(&w, ethhdr_size);
  const size_t ip_at = wire_pos(&w);
  // --ipv6: an IPv6 header with UDP right behind it (no extension headers).
  if (configs.ipv6 && wire_remaining(&w) >= 40 && (wire_here(&w)[0] >> 4) == 6) {
    if (wire_here(&w)[6] != IPPROTO_UDP) return;
    const size_t udp_at = ip_at + 40;
    if (h->caplen < udp_at || h->caplen - udp_at < 8 + DNS_HEADER_SIZE) return;
    dblog::parse_dns_packet(h, bytes, 6, bytes + ip_at, bytes + udp_at);
    return;
  }
  ipv4_info ip;
  if (!read_ipv4(&w, &ip) || ip.protocol != IPPROTO_UDP) return;
  const size_t udp_at = wire_pos(&w);
  if (h->caplen - udp_at < 8 + DNS_HEADER_SIZE) return;
  dblog::parse_dns_packet(h, bytes, 4, bytes + ip_at, bytes + udp_at);
}

void dblog::parse_dns_packet(const struct pcap_pkthdr* h, const u_char* bytes, uint8_t family,
                             const uint8_t* ip, const uint8_t* udp) {
  LOG(LV_DEBUG, "%s", family == 4 ? "IPv4 packet" : "IPv6 packet");
  // The caller found these inside the capture; checked again, since what
  // follows reads the addresses and the headers through raw pointers.
  const uint8_t* const end = bytes + h->caplen;
  if (ip < bytes || ip > end || static_cast<size_t>(end - ip) < 20) return;
  if (udp < bytes || udp > end || static_cast<size_t>(end - udp) < 8 + DNS_HEADER_SIZE) return;
  const uint8_t* const dns = udp + 8;

  if ((dns[2] & 0x78) != 0) return;  // opcode: only standard queries

  wire m = wire_init(dns, static_cast<size_t>(end - dns));
  wire_seek(&m, 4);
  const unsigned qdcount = wire_u16(&m);
  wire_seek(&m, DNS_HEADER_SIZE);
  // The questions queued so far: a message that repeats one, or carries
  // more than DBLOG_QUESTIONS_PER_PACKET, has the rest counted instead,
  // read no further than the rules for stopping below allow.
  char names[DBLOG_QUESTIONS_PER_PACKET][WIRE_NAME_BUFSIZE];
  unsigned queued = 0;
  unsigned skipped = 0;
  for (unsigned i = 0; i < qdcount; ++i) {
    const bool read = i < DBLOG_QUESTIONS_PER_PACKET;
    char* const name = names[read ? queued : 0];
    const int n = read ? wire_name(&m, name, WIRE_NAME_BUFSIZE) : wire_skip_name(&m, WIRE_NO_NAME);
    if (read) LOG(LV_DEBUG, "dn_expand() = %d", n);
    if (n < 0) {
      errno = EMSGSIZE;
      LOG(LV_ERR, "dn_expand error");
      break;
    }
    if (read) LOG(LV_DEBUG, "qdname = %s", name);
    const uint16_t qtype = wire_u16(&m);
    if (wire_failed(&m)) break;  // the question ends inside its type
    if (qtype != ns_t_a && qtype != ns_t_aaaa) {
      LOG(LV_DEBUG, "qtype is not A or AAAA");
      break;
    }
    wire_skip(&m, 2);  // QCLASS, not examined
    if (!read || repeated(names, queued, name)) {
      ++skipped;
      continue;
    }
    header_print(dns);
    db_queue_push(family, ip, udp, dns, name);
    ++queued;
  }
  note_skipped(skipped);
}
