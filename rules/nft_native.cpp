// In-process nftables set adds. Messages are built by libnftnl into one
// buffer of the handle's and sent over a libmnl socket; the replies are read
// at once (the kernel answers a netlink request before the send returns),
// with a short bound for a reply that never comes, so the loop never waits
// on the kernel for long.
#define LOG_MODULE "nft_native"

#include "rules/nft_native.h"

#include <arpa/inet.h>
#include <ev.h>
#include <glib.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/container_of.h"
#include "core/log.h"
#include "core/stats.h"

namespace {

// nft's numbers for the key types, as the kernel keeps them with a set.
constexpr uint32_t TYPE_IPV4_ADDR = 7;
constexpr uint32_t TYPE_IPV6_ADDR = 8;
// Bits of one part of a concatenated key type: a larger number is a
// concatenation.
constexpr uint32_t TYPE_BITS = 6;

// The longest wait for the kernel's replies to one request, in
// milliseconds: they are queued before the send returns, so this bounds
// only a kernel that lost them.
constexpr int REPLY_WAIT_MS = 100;
// Rounds of one flush: a refusal costs a round to find the refused
// addresses and one to send the rest again.
constexpr int MAX_ROUNDS = 6;
// Past this message number the next batch starts again from 1, so that the
// numbers of one batch stay in order (a batch holds far fewer messages than
// the room left above it).
constexpr uint32_t SEQ_RESTART = 0xF0000000u;
// Room in the send buffer past the batch bound, for the batch's end.
constexpr size_t BUFFER_SLACK = 4096;
// Replies are read in pieces of this size.
constexpr size_t RECV_BYTES = 32 * 1024;
// Bytes one element may take in a message, at most: nest, key with a
// 16-byte value, flags, timeout and expiry are 60.
constexpr size_t ELEMENT_BYTES = 64;

struct family_word {
  const char* word;
  uint8_t family;
};
constexpr family_word FAMILIES[] = {
    {"ip", NFPROTO_IPV4},     {"ip6", NFPROTO_IPV6},       {"inet", NFPROTO_INET},
    {"arp", NFPROTO_ARP},     {"bridge", NFPROTO_BRIDGE},  {"netdev", NFPROTO_NETDEV},
};

struct address {
  uint8_t len;  // 4 or 16
  uint8_t bytes[16];
};

bool operator<(const address& a, const address& b) {
  if (a.len != b.len) return a.len < b.len;
  return memcmp(a.bytes, b.bytes, a.len) < 0;
}
bool operator==(const address& a, const address& b) {
  return a.len == b.len && memcmp(a.bytes, b.bytes, a.len) == 0;
}

// One native line's set: its form, what the kernel said of it, and the
// adds waiting for it.
struct set_entry {
  bool ill_formed = false;  // the line does not parse: never sent
  nft_form form;
  bool learnt = false;      // the fields below hold the kernel's word
  uint32_t key_type = 0;
  uint32_t key_len = 0;
  uint32_t flags = 0;
  uint64_t timeout_ms = 0;  // the set's default timeout; 0: none
  std::vector<address> pending;
  bool dirty = false;       // on the handle's dirty list
  bool refused = false;     // an add was refused in this flush: learnt afresh at the next
};

void set_entry_free(gpointer p) { delete static_cast<set_entry*>(p); }

std::string error_text(int err) {
  char buf[128];
  // The GNU strerror_r gives a pointer, not always into buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

struct nft_native {
  struct mnl_socket* nl;  // null until the first send, and after a failure
  uint32_t portid;
  uint32_t seq;
  char* buffer;           // NFT_NATIVE_BATCH_BYTES + BUFFER_SLACK: messages built here
  char* replies;          // RECV_BYTES
  GHashTable* sets;       // line text -> set_entry (owned)
  GHashTable* reported;   // "FAMILY TABLE SET\nreason" texts already logged
  GPtrArray* dirty;       // set_entry with adds waiting, oldest first
  struct ev_loop* loop;   // null: every add is sent at once
  ev_prepare flush_point;
  nft_native_counters counters;
};

namespace {

// ---- the socket ----------------------------------------------------------

void close_socket(nft_native* n) {
  if (n->nl) mnl_socket_close(n->nl);
  n->nl = nullptr;
}

// 0, or the error number of the step that failed.
int open_socket(nft_native* n) {
  if (n->nl) return 0;
  // Close-on-exec: the rules' commands must never inherit it.
  struct mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl) return errno ? errno : EIO;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int e = errno;
    mnl_socket_close(nl);
    return e ? e : EIO;
  }
  // A refusal echoes only the refused message's header, not its elements.
  int one = 1;
  (void)mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &one, sizeof one);
  n->nl = nl;
  n->portid = mnl_socket_get_portid(nl);
  return 0;
}

