// The per-packet handler of the interface captures: DNS answers into the
// cache, ServerHello segments to TLS marking, and the DNS header dump.
#define LOG_MODULE "namelens"

#include "cache/dnsparse.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cache/addr6.h"
#include "cache/cache.h"
#include "cache/dnsdata.h"
#include "cache/ipfrag.h"
#include "cache/tcpdns.h"
#include "cache/wire.h"
#include "core/alloc.h"
#include "core/configs.h"
#include "core/log.h"
#include "core/context.h"
#include "core/ipbuf.h"
#include "core/stats.h"

namespace {

// The captures are opened on Ethernet interfaces. A frame whose link header
// is not plain Ethernet carrying IPv4 is dropped by its type field: a VLAN
// tag, for one, puts the IP header 4 bytes later, and the bytes where it
// would stand can still read as version 4.
constexpr size_t ETHER_TYPE_OFFSET = 12;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr size_t IPV4_MIN_HEADER_SIZE = 20;
constexpr size_t UDP_HEADER_SIZE = 8;
constexpr uint8_t PROTO_TCP = 6;
constexpr size_t TCP_MIN_HEADER_SIZE = 20;
constexpr uint16_t DNS_PORT = 53;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t A_RDLENGTH = 4;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr size_t IPV6_HEADER_SIZE = 40;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t AAAA_RDLENGTH = 16;


// One entry, ADDR or ADDR/PREFIX with a whole decimal prefix of 0 to 32
// for an IPv4 address, 0 to 128 for an IPv6 one.
bool parse_resolver(const char* text, resolver_net* out) {
  char addr[INET6_ADDRSTRLEN];
  const char* slash = strchr(text, '/');
  const size_t alen = slash ? static_cast<size_t>(slash - text) : strlen(text);
  if (alen == 0 || alen >= sizeof addr) return false;
  memcpy(addr, text, alen);
  addr[alen] = '\0';
  in_addr a;
  in6_addr a6;
  bool v6 = false;
  if (inet_pton(AF_INET, addr, &a) != 1) {
    if (inet_pton(AF_INET6, addr, &a6) != 1) return false;
    v6 = true;
  }
  const unsigned max = v6 ? 128 : 32;
  unsigned prefix = max;
  if (slash) {
    const char* p = slash + 1;
    if (!*p || strlen(p) > 3) return false;
    prefix = 0;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      prefix = prefix * 10 + static_cast<unsigned>(*p - '0');
    }
    if (prefix > max) return false;
  }
  *out = {};
  if (v6) {
    out->v6 = true;
    out->prefix6 = static_cast<uint8_t>(prefix);
    // The network itself: the bits behind the prefix are cleared.
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned keep = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
      const uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF00u >> keep);
      out->net6[i] = a6.s6_addr[i] & mask;
    }
    return true;
  }
  out->mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  out->net = ntohl(a.s_addr) & out->mask;
  return true;
}

// Enters the client, unless it is there already. Out of memory the entry is
// left out (false): the address mapping is made all the same.
bool add_query(domain* d, addr4 client, uint64_t client_hash, const char* qname) {
  const int added = query_add(d, client, client_hash);
  if (added < 0) return false;
  if (added > 0) LOG(LV_INFO, "insert query %s -> %s", ipbuf_format(&client), qname);
  return true;
}