int send_buffer(nft_native* n, size_t len) {
  const ssize_t sent = mnl_socket_sendto(n->nl, n->buffer, len);
  if (sent == static_cast<ssize_t>(len)) return 0;
  const int e = sent < 0 ? errno : EMSGSIZE;
  close_socket(n);
  return e ? e : EIO;
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Reads the replies to the messages numbered first..last until `acks` of
// them have come as acknowledgements or errors, or until none is left to
// read while idle_enough() holds; on_message sees every reply of that
// range. 0, or the error number that ended the reading (ETIMEDOUT: the rest
// never came); the socket is closed then, as its replies may be out of step.
template <class F, class G>
int read_replies(nft_native* n, uint32_t first, uint32_t last, size_t acks, F on_message,
                 G idle_enough) {
  const int fd = mnl_socket_get_fd(n->nl);
  const double until = now_ms() + REPLY_WAIT_MS;
  while (acks > 0) {
    ssize_t got = recv(fd, n->replies, RECV_BYTES, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      if (idle_enough()) return 0;
      const int left = static_cast<int>(until - now_ms());
      pollfd p{fd, POLLIN, 0};
      if (left > 0 && poll(&p, 1, left) >= 0) continue;
      close_socket(n);
      return ETIMEDOUT;
    }
    if (got <= 0) {
      const int e = got < 0 ? errno : EIO;
      close_socket(n);
      return e;
    }
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(n->replies); mnl_nlmsg_ok(h, len);
         h = mnl_nlmsg_next(h, &len)) {
      if (h->nlmsg_pid != n->portid || h->nlmsg_seq < first || h->nlmsg_seq > last) continue;
      if (on_message(h) && acks > 0) --acks;
    }
  }
  return 0;
}

// The error number an NLMSG_ERROR reply carries (0: an acknowledgement).
int reply_error(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_HDRLEN + sizeof(int)) return EPROTO;
  int error;
  memcpy(&error, mnl_nlmsg_get_payload(h), sizeof error);
  return -error;
}

// Sends the one request built at the buffer's start and reads its replies.
// The request's error number, or 0; on_message sees the data replies.
template <class F>
int ask(nft_native* n, const nlmsghdr* request, F on_message) {
  if (const int e = open_socket(n)) return e;
  if (const int e = send_buffer(n, request->nlmsg_len)) return e;
  int result = 0;
  const uint32_t seq = request->nlmsg_seq;
  const int e = read_replies(
      n, seq, seq, 1,
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != NLMSG_ERROR) {
          on_message(h);
          return false;
        }
        result = reply_error(h);
        return true;
      },
      [] { return false; });
  return e ? e : result;
}

// ---- learning a set --------------------------------------------------------

bool table_exists(nft_native* n, const set_entry* s) {
  nlmsghdr* h = nftnl_nlmsg_build_hdr(n->buffer, NFT_MSG_GETTABLE, s->form.family, NLM_F_ACK,
                                      n->seq++);
  nftnl_table* t = nftnl_table_alloc();
  if (!t) return true;
  nftnl_table_set_str(t, NFTNL_TABLE_NAME, s->form.table.c_str());
  nftnl_table_nlmsg_build_payload(h, t);
  nftnl_table_free(t);
  return ask(n, h, [](const nlmsghdr*) {}) != ENOENT;
}