// The addresses one answer carries, in answer order, each once: the rules
// act on these and on nothing else the cache holds for the name, so an
// answer costs work in proportion to itself. The spill vector grows with
// the answer alone, and a captured frame of CAPTURE_SNAPLEN bytes holds at
// most a few hundred A records: bounded growth, which the out-of-memory
// rule allows a container on the traffic path. Each address is kept with
// its keyed hash, computed once for the packet's every table.
class answer_addresses {
 public:
  // Provided, so that a value-initialised context does not clear the
  // inline array on every packet.
  answer_addresses() {}
  struct item {
    addr4 addr;
    uint64_t hash;
  };
  void add(addr4 a, uint64_t h) {
    if (count_ < INLINE) {
      inline_[count_++] = {a, h};
      return;
    }
    if (count_ == INLINE) spill_.assign(inline_, inline_ + INLINE);
    spill_.push_back({a, h});
    ++count_;
  }
  // Drops repeats (an address listed twice), keeping the first of each.
  void unique() {
    item* v = data();
    if (count_ <= SMALL) {
      size_t kept = 0;
      for (size_t i = 0; i < count_; ++i) {
        bool seen = false;
        for (size_t j = 0; j < kept && !seen; ++j) seen = v[j].addr == v[i].addr;
        if (!seen) v[kept++] = v[i];
      }
      shrink(kept);
      return;
    }
    // A packet holds at most a few thousand records: sort positions by
    // address, mark every later twin, and keep the rest in answer order.
    std::vector<size_t> order(count_);
    for (size_t i = 0; i < count_; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [v](size_t x, size_t y) {
      return v[x].addr != v[y].addr ? v[x].addr < v[y].addr : x < y;
    });
    std::vector<bool> twin(count_, false);
    for (size_t i = 1; i < count_; ++i)
      if (v[order[i]].addr == v[order[i - 1]].addr) twin[order[i]] = true;
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i)
      if (!twin[i]) v[kept++] = v[i];
    shrink(kept);
  }
  item* data() { return count_ > INLINE ? spill_.data() : inline_; }
  size_t size() const { return count_; }

 private:
  static constexpr size_t INLINE = 64;
  static constexpr size_t SMALL = 16;
  void shrink(size_t n) {
    if (count_ > INLINE) {
      spill_.resize(n);
      if (n <= INLINE) std::copy(spill_.begin(), spill_.end(), inline_);
    }
    count_ = n;
  }
  item inline_[INLINE];
  std::vector<item> spill_;
  size_t count_ = 0;
};

// The IPv6 records one answer carries (--ipv6), in answer order, each
// once; bounded like answer_addresses by the frame.
class answer_records6 {
 public:
  answer_records6() {}
  void add(const ans6* a) { v_.push_back(a); }
  // Drops repeats, keeping the first of each.
  void unique() {
    if (v_.size() < 2) return;
    std::vector<size_t> order(v_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](size_t x, size_t y) {
      return v_[x] != v_[y] ? std::less<const ans6*>()(v_[x], v_[y]) : x < y;
    });
    std::vector<bool> twin(v_.size(), false);
    for (size_t i = 1; i < order.size(); ++i)
      if (v_[order[i]] == v_[order[i - 1]]) twin[order[i]] = true;
    size_t kept = 0;
    for (size_t i = 0; i < v_.size(); ++i)
      if (!twin[i]) v_[kept++] = v_[i];
    v_.resize(kept);
  }
  const ans6* const* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<const ans6*> v_;
};

// Working state of the answer section of one packet.
struct answer_ctx {
  const char* qname;  // the question name every A record is filed under
  addr4 client;       // network order
  uint64_t client_hash;  // its keyed hash, once per packet
  domain* first_new;  // domain of the first new address, reused for later ones
  // Domain named qname whose entry for the client is as answer_again leaves
  // it: a later address of the same domain in this packet has nothing left
  // to do. Nothing else in the packet changes that entry: a new address only
  // adds a missing client, a moving address leaves a domain of another name.
  domain* settled;
  answer_addresses carried;  // the addresses of this answer
  // --ipv6: the client's IPv6 address when the answer went to it over
  // IPv6 (client is then unused), and the AAAA records' addresses.
  const uint8_t* client6;
  answer_records6* carried6;
};

// The answer's client entry under d, of the client's family.
bool add_client(answer_ctx* c, domain* d) {
  if (c->client6) return domain6_add_client(d, c->client6, c->qname);
  return add_query(d, c->client, c->client_hash, c->qname);
}

// The client's entry leaves d, of the client's family.
void remove_client(answer_ctx* c, domain* d) {
  if (c->client6)
    domain6_remove_client(d, c->client6);
  else
    query_remove(d, c->client, c->client_hash);
}

// An address not yet cached: file it under the question name. False when
// memory ran out (the address is left out).
bool answer_new(answer_ctx* c, addr4 addr, uint64_t h, uint32_t ttl) {
  // domain_create hands back the domain already cached under the name
  // untouched, so it is the lookup as well.
  domain* d = c->first_new ? c->first_new : domain_create(c->qname, ttl);
  if (!d) return false;
  add_client(c, d);
  if (!ans_add(d, addr, h)) return false;
  LOG(LV_DEBUG, "domain->ans_table size = %u", d->ans_table.count);
  char addrbuf[16];
  if (c->client6) {
    char client[IP6_TEXT_SIZE];
    LOG(LV_INFO, "[%s]insert mapping %s -> %s", ip6_format(c->client6, client),
        ip_format(&addr, addrbuf), c->qname);
  } else {
    LOG(LV_INFO, "[%s]insert mapping %s -> %s", ipbuf_format(&c->client),
        ip_format(&addr, addrbuf), c->qname);
  }
  c->first_new = d;
  return true;
}

// A cached address answered for another name moves to that name; the old
// domain keeps its deadlines and its other addresses. False when the new
// domain cannot be made, which ends the packet's reading.
bool answer_moved(answer_ctx* c, domain* old_domain, addr4 addr, uint64_t h, uint32_t ttl) {
  char addrbuf[16];
  LOG(LV_INFO, "[%s]: [%s] is changed from %s -> %s", ipbuf_format(&c->client),
      ip_format(&addr, addrbuf), old_domain->name, c->qname);
  domain* new_domain = domain_create(c->qname, ttl);  // or the one cached under the name
  if (!new_domain) return false;
  if (!ans_move(addr, h, new_domain)) return false;
  LOG(LV_DEBUG, "old_domain->ans_table size = %u", old_domain->ans_table.count);
  remove_client(c, old_domain);
  LOG(LV_DEBUG, "old_domain->query_table size = %u", old_domain->query_table.count);
  LOG(LV_DEBUG, "new_domain->ans_table size = %u", new_domain->ans_table.count);
  add_client(c, new_domain);
  return true;
}

// A cached address answered for the same name again: only a missing client
// entry is added; no deadline is touched.
void answer_again(answer_ctx* c, domain* d) {
  // A TLS server's domain keeps the clients it already has.
  if (!(d->flags & DOMAIN_SSL) && !add_client(c, d)) return;
  c->settled = d;
}

// One AAAA record's address under the question name (--ipv6), as
// answer_record does for an A record. False ends the reading.
bool answer_record6(answer_ctx* c, const uint8_t* addr, uint32_t ttl) {
  ans6* a = ans6_find(addr);
  char text[IP6_TEXT_SIZE];
  if (!a) {
    domain* d = c->first_new ? c->first_new : domain_create(c->qname, ttl);
    if (!d) return true;
    a = ans6_add(d, addr);
    if (!a) return true;
    add_client(c, d);
    if (log_wanted(LV_INFO)) {
      char client[IP6_TEXT_SIZE];
      if (c->client6)
        ip6_format(c->client6, client);
      else
        ip_format(&c->client, client);
      LOG(LV_INFO, "[%s]insert mapping %s -> %s", client, ip6_format(addr, text), c->qname);
    }
    c->first_new = d;
    c->carried6->add(a);
    return true;
  }
  if (a->domain != c->settled) {
    if (strcmp(a->domain->name, c->qname) != 0) {
      LOG(LV_INFO, "[%s] is changed from %s -> %s", ip6_format(addr, text), a->domain->name,
          c->qname);
      domain* to = domain_create(c->qname, ttl);
      if (!to) return false;
      remove_client(c, a->domain);
      ans6_move(a, to);
      add_client(c, to);
    } else {
      domain* d = a->domain;
      if (!(d->flags & DOMAIN_SSL) && !add_client(c, d)) {
        c->carried6->add(a);
        return true;
      }
      c->settled = d;
    }
  }
  c->carried6->add(a);
  return true;
}

// One A record's address (of keyed hash h) under the question name. False
// ends the reading.
bool answer_record(answer_ctx* c, addr4 addr, uint64_t h, uint32_t ttl) {
  domain* d = ans_find_hashed(addr, h);
  if (!d) {
    if (answer_new(c, addr, h, ttl)) c->carried.add(addr, h);
    return true;
  }
  // The settled domain is named qname: no name to compare, nothing to do.
  if (d != c->settled) {
    // The flags and the clients come next: their line is asked for while
    // the name's is compared.
    __builtin_prefetch(&d->heap_at);
    // The name lies right behind the record: read from there, its line and
    // the record's come in together instead of one after the other.
    if (strcmp(domain_name_bytes(d), c->qname) != 0) {
      if (!answer_moved(c, d, addr, h, ttl)) return false;
    } else {
      answer_again(c, d);
    }
  }
  c->carried.add(addr, h);
  return true;
}

void parse_dns_message(wire msg, const ipv4_info* ip, const uint8_t* client6 = nullptr);