std::string type_name(uint32_t type) {
  switch (type) {
    case TYPE_IPV4_ADDR: return "ipv4_addr";
    case TYPE_IPV6_ADDR: return "ipv6_addr";
    case 9: return "ether_addr";
    case 12: return "inet_proto";
    case 13: return "inet_service";
    default: break;
  }
  if (type >> TYPE_BITS) return "a concatenation";
  return "type " + std::to_string(type);
}

// Asks the kernel for the set's key type, flags and default timeout. True
// when they are learnt; false with the reason in *why.
bool learn(nft_native* n, set_entry* s, std::string* why) {
  s->learnt = false;
  ++n->counters.learnt;
  nlmsghdr* h = nftnl_nlmsg_build_hdr(n->buffer, NFT_MSG_GETSET, s->form.family, NLM_F_ACK,
                                      n->seq++);
  std::unique_ptr<nftnl_set, void (*)(const nftnl_set*)> q(nftnl_set_alloc(), nftnl_set_free);
  if (!q) {
    *why = "out of memory";
    return false;
  }
  nftnl_set_set_str(q.get(), NFTNL_SET_TABLE, s->form.table.c_str());
  nftnl_set_set_str(q.get(), NFTNL_SET_NAME, s->form.set.c_str());
  nftnl_set_nlmsg_build_payload(h, q.get());
  bool seen = false;
  const int e = ask(n, h, [&](const nlmsghdr* reply) {
    std::unique_ptr<nftnl_set, void (*)(const nftnl_set*)> r(nftnl_set_alloc(), nftnl_set_free);
    if (!r || nftnl_set_nlmsg_parse(reply, r.get()) < 0) return;
    seen = true;
    s->key_type = nftnl_set_get_u32(r.get(), NFTNL_SET_KEY_TYPE);
    s->key_len = nftnl_set_get_u32(r.get(), NFTNL_SET_KEY_LEN);
    s->flags = nftnl_set_is_set(r.get(), NFTNL_SET_FLAGS) ? nftnl_set_get_u32(r.get(), NFTNL_SET_FLAGS)
                                                           : 0;
    s->timeout_ms = nftnl_set_is_set(r.get(), NFTNL_SET_TIMEOUT)
                        ? nftnl_set_get_u64(r.get(), NFTNL_SET_TIMEOUT)
                        : 0;
  });
  if (e == ENOENT) {
    *why = table_exists(n, s) ? "no such set" : "no such table";
    return false;
  }
  if (e == EPERM) {
    *why = "not permitted (CAP_NET_ADMIN is needed)";
    return false;
  }
  if (e) {
    *why = "the kernel did not describe the set: " + error_text(e);
    return false;
  }
  if (!seen) {
    *why = "the kernel did not describe the set";
    return false;
  }
  s->learnt = true;
  return true;
}

// Why the learnt set cannot take an address of len bytes, or "".
std::string unfit(const set_entry* s, uint8_t len) {
  if (s->flags & (NFT_SET_MAP | NFT_SET_OBJECT)) return "a map, whose elements need a value";
  if (s->flags & NFT_SET_CONSTANT) return "a constant set";
  const uint32_t want = len == 4 ? TYPE_IPV4_ADDR : TYPE_IPV6_ADDR;
  if (s->key_type == want && s->key_len == len) return "";
  return "of another type: " + type_name(s->key_type) + ", not " + type_name(want);
}

// ---- refusals --------------------------------------------------------------

void report(nft_native* n, set_entry* s, const std::string& reason, size_t count) {
  n->counters.refused += count;
  stats_set_adds(s->form.text.c_str(), 0, count);
  s->refused = true;
  const std::string key = s->form.text + "\n" + reason;
  if (g_hash_table_contains(n->reported, key.c_str())) return;
  g_hash_table_add(n->reported, g_strdup(key.c_str()));
  LOG(LV_ERR_NOERRNO, "nftables add to [%s] refused: %s (reported once for this set and reason)",
      s->form.text.c_str(), reason.c_str());
}