// The DNS message of a UDP frame; the reader stands behind the IP header.
void parse_dns(wire* frame, const ipv4_info* ip) {
  // An answer from a server the client chose itself could map any address
  // to any name for every client, and so move addresses into the sets:
  // with the setting, only the named resolvers' answers count at all.
  if (!trusted_resolver(ip->src)) {
    LOG(LV_DEBUG, "answer from %s, not a trusted resolver: ignored", ipbuf_format(&ip->src));
    return;
  }
  wire_skip(frame, UDP_HEADER_SIZE);
  // From here on the message starts at the DNS header: compression pointers
  // count from it, and nothing behind the capture belongs to it.
  parse_dns_message(wire_tail(frame), ip);
}

// One DNS message from ip->src to ip->dst, whichever transport carried it;
// with client6 (--ipv6) the message went to that IPv6 client instead, and
// ip's addresses are not read.
void parse_dns_message(wire msg, const ipv4_info* ip, const uint8_t* client6) {
  if (wire_remaining(&msg) < DNS_HEADER_SIZE) return;
  const uint8_t* header = wire_here(&msg);

  wire_skip(&msg, 2);  // ID
  const uint8_t flags1 = wire_u8(&msg);
  const uint8_t flags2 = wire_u8(&msg);
  if (((flags1 >> 3) & 0x0f) != 0 || (flags2 & 0x0f) != 0) return;
  // The counts say how many entries to try, not how many there are: each
  // entry is read through the bounds-checked reader, and nothing is sized
  // from them.
  const unsigned qdcount = wire_u16(&msg);
  const unsigned ancount = wire_u16(&msg);
  wire_skip(&msg, 4);  // NSCOUNT, ARCOUNT: those sections are never read

  char qname[WIRE_NAME_BUFSIZE];
  char aname[WIRE_NAME_BUFSIZE];
  bool have_qname = false;
  bool reading = true;

  size_t qname_at = 0;
  uint16_t want = TYPE_A;  // the records filed: A, or with --ipv6 AAAA for AAAA questions
  for (unsigned i = 0; i < qdcount && reading; ++i) {
    qname_at = wire_pos(&msg);
    const int n = wire_name(&msg, qname, sizeof qname);
    LOG(LV_DEBUG, "dn_expand() = %d", n);
    if (n < 0) {
      LOG(LV_ERR, "dn_expand error");
      reading = false;
      break;
    }
    LOG(LV_DEBUG, "namebuf = %s", qname);
    have_qname = true;
    const uint16_t qtype = wire_u16(&msg);
    if (wire_failed(&msg)) {
      reading = false;
      break;
    }
    if (qtype != TYPE_A && !(qtype == TYPE_AAAA && configs.ipv6)) {
      LOG(LV_DEBUG, "qtype is not A");
      return;
    }
    want = qtype;
    header_print(header);
    wire_skip(&msg, 2);  // QCLASS
    if (wire_failed(&msg)) reading = false;
  }
  if (!have_qname) return;

  // The owner names of answer records are shown at DEBUG and used for
  // nothing else: without that line they are only validated, and an owner
  // that points at a plain question name is not walked again. The
  // thresholds cannot change while a packet is parsed, so the per-record
  // DEBUG lines are decided once.
  const bool debug = log_wanted(LV_DEBUG);
  const size_t plain_at = wire_plain_name(&msg, qname_at) ? qname_at : WIRE_NO_NAME;
  answer_records6 carried6;
  // Filled field by field: an aggregate initialisation would clear the
  // addresses' inline array, a kilobyte, on every packet.
  answer_ctx ctx;
  ctx.qname = qname;
  ctx.client = client6 ? 0 : ip->dst;
  ctx.client_hash = addr4_hash(ctx.client);
  ctx.first_new = nullptr;
  ctx.settled = nullptr;
  ctx.client6 = client6;
  ctx.carried6 = &carried6;
  // The A records' addresses are hashed and their index slots asked for
  // before the first of them is looked up, so that the slots' misses
  // overlap; the reading below takes each hash from here when its record
  // is the one hashed.
  constexpr unsigned AHEAD = 8;
  addr4 ahead_addr[AHEAD];
  uint64_t ahead_hash[AHEAD];
  unsigned ahead = 0;
  if (want == TYPE_A && ancount > 1 && reading) {
    wire scan = msg;
    for (unsigned i = 0; i < ancount && ahead < AHEAD; ++i) {
      if (wire_skip_name(&scan, plain_at) < 0) break;
      const uint16_t type = wire_u16(&scan);
      wire_skip(&scan, 6);  // CLASS, TTL
      const uint16_t rdlength = wire_u16(&scan);
      if (!wire_need(&scan, rdlength)) break;
      if (type == TYPE_A && rdlength == A_RDLENGTH) {
        memcpy(&ahead_addr[ahead], wire_here(&scan), sizeof(addr4));
        ahead_hash[ahead] = addr4_hash(ahead_addr[ahead]);
        ans_prefetch(ahead_hash[ahead]);
        ++ahead;
      }
      wire_skip(&scan, rdlength);
    }
  }
  unsigned a_records = 0;
  for (unsigned i = 0; i < ancount && reading; ++i) {
    const int n = debug ? wire_name(&msg, aname, sizeof aname) : wire_skip_name(&msg, plain_at);
    if (debug) LOG(LV_DEBUG, "dn_expand() = %d", n);
    if (n < 0) {
      LOG(LV_ERR, "dn_expand error");
      break;
    }
    // aname holds text only when it was wanted as this packet began.
    if (debug) LOG(LV_DEBUG, "namebuf = %s", aname);
    const uint16_t type = wire_u16(&msg);
    wire_skip(&msg, 2);  // CLASS
    const uint32_t ttl = wire_u32(&msg);
    const uint16_t rdlength = wire_u16(&msg);
    // A record cut short by the end of the capture ends the packet here.
    if (!wire_need(&msg, rdlength)) break;
    // An A record is 4 bytes of data or it is not an address.
    if (type == TYPE_A && rdlength == A_RDLENGTH && want == TYPE_A) {
      if (debug) LOG(LV_DEBUG, "TTL = %u", ttl);
      uint32_t addr;
      memcpy(&addr, wire_here(&msg), sizeof addr);
      const unsigned k = a_records++;
      const uint64_t h = k < ahead && ahead_addr[k] == addr ? ahead_hash[k] : addr4_hash(addr);
      if (!answer_record(&ctx, addr, h, ttl)) break;
    } else if (type == TYPE_AAAA && rdlength == AAAA_RDLENGTH && want == TYPE_AAAA) {
      if (debug) LOG(LV_DEBUG, "TTL = %u", ttl);
      if (!answer_record6(&ctx, wire_here(&msg), ttl)) break;
    }
    wire_skip(&msg, rdlength);
  }
  if (ctx.carried.size() || carried6.size()) stats_add(&stats.answers);

  // The asked name's rules, over the addresses this answer carried (also
  // after a cut-short answer section; an answer without A records has none
  // to act on), as long as the name is cached. A domain met above is the one
  // cached under the name, which spares the lookup.
  domain* d = ctx.first_new ? ctx.first_new : ctx.settled;
  if (!d) d = domain_find(qname);
  if (!d) return;
  const bool v6 = client6 || want == TYPE_AAAA;
  if (v6 ? !cache.answer_cached6 : !cache.answer_cached) return;
  ctx.carried.unique();
  // The rules read each address as an `ans` of the asked name's domain,
  // where every address of this answer now is.
  const size_t n = ctx.carried.size();
  const answer_addresses::item* items = ctx.carried.data();
  constexpr size_t LOCAL = 64;
  ans local_views[LOCAL];
  const ans* local_refs[LOCAL];
  std::vector<ans> spill_views;
  std::vector<const ans*> spill_refs;
  ans* views = local_views;
  const ans** refs = local_refs;
  if (n > LOCAL) {
    spill_views.resize(n);
    spill_refs.resize(n);
    views = spill_views.data();
    refs = spill_refs.data();
  }
  for (size_t i = 0; i < n; ++i) {
    views[i] = {items[i].addr, d};
    refs[i] = &views[i];
  }
  if (v6) {
    carried6.unique();
    const ip_addr client = client6 ? ip_addr_v6(client6) : ip_addr_v4(&ip->dst);
    cache.answer_cached6(d, &client, refs, n, carried6.data(), carried6.size());
    return;
  }
  cache.answer_cached(d, &ip->dst, refs, n);
}

// A DNS answer put back together from its fragments: the UDP header and the
// message, as if it had come in one frame.
void read_reassembled(const uint8_t* data, size_t len, const ipfrag_id* from) {
  ipv4_info ip{};
  ip.protocol = PROTO_UDP;
  ip.src = from->src;
  ip.dst = from->dst;
  wire whole = wire_init(data, len);
  parse_dns(&whole, &ip);
}

// One fragment of a UDP datagram; the reader stands behind the IP header.
// Only a fragment captured whole can be put in its place.
void parse_fragment(wire* frame, const ipv4_info* ip, const struct pcap_pkthdr* h) {
  if (ip->total_len < ip->header_len) return;
  const size_t len = ip->total_len - ip->header_len;
  if (wire_remaining(frame) < len) {
    LOG(LV_DEBUG, "fragment cut short by the capture: not kept");
    return;
  }
  const ipfrag_id from{ip->src, ip->dst, ip->id};
  const double now = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) * 1e-6;
  (void)ipfrag_take(&from, ip->frag, wire_here(frame), len, now, read_reassembled);
}

// A DNS message read whole from a TCP connection (cache/tcpdns).
void read_tcp_message(const uint8_t* data, size_t len, const tcpdns_flow* flow) {
  ipv4_info ip{};
  ip.protocol = PROTO_TCP;
  ip.src = flow->server;
  ip.dst = flow->client;
  parse_dns_message(wire_init(data, len), &ip);
}