std::string add_refusal(int err) {
  switch (err) {
    case ENOENT: return "no such table or set";
    case ENFILE: return "the set is full";
    case EPERM: return "not permitted (CAP_NET_ADMIN is needed)";
    case ETIMEDOUT: return "no answer from the kernel";
    default: return "refused by the kernel: " + error_text(err);
  }
}

// ---- messages ----------------------------------------------------------------

// Adds to one set sent as one message: s->pending[first, first + count).
struct job {
  set_entry* s;
  size_t first;
  size_t count;
  uint32_t seq;
  int error;  // the message's own refusal, or 0
  enum { RETRY, COMMITTED, FAILED } state;
};

size_t job_bytes(const job& j) {
  const size_t per = (j.s->flags & NFT_SET_INTERVAL) ? 2 : 1;
  return 128 + j.s->form.table.size() + j.s->form.set.size() + j.count * per * ELEMENT_BYTES;
}

// The address after a (as a big-endian number of its length), or false
// when a is the last address of its family.
bool next_address(const address& a, address* out) {
  *out = a;
  for (int i = a.len - 1; i >= 0; --i)
    if (++out->bytes[i] != 0) return true;
  return false;
}

nftnl_set_elem* element(const address& a, uint32_t flags, uint64_t timeout_ms) {
  nftnl_set_elem* e = nftnl_set_elem_alloc();
  if (!e) return nullptr;
  nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, a.bytes, a.len);
  if (flags) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, flags);
  if (timeout_ms) {
    // The expiry too: an element already there is renewed to the whole
    // timeout (where the kernel updates elements), as an ipset add renews.
    nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, timeout_ms);
    nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_EXPIRATION, timeout_ms);
  }
  return e;
}

// Builds the job's message at `at`. False when memory ran short.
bool build_job(char* at, job* j) {
  const set_entry* s = j->s;
  nlmsghdr* h = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWSETELEM, s->form.family,
                                      NLM_F_CREATE | NLM_F_ACK, j->seq);
  std::unique_ptr<nftnl_set, void (*)(const nftnl_set*)> set(nftnl_set_alloc(), nftnl_set_free);
  if (!set) return false;
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, s->form.table.c_str());
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, s->form.set.c_str());
  const bool interval = s->flags & NFT_SET_INTERVAL;
  const uint64_t timeout = (s->flags & NFT_SET_TIMEOUT) ? s->timeout_ms : 0;
  for (size_t k = j->first; k < j->first + j->count; ++k) {
    const address& a = s->pending[k];
    nftnl_set_elem* start = element(a, 0, timeout);
    if (!start) return false;
    nftnl_set_elem_add(set.get(), start);
    // An interval set holds ranges: the address alone is [a, a+1). The end
    // carries no timeout (the kernel refuses one there).
    address end;
    if (interval && next_address(a, &end)) {
      nftnl_set_elem* close = element(end, NFT_SET_ELEM_INTERVAL_END, 0);
      if (!close) return false;
      nftnl_set_elem_add(set.get(), close);
    }
  }
  nftnl_set_elems_nlmsg_build_payload(h, set.get());
  return true;
}

// Sends jobs[from, to) as one batch, and sets each one's state: COMMITTED
// when the whole batch went in; else FAILED with its own refusal (or the
// batch's), or RETRY for a message the kernel took but undid with the
// batch. Gives the position after the last job it sent.
size_t send_batch(nft_native* n, std::vector<job*>& jobs, size_t from) {
  // A batch's numbers are one range, never across the wrap of the counter.
  if (n->seq > SEQ_RESTART) n->seq = 1;
  size_t off = 0;
  const uint32_t begin_seq = n->seq++;
  nlmsghdr* h = nftnl_batch_begin(n->buffer, begin_seq);
  off += NLMSG_ALIGN(h->nlmsg_len);
  size_t to = from;
  int batch_error = 0;
  for (; to < jobs.size(); ++to) {
    job* j = jobs[to];
    if (to > from && off + job_bytes(*j) > NFT_NATIVE_BATCH_BYTES) break;
    j->seq = n->seq++;
    j->error = 0;
    if (!build_job(n->buffer + off, j)) {
      batch_error = ENOMEM;
      ++to;
      break;
    }
    off += NLMSG_ALIGN(reinterpret_cast<const nlmsghdr*>(n->buffer + off)->nlmsg_len);
  }
  const uint32_t end_seq = n->seq++;
  h = nftnl_batch_end(n->buffer + off, end_seq);
  off += NLMSG_ALIGN(h->nlmsg_len);

  if (!batch_error) batch_error = open_socket(n);
  if (!batch_error) batch_error = send_buffer(n, off);
  if (!batch_error) {
    ++n->counters.batches;
    std::vector<bool> answered(to - from, false);
    // Every message asks for its acknowledgement. A batch that failed as a
    // whole may be answered on its first message alone, before the rest.
    const int e = read_replies(
        n, begin_seq, end_seq, to - from,
        [&](const nlmsghdr* r) {
          if (r->nlmsg_type != NLMSG_ERROR) return false;
          const int err = reply_error(r);
          if (r->nlmsg_seq == begin_seq || r->nlmsg_seq == end_seq) {
            if (err) batch_error = err;
            return false;
          }
          const size_t k = r->nlmsg_seq - begin_seq - 1;
          if (k >= answered.size() || answered[k]) return false;
          answered[k] = true;
          jobs[from + k]->error = err;
          return true;
        },
        [&] { return batch_error != 0; });
    for (size_t k = 0; k < answered.size(); ++k)
      if (!answered[k] && !jobs[from + k]->error)
        jobs[from + k]->error = batch_error ? batch_error : e ? e : ETIMEDOUT;
  }
  bool failed = batch_error != 0;
  for (size_t k = from; k < to; ++k) failed = failed || jobs[k]->error != 0;
  for (size_t k = from; k < to; ++k) {
    job* j = jobs[k];
    if (!failed) {
      j->state = job::COMMITTED;
    } else if (j->error || batch_error) {
      if (!j->error) j->error = batch_error;
      j->state = job::FAILED;
    } else {
      j->state = job::RETRY;
    }
  }
  return to;
}

// Takes every job of the set out of the list; the number of addresses
// they held.
size_t take_set_jobs(const set_entry* s, std::vector<job*>& list) {
  size_t count = 0;
  for (job*& j : list)
    if (j && j->s == s) {
      count += j->count;
      j = nullptr;
    }
  return count;
}

// Sends the jobs until each is in or refused.
void run_jobs(nft_native* n, std::vector<job>& storage) {
  std::vector<std::unique_ptr<job>> made;  // singles split off in later rounds
  std::vector<job*> live;
  for (job& j : storage) live.push_back(&j);
  std::vector<set_entry*> relearnt;
  for (int round = 0; !live.empty(); ++round) {
    if (round == MAX_ROUNDS) {
      // The kernel went on undoing batches (the sets change under us).
      for (job* j : live) report(n, j->s, "the kernel kept undoing the batch", j->count);
      return;
    }
    for (size_t from = 0; from < live.size();) from = send_batch(n, live, from);
    std::vector<job*> next;
    for (size_t k = 0; k < live.size(); ++k) {
      job* j = live[k];
      if (!j) continue;
      if (j->state == job::COMMITTED) {
        n->counters.added += j->count;
        stats_set_adds(j->s->form.text.c_str(), j->count, 0);
        continue;
      }
      if (j->state == job::RETRY) {
        next.push_back(j);
        continue;
      }
      set_entry* s = j->s;
      // The set may be gone, or made again otherwise: learnt afresh once
      // per flush, and its adds built from what the kernel says now.
      if (std::find(relearnt.begin(), relearnt.end(), s) == relearnt.end()) {
        relearnt.push_back(s);
        std::string why;
        if (learn(n, s, &why)) why = unfit(s, s->pending[j->first].len);
        if (!why.empty()) {
          // Every job of the set goes: this one, those still to look at in
          // this round and those already put to the next.
          report(n, s, why, take_set_jobs(s, live) + take_set_jobs(s, next));
          continue;
        }
      }
      if (j->count > 1) {
        // One message per address tells which of them the kernel refuses.
        for (size_t a = j->first; a < j->first + j->count; ++a) {
          made.push_back(std::make_unique<job>(job{s, a, 1, 0, 0, job::RETRY}));
          next.push_back(made.back().get());
        }
        continue;
      }
      // An interval set refuses an address inside a range it holds as an
      // overlap: the address is in the set.
      if (j->error == EEXIST) {
        ++n->counters.added;
        stats_set_adds(s->form.text.c_str(), 1, 0);
        continue;
      }
      report(n, s, add_refusal(j->error), 1);
    }
    next.erase(std::remove(next.begin(), next.end(), nullptr), next.end());
    live = std::move(next);
  }
}