// A TCP segment from port 53 (--tcp_answers); the reader stands behind the
// IP header. The segment's bytes go to the connection's reader, which hands
// every whole message on; only the bytes the capture holds count.
void parse_tcp_dns(wire* frame, const ipv4_info* ip, const struct pcap_pkthdr* h) {
  if (ip->frag & IPV4_FRAGMENT_BITS) return;  // a fragmented segment: not read
  if (!trusted_resolver(ip->src)) {
    LOG(LV_DEBUG, "answer from %s, not a trusted resolver: ignored", ipbuf_format(&ip->src));
    return;
  }
  const size_t seg_start = wire_pos(frame);
  tcpdns_flow flow{};
  flow.server = ip->src;
  flow.client = ip->dst;
  flow.server_port = wire_u16(frame);
  flow.client_port = wire_u16(frame);
  const uint32_t seq = wire_u32(frame);
  wire_skip(frame, 4);  // acknowledgement
  const size_t header = static_cast<size_t>(wire_u8(frame) >> 4) * 4;
  const uint8_t flags = wire_u8(frame);
  if (wire_failed(frame) || header < TCP_MIN_HEADER_SIZE) return;
  wire_seek(frame, seg_start + header);
  if (wire_failed(frame)) return;
  // The segment ends where the IP datagram does, or where the capture ends.
  const size_t ip_payload = ip->total_len > ip->header_len ? ip->total_len - ip->header_len : 0;
  if (ip_payload < header) return;
  const size_t len = std::min(ip_payload - header, wire_remaining(frame));
  const double now = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) * 1e-6;
  tcpdns_take(&flow, seq, flags, wire_here(frame), len, now, read_tcp_message);
}

// A ServerHello on its way to a client: the capture filter chose the
// segment, so nothing of TCP or TLS is read; the server's domain, when an
// answer named it, becomes a TLS server's.
void parse_tls(const ipv4_info* ip) {
  stats_add(&stats.serverhellos);
  const char* name = nullptr;
  domain* d = domain_query(&ip->dst, &ip->src, &name);
  if (!d) return;
  LOG(LV_DEBUG, "%s is SSL connection", name);
  domain_mark_ssl(d);
}

// The fields of an IPv6 header the parser uses.
struct ipv6_info {
  uint8_t next;         // the header behind the fixed one
  uint16_t payload_len;
  const uint8_t* src;   // 16 bytes inside the frame
  const uint8_t* dst;
};

// A frame of EtherType IPv6 (--ipv6); the reader stands at the IPv6
// header. Only UDP or TCP right behind the fixed header is read (what the
// filter lets through); extension headers and fragments are left alone.
void parse_packet6(wire* frame) {
  if (wire_remaining(frame) < IPV6_HEADER_SIZE) return;
  ipv6_info ip{};
  const uint8_t* h = wire_here(frame);
  if ((h[0] >> 4) != 6) return;
  ip.payload_len = static_cast<uint16_t>((h[4] << 8) | h[5]);
  ip.next = h[6];
  ip.src = h + 8;
  ip.dst = h + 24;
  wire_skip(frame, IPV6_HEADER_SIZE);
  if (ip.next == PROTO_UDP) {
    // The same trust as over IPv4: with a list, only its IPv6 networks.
    if (!trusted_resolver6(ip.src)) {
      char text[IP6_TEXT_SIZE];
      LOG(LV_DEBUG, "answer from %s, not a trusted resolver: ignored", ip6_format(ip.src, text));
      return;
    }
    wire payload = wire_tail(frame);
    if (wire_remaining(&payload) > ip.payload_len) payload.size = ip.payload_len;
    wire_skip(&payload, UDP_HEADER_SIZE);
    ipv4_info none{};
    parse_dns_message(wire_tail(&payload), &none, ip.dst);
  } else if (ip.next == PROTO_TCP) {
    wire peek = *frame;
    if (wire_u16(&peek) == DNS_PORT || wire_failed(&peek)) return;  // DNS over TCP: IPv4 only
    // A ServerHello to an IPv6 client, as parse_tls.
    const ip_addr client = ip_addr_from16(ip.dst);
    const ip_addr server = ip_addr_from16(ip.src);
    const char* name = nullptr;
    domain* d = domain_query_any(&client, &server, &name);
    if (!d) return;
    LOG(LV_DEBUG, "%s is SSL connection", name);
    domain_mark_ssl(d);
  }
}