// Sends the waiting adds of the sets. The number of addresses refused.
uint64_t flush_sets(nft_native* n, set_entry* const* sets, size_t count) {
  const uint64_t refused_before = n->counters.refused;
  std::vector<job> jobs;
  for (size_t k = 0; k < count; ++k) {
    set_entry* s = sets[k];
    if (s->pending.empty()) continue;
    std::sort(s->pending.begin(), s->pending.end());
    s->pending.erase(std::unique(s->pending.begin(), s->pending.end()), s->pending.end());
    std::string why;
    if (!s->learnt && !learn(n, s, &why)) {
      report(n, s, why, s->pending.size());
      s->pending.clear();
      continue;
    }
    // Sorted by length: the IPv4 addresses first, then the IPv6 ones.
    for (size_t first = 0; first < s->pending.size();) {
      const uint8_t len = s->pending[first].len;
      size_t end = first;
      while (end < s->pending.size() && s->pending[end].len == len) ++end;
      const std::string bad = unfit(s, len);
      if (!bad.empty()) {
        report(n, s, bad, end - first);
      } else {
        for (size_t at = first; at < end; at += NFT_NATIVE_SET_BATCH)
          jobs.push_back(job{s, at, std::min(NFT_NATIVE_SET_BATCH, end - at), 0, 0, job::RETRY});
      }
      first = end;
    }
  }
  if (!jobs.empty()) run_jobs(n, jobs);
  for (size_t k = 0; k < count; ++k) {
    set_entry* s = sets[k];
    s->pending.clear();
    // A refused set is asked for again at its next add: it may be made
    // (again) by then, or made otherwise.
    if (s->refused) s->learnt = false;
    s->refused = false;
  }
  return n->counters.refused - refused_before;
}

void flush_all(nft_native* n) {
  if (n->dirty->len == 0) return;
  std::vector<set_entry*> sets;
  for (guint k = 0; k < n->dirty->len; ++k) {
    auto* s = static_cast<set_entry*>(g_ptr_array_index(n->dirty, k));
    s->dirty = false;
    sets.push_back(s);
  }
  g_ptr_array_set_size(n->dirty, 0);
  flush_sets(n, sets.data(), sets.size());
}

void cb_flush_point(struct ev_loop* l, ev_prepare* w, int revents) {
  (void)revents;
  nft_native* n = CONTAINER_OF(w, nft_native, flush_point);
  ev_prepare_stop(l, w);
  flush_all(n);
}

set_entry* entry_of(nft_native* n, const char* line) {
  auto* s = static_cast<set_entry*>(g_hash_table_lookup(n->sets, line));
  if (s) return s;
  s = new set_entry;
  s->ill_formed = !nft_form_parse(line, &s->form, nullptr);
  g_hash_table_insert(n->sets, g_strdup(line), s);
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool nft_form_parse(const char* line, nft_form* out, std::string* why) {
  std::string scratch;
  std::string& reason = why ? *why : scratch;
  if (!nft_form_line(line)) {
    reason = "it does not begin with '@'";
    return false;
  }
  std::vector<std::string> words;
  for (const char* p = line + 1; *p;) {
    while (is_blank(*p)) ++p;
    const char* start = p;
    while (*p && !is_blank(*p)) ++p;
    if (p > start) words.emplace_back(start, static_cast<size_t>(p - start));
  }
  if (words.size() != 3) {
    reason = "three words are needed, not " + std::to_string(words.size());
    return false;
  }
  const family_word* f = nullptr;
  for (const family_word& w : FAMILIES)
    if (words[0] == w.word) f = &w;
  if (!f) {
    reason = "unknown family [" + words[0] + "]; one of ip, ip6, inet, arp, bridge, netdev";
    return false;
  }
  for (size_t k = 1; k < 3; ++k)
    if (words[k].size() > NFT_NATIVE_NAME_MAX) {
      reason = std::string(k == 1 ? "the table" : "the set") + " name is longer than " +
               std::to_string(NFT_NATIVE_NAME_MAX) + " bytes";
      return false;
    }
  out->family = f->family;
  out->table = words[1];
  out->set = words[2];
  out->text = words[0] + " " + words[1] + " " + words[2];
  return true;
}

bool nft_form_check(const char* line, const char* file) {
  if (!nft_form_line(line)) return true;
  std::string why;
  nft_form f;
  if (nft_form_parse(line, &f, &why)) return true;
  LOG(LV_WARNING, "[%s] line [%s] is not the nftables form \"@FAMILY TABLE SET\" (%s): skipped",
      file, line, why.c_str());
  return false;
}

std::string nft_form_command(const nft_form& f, const char* address) {
  return "nft add element " + f.text + " { " + address + " }";
}

nft_native* nft_native_alloc(struct ev_loop* l) {
  auto* n = g_new0(nft_native, 1);
  n->buffer = static_cast<char*>(g_malloc0(NFT_NATIVE_BATCH_BYTES + BUFFER_SLACK));
  n->replies = static_cast<char*>(g_malloc0(RECV_BYTES));
  n->sets = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, set_entry_free);
  n->reported = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  n->dirty = g_ptr_array_new();
  n->loop = l;
  ev_prepare_init(&n->flush_point, cb_flush_point);
  return n;
}

void nft_native_free(nft_native* n) {
  if (!n) return;
  if (n->loop && ev_is_active(&n->flush_point)) ev_prepare_stop(n->loop, &n->flush_point);
  flush_all(n);
  close_socket(n);
  g_ptr_array_free(n->dirty, TRUE);
  g_hash_table_destroy(n->sets);
  g_hash_table_destroy(n->reported);
  g_free(n->replies);
  g_free(n->buffer);
  g_free(n);
}

const char* nft_native_set_text(nft_native* n, const char* line) {
  const set_entry* s = entry_of(n, line);
  return s->ill_formed ? nullptr : s->form.text.c_str();
}

int nft_native_add(nft_native* n, const char* line, int family, const void* addr) {
  if (family != AF_INET && family != AF_INET6) return -1;
  set_entry* s = entry_of(n, line);
  if (s->ill_formed) return -1;
  address a{};
  a.len = family == AF_INET ? 4 : 16;
  memcpy(a.bytes, addr, a.len);
  s->pending.push_back(a);
  if (!n->loop) return flush_sets(n, &s, 1) ? -1 : 0;
  if (s->pending.size() >= NFT_NATIVE_SET_BATCH) {
    // Sent now; the set stays on the dirty list, with nothing to send.
    flush_sets(n, &s, 1);
    return 0;
  }
  if (!s->dirty) {
    s->dirty = true;
    g_ptr_array_add(n->dirty, s);
  }
  if (!ev_is_active(&n->flush_point)) ev_prepare_start(n->loop, &n->flush_point);
  return 0;
}

bool nft_native_takes(nft_native* n, const char* line, int family) {
  set_entry* s = entry_of(n, line);
  if (s->ill_formed) return false;
  if (s->form.family == NFPROTO_IPV4) return family == AF_INET;
  if (s->form.family == NFPROTO_IPV6) return family == AF_INET6;
  std::string why;
  if (!s->learnt && !learn(n, s, &why)) return family == AF_INET;
  if (s->key_type == TYPE_IPV4_ADDR) return family == AF_INET;
  if (s->key_type == TYPE_IPV6_ADDR) return family == AF_INET6;
  return family == AF_INET;
}

nft_native_counters nft_native_get_counters(const nft_native* n) { return n->counters; }