const char* opcode_text(unsigned opcode) {
  switch (opcode) {
    case 0: return "       opcode:          0(Standard query)";
    case 1: return "       opcode:          1(Inverse query)";
    case 2: return "       opcode:          2(Server status request)";
    default: return nullptr;
  }
}

const char* rcode_text(unsigned rcode) {
  switch (rcode) {
    case 0: return "       rcode:      0(No error)";
    case 1: return "       rcode:      1(Format error)";
    case 2: return "       rcode:      2(Ferver failure)";
    case 3: return "       rcode:      3(Name Error)";
    case 4: return "       rcode:      4(Not Implemented)";
    case 5: return "       rcode:      5(Refused)";
    default: return nullptr;
  }
}

}  // namespace

bool trusted_resolvers_set(const char* list) {
  trusted_list parsed{};
  if (list) {
    const char* p = list;
    while (*p) {
      const char* end = strchr(p, ',');
      const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
      std::string entry(p, n);
      // Blanks around an entry are allowed: "192.0.2.1, 192.0.2.2".
      const size_t first = entry.find_first_not_of(" \t");
      const size_t last = entry.find_last_not_of(" \t");
      entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
      if (!entry.empty()) {
        if (parsed.count == TRUSTED_RESOLVERS_MAX) {
          LOG(LV_ERR_NOERRNO, "--trusted_resolvers: more than %u entries", TRUSTED_RESOLVERS_MAX);
          return false;
        }
        if (!parse_resolver(entry.c_str(), &parsed.nets[parsed.count])) {
          LOG(LV_ERR_NOERRNO,
              "--trusted_resolvers: [%s] is not an address or ADDR/PREFIX (0-32 for "
              "IPv4, 0-128 for IPv6)",
              entry.c_str());
          return false;
        }
        ++parsed.count;
      }
      if (!end) break;
      p = end + 1;
    }
  }
  cache.trusted = parsed;
  for (unsigned i = 0; i < cache.trusted.count; ++i) {
    const resolver_net& r = cache.trusted.nets[i];
    if (r.v6) {
      char text[IP6_TEXT_SIZE];
      LOG(LV_INFO, "trusted resolver %s/%u", ip6_format(r.net6, text), r.prefix6);
    } else {
      const uint32_t net = htonl(r.net);
      LOG(LV_INFO, "trusted resolver %s/%d", ipbuf_format(&net), __builtin_popcount(r.mask));
    }
  }
  return true;
}

bool trusted_resolver(uint32_t source) {
  if (cache.trusted.count == 0) return true;
  const uint32_t a = ntohl(source);
  for (unsigned i = 0; i < cache.trusted.count; ++i) {
    const resolver_net& r = cache.trusted.nets[i];
    if (!r.v6 && (a & r.mask) == r.net) return true;
  }
  return false;
}

bool trusted_resolver6(const uint8_t* source) {
  if (cache.trusted.count == 0) return true;
  for (unsigned i = 0; i < cache.trusted.count; ++i) {
    const resolver_net& r = cache.trusted.nets[i];
    if (!r.v6) continue;
    const unsigned whole = r.prefix6 / 8;
    const unsigned rest = r.prefix6 % 8;
    if (memcmp(source, r.net6, whole) != 0) continue;
    if (rest != 0) {
      const uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
      if ((source[whole] & mask) != r.net6[whole]) continue;
    }
    return true;
  }
  return false;
}

// Reads the IPv4 header at the reader's position and leaves the reader at
// its end. False for anything but an IPv4 header that lies wholly inside
// the capture: a header length below 5 words would overlap the next header,
// and one past the capture would send the next read outside it.
bool read_ipv4(wire* w, ipv4_info* ip) {
  const size_t start = wire_pos(w);
  const size_t avail = wire_remaining(w);
  const uint8_t vihl = wire_u8(w);
  if (wire_failed(w) || (vihl >> 4) != 4) return false;
  const size_t len = static_cast<size_t>(vihl & 0x0f) * 4;
  if (len < IPV4_MIN_HEADER_SIZE || len > avail) return false;
  wire_skip(w, 1);  // type of service
  ip->total_len = wire_u16(w);
  ip->id = wire_u16(w);
  ip->frag = wire_u16(w);
  ip->header_len = static_cast<uint16_t>(len);
  wire_skip(w, 1);  // time to live
  ip->protocol = wire_u8(w);
  wire_skip(w, 2);
  wire_copy(w, &ip->src, sizeof ip->src);
  wire_copy(w, &ip->dst, sizeof ip->dst);
  wire_seek(w, start + len);
  return !wire_failed(w);
}

void dnsparse_set_answer_hook(answer_cached_fn fn) { cache.answer_cached = fn; }

void dnsparse_set_answer6_hook(answer_cached6_fn fn) { cache.answer_cached6 = fn; }

void parse_packet(u_char* user, const struct pcap_pkthdr* h, const u_char* bytes) {
  (void)user;
  LOG(LV_DEBUG, "packet length = %u", h->len);
  wire frame = wire_init(bytes, h->caplen);
  wire_skip(&frame, ETHER_TYPE_OFFSET);
  const uint16_t ethertype = wire_u16(&frame);
  if (wire_failed(&frame)) return;
  if (ethertype != ETHERTYPE_IPV4) {
    if (ethertype == ETHERTYPE_IPV6 && configs.ipv6) parse_packet6(&frame);
    return;
  }
  ipv4_info ip;
  if (!read_ipv4(&frame, &ip)) return;
  if (ip.protocol == PROTO_UDP && (ip.frag & IPV4_FRAGMENT_BITS)) {
    parse_fragment(&frame, &ip, h);
  } else if (ip.protocol == PROTO_UDP) {
    parse_dns(&frame, &ip);
  } else if (ip.protocol == PROTO_TCP) {
    // The source port: answers over TCP come from port 53, a ServerHello
    // from any other.
    wire peek = frame;
    if (configs.tcp_answers && wire_u16(&peek) == DNS_PORT && !wire_failed(&peek))
      parse_tcp_dns(&frame, &ip, h);
    else
      parse_tls(&ip);
  }
}

void header_print(const uint8_t* header) {
  if (!log_wanted(LV_DEBUG)) return;
  const unsigned id = (static_cast<unsigned>(header[0]) << 8) | header[1];
  const uint8_t f1 = header[2];
  const uint8_t f2 = header[3];
  const bool qr = f1 & 0x80;
  const unsigned opcode = (f1 >> 3) & 0x0f;
  const unsigned rcode = f2 & 0x0f;
  auto count = [header](int at) { return (header[at] << 8) | header[at + 1]; };

  LOG(LV_DEBUG, "header addr:        %p", static_cast<const void*>(header));
  LOG(LV_DEBUG, "       ID:          %.4X", id);
  LOG(LV_DEBUG, "       type:        %s", qr ? "response" : "query");
  if (const char* t = opcode_text(opcode))
    LOG(LV_DEBUG, "%s", t);
  else
    LOG(LV_DEBUG, "       opcode:          %u", opcode);
  LOG(LV_DEBUG, "       flags:   Authoritative Answer = %d", (f1 >> 2) & 1);
  LOG(LV_DEBUG, "                Truncated =            %d", (f1 >> 1) & 1);
  LOG(LV_DEBUG, "                Recursion Desired =    %d", f1 & 1);
  LOG(LV_DEBUG, "                Recursion Available =  %d", (f2 >> 7) & 1);
  // A query carries no result code worth showing.
  if (qr) {
    if (const char* t = rcode_text(rcode))
      LOG(LV_DEBUG, "%s", t);
    else
      LOG(LV_DEBUG, "       rcode:      %d", static_cast<int>(rcode));
  }
  LOG(LV_DEBUG, "       count: Q/A/NS/Add = %d/%d/%d/%d", count(4), count(6), count(8),
      count(10));
}
