// Interface list and live captures: reading the interface file, opening and
// closing one capture per listed interface, and the captures' read callback.
#define LOG_MODULE "namelens"

#include "cache/capture.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <net/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cache/cache.h"
#include "cache/dnsdata.h"
#include "cache/dnsparse.h"
#include "core/configs.h"
#include "core/alloc.h"
#include "core/container_of.h"
#include "core/context.h"
#include "core/log.h"
#include "core/owned.h"
#include "core/stats.h"

const char* const default_dev[5] = {"eth0", "eth3", "eth01", "eth02", "eth03"};
// DNS answers without error; and the later fragments of UDP datagrams,
// which carry no port, for the answers that did not fit one frame.
const char filter_rule[] =
    "(udp and src port 53 and udp[11]&0x0f == 0) or (udp and ip[6:2]&0x1fff != 0)";
// The TLS record starts behind the TCP header at its own length (the data
// offset, tcp[12] >> 4 words): real servers send options (timestamps on
// Linux, BSD and macOS), so it is rarely at byte 20.
const char filter_tcp_answers[] = " or (tcp and src port 53)";
const char filter_tls[] =
    " or (tcp and tcp[(tcp[12]>>4)*4] == 0x16 and tcp[(tcp[12]>>4)*4+5] == 0x02)";
const char filter_rule_ssl[] =
    "(udp and src port 53 and udp[11]&0x0f == 0) or (udp and ip[6:2]&0x1fff != 0) or "
    "(tcp and tcp[(tcp[12]>>4)*4] == 0x16 and tcp[(tcp[12]>>4)*4+5] == 0x02)";
// --ipv6: the same over IPv6 without extension headers (the next header
// is UDP or TCP right behind the 40-byte header): libpcap's udp[] and tcp[]
// index IPv4 only, so the fields are read at their IPv6 offsets.
const char filter_ipv6[] = " or (ip6 and ip6[6] == 17 and ip6[40:2] == 53 and ip6[51]&0x0f == 0)";
const char filter_tls_ipv6[] =
    " or (ip6 and ip6[6] == 6 and ip6[40+((ip6[52]>>4)*4)] == 0x16 and "
    "ip6[45+((ip6[52]>>4)*4)] == 0x02)";
char errbuf[PCAP_ERRBUF_SIZE];
char** sniffdev = nullptr;
int cnt_sniffdev = 0;

void sniffdev_free() {
  if (!sniffdev) return;
  for (int i = 0; i < cnt_sniffdev; ++i) g_free(sniffdev[i]);
  g_free(sniffdev);
  sniffdev = nullptr;
  cnt_sniffdev = 0;
}

namespace {

// Seconds between two looks at a capture's kernel drop count.
constexpr ev_tstamp DROP_CHECK_INTERVAL = 1.0;
constexpr size_t LINE_SIZE = 256;
constexpr int MAX_MISSES = 3;

devsniff* find_capture(const char* name) {
  GPtrArray* a = namelens.devsniff_array;
  for (guint i = 0; i < a->len; ++i) {
    auto* s = static_cast<devsniff*>(g_ptr_array_index(a, i));
    if (s->name && strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

bool listed(const char* name) {
  if (!name) return false;
  for (int i = 0; i < cnt_sniffdev; ++i)
    if (strcmp(sniffdev[i], name) == 0) return true;
  return false;
}

// Reads the first line of the interface file into the list. Returns false
// when memory ran out while the first name was stored (the list is then
// empty); true otherwise, whether or not a name was taken.
bool load_if_file(FILE* f) {
  char line[LINE_SIZE] = {};
  if (!fgets(line, sizeof line, f)) return true;
  size_t len = strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';

  // At most one name per two characters of the line, plus one.
  const size_t room = len / 2 + 1;
  int misses = 0;
  char* save = nullptr;
  for (char* name = strtok_r(line, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
    if (!sniffdev) {
      // The first name is taken untested: when there is no such interface
      // its capture simply fails to open, and it stays listed for later.
      sniffdev = static_cast<char**>(g_try_malloc0(room * sizeof(char*)));
      if (!sniffdev) return false;
      sniffdev[0] = try_strdup(name);
      if (!sniffdev[0]) {
        sniffdev_free();
        return false;
      }
      cnt_sniffdev = 1;
      LOG(LV_INFO, "load specified dev [%d]%s", 0, name);
      continue;
    }
    if (!check_ifname(name)) {
      LOG(LV_WARNING, "interface [%s] of the interface file does not exist: not captured", name);
      if (++misses == MAX_MISSES) break;
      continue;
    }
    char* copy = try_strdup(name);
    if (!copy) break;  // keep what was taken; the next scan reads the file again
    sniffdev[cnt_sniffdev] = copy;
    LOG(LV_INFO, "load specified dev [%d]%s", cnt_sniffdev, copy);
    ++cnt_sniffdev;
  }
  return true;
}

}  // namespace

// The query log's capture needs no haste: its rows are written in batches
// anyway. In libpcap's block mode (TPACKET_V3, what libpcap uses when
// immediate mode is off) frames are packed into 16 KB blocks at their own
// size, a block is handed over once full or CAPTURE_BLOCK_TIMEOUT_MS after
// its first frame, and the thread wakes up once per block. (With a read
// timeout of 0 the kernel would pick its own block timeout, a few
// milliseconds; immediate mode would take a ring slot of the snapshot size,
// 16 KB, per frame and wake the thread for each.)
pcap_ptr capture_open(const char* name, int ring_bytes, char* err, bool* no_device) {
  *no_device = false;
  pcap_ptr p(pcap_create(name, err));
  if (!p) return p;
  if (pcap_set_snaplen(p.get(), CAPTURE_SNAPLEN) != 0 || pcap_set_promisc(p.get(), 0) != 0 ||
      pcap_set_timeout(p.get(), CAPTURE_BLOCK_TIMEOUT_MS) != 0 ||
      pcap_set_immediate_mode(p.get(), 0) != 0 ||
      pcap_set_buffer_size(p.get(), ring_bytes) != 0) {
    snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s", name, pcap_geterr(p.get()));
    return nullptr;
  }
  const int status = pcap_activate(p.get());
  if (status >= 0) {  // positive values are warnings
    // libpcap opens its packet socket without close-on-exec, and every
    // command the daemon starts would inherit it; set at once, since the
    // main thread may start a command while the log thread opens its
    // capture. (The eventfd libpcap also opens to wake a blocked reader is
    // closed again when the capture is made non-blocking, before any
    // command can start.)
    if (set_cloexec(pcap_fileno(p.get())) < 0) {
      snprintf(err, PCAP_ERRBUF_SIZE, "%s: close-on-exec: %s", name, strerror(errno));
      return nullptr;
    }
    return p;
  }
  *no_device = status == PCAP_ERROR_NO_SUCH_DEVICE;  // the ENODEV case
  if (status == PCAP_ERROR)
    snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s", name, pcap_geterr(p.get()));
  else
    snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s (%s)", name, pcap_statustostr(status),
             pcap_geterr(p.get()));
  return nullptr;
}

int capture_start(devsniff* s, const char* rule, int optimize, struct ev_loop* l,
                  void (*cb)(struct ev_loop*, ev_io*, int), char* err) {
  if (pcap_setnonblock(s->handle, 1, err) == -1) {
    LOG(LV_ERR_NOERRNO, "pcap_setnonblock() error:%s", err);
    return -1;
  }
  bpf_program prog{};
  if (pcap_compile(s->handle, &prog, rule, optimize, PCAP_NETMASK_UNKNOWN) == -1) {
    LOG(LV_ERR_NOERRNO, "pcap_compile() error:%s", pcap_geterr(s->handle));
    return -1;
  }
  bpf_code_ptr held(&prog);
  if (pcap_setfilter(s->handle, &prog) == -1) {
    LOG(LV_ERR_NOERRNO, "pcap_setfilter() error:%s", pcap_geterr(s->handle));
    return -1;
  }
  held.reset();  // the capture keeps its own copy of the filter

  const int fd = pcap_get_selectable_fd(s->handle);
  ev_io_init(&s->io, cb, fd, EV_READ);
  ev_io_start(l, &s->io);
  LOG(LV_INFO, "ready sniff on %s(fd = %d)", s->name ? s->name : "any", fd);
  return fd;
}

bool capture_read_drops(devsniff* s) {
  if (s->handle) {
    pcap_stat st{};
    if (pcap_stats(s->handle, &st) != 0) return false;  // counted since the capture opened
    s->kernel_drops = st.ps_drop;
  } else if (s->sock >= 0) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    // The kernel counts from the last look and starts again at 0.
    if (getsockopt(s->sock, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return false;
    s->kernel_drops += st.tp_drops;
  } else {
    return false;
  }
  return true;
}

// Looks at most once per DROP_CHECK_INTERVAL: each look is a system call,
// and a line per read would flood the log in the very burst that overflowed
// the buffer. The count of a burst's tail is logged with the next frame
// after the interval.
void capture_check_drops(devsniff* s, double now) {
  if (now - s->drops_checked_at < DROP_CHECK_INTERVAL) return;
  s->drops_checked_at = now;
  if (!capture_read_drops(s)) return;
  if (s->name) stats_kernel_drops(s->name, s->kernel_drops);
  if (s->kernel_drops == s->drops_logged) return;
  LOG(LV_WARNING, "[%s] kernel dropped %u frames (%u in all)", s->name ? s->name : "any",
      s->kernel_drops - s->drops_logged, s->kernel_drops);
  s->drops_logged = s->kernel_drops;
}

namespace {

// Takes a capture out of devsniff_array and releases it. A capture that
// failed after it entered the array is dropped at once, so that its name
// stays unserved only until the next scan retries it.
void drop_capture(devsniff* s) {
  g_ptr_array_remove(namelens.devsniff_array, s);
  devsniff_free(s);
}

// The frames of one recvmmsg, with room for a VLAN tag put back in each;
// main thread only.
constexpr size_t VLAN_TAG_LEN = 4;
constexpr size_t CONTROL_LEN = CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(tpacket_auxdata));
struct rx_batch {
  mmsghdr msgs[CAPTURE_BATCH];
  iovec iov[CAPTURE_BATCH];
  alignas(cmsghdr) unsigned char control[CAPTURE_BATCH][CONTROL_LEN];
  uint8_t frames[CAPTURE_BATCH][CAPTURE_SNAPLEN + VLAN_TAG_LEN];
};
rx_batch rx;

// The capture filter as the kernel runs it on a packet socket: libpcap's
// code for an Ethernet link behind a test that keeps outgoing frames only
// (the direction is decided in the kernel, so incoming frames never reach
// the daemon). The code's "ret #8192" makes the kernel keep the snapshot
// length and no more. Logs "pcap_compile() error:%s" or
// "pcap_setfilter() error:%s" and gives false on a failure.
bool attach_filter(int fd, const char* name, const char* rule) {
  const pcap_ptr dead(pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN));
  if (!dead) {
    LOG(LV_ERR_NOERRNO, "pcap_compile() error:%s: out of memory", name);
    return false;
  }
  bpf_program prog{};
  if (pcap_compile(dead.get(), &prog, rule, 0, PCAP_NETMASK_UNKNOWN) == -1) {
    LOG(LV_ERR_NOERRNO, "pcap_compile() error:%s", pcap_geterr(dead.get()));
    return false;
  }
  const bpf_code_ptr held(&prog);
  // Bounded by the filter's text, whose clauses are fixed by the settings.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  for (u_int i = 0; i < prog.bf_len; ++i) {
    const bpf_insn& in = prog.bf_insns[i];
    code.push_back(sock_filter{in.code, in.jt, in.jf, in.k});
  }
  if (code.size() > BPF_MAXINSNS) {
    LOG(LV_ERR_NOERRNO, "pcap_setfilter() error:%s: filter of %zu instructions is too long", name,
        code.size());
    return false;
  }
  sock_fprog fprog{static_cast<unsigned short>(code.size()), code.data()};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
    LOG(LV_ERR_NOERRNO, "pcap_setfilter() error:%s: SO_ATTACH_FILTER: %s", name,
        strerror(errno));
    return false;
  }
  return true;
}

enum class open_result { ok, failed, filter_failed };

// The packet socket of an interface capture, made without a protocol so
// that it receives nothing until its filter is attached and it is bound to
// the interface. Fills *fd and *ifindex on success; a failure to open
// leaves "NAME: reason" in err (*no_device when there is no such
// interface), a filter that cannot be compiled or installed is logged.
open_result open_socket(const char* name, const char* rule, int* fd, unsigned* ifindex,
                        char* err, bool* no_device) {
  *no_device = false;
  auto fail = [&](const char* what, int e) {
    *no_device = e == ENODEV;
    snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s: %s", name, what, strerror(e));
    return open_result::failed;
  };
  if (strlen(name) >= IFNAMSIZ) return fail("interface name", ENODEV);
  const int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return fail("socket", errno);
  fd_guard held{sock};

  ifreq ifr{};
  memcpy(ifr.ifr_name, name, strlen(name) + 1);
  if (ioctl(sock, SIOCGIFINDEX, &ifr) != 0) return fail("SIOCGIFINDEX", errno);
  const int index = ifr.ifr_ifindex;
  if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return fail("SIOCGIFHWADDR", errno);
  // The parser takes every frame to begin with an Ethernet header, which
  // Ethernet links and the loopback give; any other link would be misread.
  const unsigned type = ifr.ifr_hwaddr.sa_family;
  if (type != ARPHRD_ETHER && type != ARPHRD_LOOPBACK) {
    snprintf(err, PCAP_ERRBUF_SIZE, "%s: not an Ethernet interface (link type %u)", name, type);
    return open_result::failed;
  }

  // Raised past the system's limit where the daemon may (it runs as root).
  const int half = CAPTURE_RCVBUF_BYTES / 2;  // the kernel doubles what it is given
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof half) != 0 &&
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &half, sizeof half) != 0)
    return fail("SO_RCVBUF", errno);
  const int on = 1;
  if (setsockopt(sock, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0)
    return fail("PACKET_AUXDATA", errno);
  if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
    return fail("SO_TIMESTAMP", errno);
  if (!attach_filter(sock, name, rule)) return open_result::filter_failed;

  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = index;
  if (bind(sock, reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0)
    return fail("bind", errno);
  // A socket bound to an interface that is down reports so at once, as
  // libpcap refuses such an interface; it is opened again by a later scan.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == ENETDOWN) {
    snprintf(err, PCAP_ERRBUF_SIZE, "%s: That device is not up", name);
    return open_result::failed;
  }
  *fd = held.release();
  *ifindex = static_cast<unsigned>(index);
  return open_result::ok;
}

// Hands one received frame to the parser as libpcap would: its length on
// the wire from the kernel's auxiliary data, at most the snapshot length
// captured, the time it was received, and a VLAN tag that the interface
// took off put back in its place.
void deliver(const mmsghdr& m, uint8_t* frame) {
  pcap_pkthdr h{};
  size_t caplen = std::min<size_t>(m.msg_len, CAPTURE_SNAPLEN);
  h.len = m.msg_len;
  const tpacket_auxdata* aux = nullptr;
  tpacket_auxdata aux_copy;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m.msg_hdr), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
        c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      memcpy(&h.ts, CMSG_DATA(c), sizeof h.ts);
    } else if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
               c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
      memcpy(&aux_copy, CMSG_DATA(c), sizeof aux_copy);
      aux = &aux_copy;
    }
  }
  if (aux) {
    h.len = aux->tp_len;
    const bool tagged = aux->tp_vlan_tci != 0 || (aux->tp_status & TP_STATUS_VLAN_VALID);
    if (tagged && caplen >= 2 * ETH_ALEN) {
      const uint16_t tpid = htons((aux->tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux->tp_vlan_tpid
                                                                               : ETH_P_8021Q);
      const uint16_t tci = htons(aux->tp_vlan_tci);
      memmove(frame + 2 * ETH_ALEN + VLAN_TAG_LEN, frame + 2 * ETH_ALEN, caplen - 2 * ETH_ALEN);
      memcpy(frame + 2 * ETH_ALEN, &tpid, 2);
      memcpy(frame + 2 * ETH_ALEN + 2, &tci, 2);
      caplen = std::min<size_t>(caplen + VLAN_TAG_LEN, CAPTURE_SNAPLEN);
      h.len += VLAN_TAG_LEN;
    }
  }
  if (h.ts.tv_sec == 0 && h.ts.tv_usec == 0) gettimeofday(&h.ts, nullptr);
  h.caplen = static_cast<bpf_u_int32>(caplen);
  parse_packet(nullptr, &h, frame);
}

// Reads the frames waiting on an interface capture, CAPTURE_BATCH per
// receive and at most CAPTURE_BATCHES_PER_TURN receives, and hands them to
// the parser. A receive that brings fewer than a batch has emptied the
// socket, so no receive is made only to learn that. Returns the number of
// frames, with *more set when the last receive was full and the turn's
// bound ended the reading; -1 when the socket failed (errno kept).
int read_frames(devsniff* s, bool* more) {
  *more = false;
  int total = 0;
  for (int round = 0; round < CAPTURE_BATCHES_PER_TURN; ++round) {
    for (int i = 0; i < CAPTURE_BATCH; ++i) {
      rx.iov[i] = {rx.frames[i], CAPTURE_SNAPLEN};
      msghdr& h = rx.msgs[i].msg_hdr;
      h = {};
      h.msg_iov = &rx.iov[i];
      h.msg_iovlen = 1;
      h.msg_control = rx.control[i];
      h.msg_controllen = CONTROL_LEN;
    }
    const int n = recvmmsg(s->sock, rx.msgs, CAPTURE_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
      return total > 0 ? total : -1;  // the error comes again with the next receive
    }
    for (int i = 0; i < n; ++i) deliver(rx.msgs[i], rx.frames[i]);
    s->frames += static_cast<uint64_t>(n);
    total += n;
    if (n < CAPTURE_BATCH) return total;
  }
  *more = true;
  return total;
}

// Whether a read calls for a window: the bound ended it with frames left,
// or it found frames coming faster than the loop wakes up for them.
bool window_wanted(int n, bool more) { return more || n >= CAPTURE_WINDOW_MIN_FRAMES; }

// The capture's window: its read watcher rests, and its timer reads it
// again after CAPTURE_WINDOW_SECONDS, or at the next turn of the loop when
// frames were left waiting.
void open_window(struct ev_loop* l, devsniff* s, bool more) {
  if (s->window.fd < 0) return;  // no timer: every frame is read at once
  itimerspec t{};
  t.it_value.tv_nsec = more ? 1 : static_cast<long>(CAPTURE_WINDOW_SECONDS * 1e9);
  if (timerfd_settime(s->window.fd, 0, &t, nullptr) != 0) {
    if (ev_is_active(&s->window)) ev_io_stop(l, &s->window);
    if (!ev_is_active(&s->io)) ev_io_start(l, &s->io);
    return;
  }
  if (ev_is_active(&s->io)) ev_io_stop(l, &s->io);
  if (!ev_is_active(&s->window)) ev_io_start(l, &s->window);
}

// One read of an interface capture, from either of its watchers. False
// when the read failed and the capture was released.
bool read_capture(struct ev_loop* l, devsniff* s, int* n, bool* more) {
  *n = read_frames(s, more);
  if (*n != -1) {
    LOG(LV_DEBUG, "pcap_dispatch() return %d", *n);
    stats_frames(s->name, *n > 0 ? static_cast<uint64_t>(*n) : 0);
    capture_check_drops(s, ev_now(l));
    return true;
  }
  LOG(LV_ERR_NOERRNO, "pcap_dispatch() error:%s: recvmmsg: %s", s->name, strerror(errno));
  LOG(LV_INFO, "delete the interface %s", s->name);
  // Names are unique in the array, so this record is the first capture of
  // that name. Releasing it stops and frees the watcher whose callback is
  // running: it must be the last thing the callback does.
  drop_capture(s);
  return false;
}

void cb_window(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  devsniff* s = CONTAINER_OF(w, devsniff, window);
  int n = 0;
  bool more = false;
  if (!read_capture(l, s, &n, &more)) return;
  if (window_wanted(n, more)) {
    open_window(l, s, more);  // arming the timer again also clears its expiry
    return;
  }
  // A quiet window: the next frame is read as soon as it comes. The expiry
  // is read off, or the timer would stay readable while nobody watches it.
  uint64_t expired;
  (void)read(w->fd, &expired, sizeof expired);
  ev_io_stop(l, &s->window);
  ev_io_start(l, &s->io);
}

// True when the capture's interface is gone or is another interface of the
// same name now. Deleting an interface takes it down first, and libpcap does
// not report a capture whose interface went down as failed; when the
// deletion itself reaches the capture in the same event, the capture never
// becomes readable again and would otherwise be kept as "already sniffing"
// for good, blind even after the interface is back.
bool interface_replaced(const devsniff* s) {
  return s->ifindex != 0 && if_nametoindex(s->name) != s->ifindex;
}

// Opens the captures of the listed names that have none yet. Stops at the
// first failure that is not about one interface alone. named: the names
// come from the operator's interface file, not from the built-in list.
void open_captures(bool named) {
  for (int i = 0; i < cnt_sniffdev; ++i) {
    const char* name = sniffdev[i];
    if (devsniff* old = find_capture(name)) {
      if (!interface_replaced(old)) {
        LOG(LV_INFO, "%s already sniffing", name);
        continue;
      }
      LOG(LV_INFO, "delete the interface %s", name);
      drop_capture(old);
    }

    // Whole: every option's clauses together pass any fixed buffer's size.
    const std::string rule_text = capture_filter();
    const char* rule = rule_text.c_str();
    LOG(LV_DEBUG, "filter rule %s", rule);
    bool no_device = false;
    int fd = -1;
    unsigned ifindex = 0;
    const open_result opened = open_socket(name, rule, &fd, &ifindex, errbuf, &no_device);
    if (opened == open_result::filter_failed) return;
    if (opened != open_result::ok) {
      // A listed interface that does not exist (yet) may come later on a
      // gateway, but one the operator named is worth a line; the built-in
      // names are guesses.
      if (!no_device)
        LOG(LV_ERR_NOERRNO, "pcap_open_live() error:%s", errbuf);
      else if (named)
        LOG(LV_WARNING, "interface [%s] does not exist (yet): not captured", name);
      continue;
    }
    fd_guard held{fd};

    devsniff* s = devsniff_alloc();
    if (!s) {
      LOG(LV_CRIT, "devsniff_alloc() fail");
      return;
    }
    s->name = try_strdup(name);
    if (!s->name) {
      LOG(LV_CRIT, "devsniff_alloc() fail");
      devsniff_free(s);
      return;
    }
    s->sock = held.release();
    s->ifindex = ifindex;
    g_ptr_array_add(namelens.devsniff_array, s);
    stats_capture_opened(name);

    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0)
      LOG(LV_WARNING, "[%s] no timer for batched reads (%s): every frame is read at once", name,
          strerror(errno));
    ev_io_init(&s->window, cb_window, timer, EV_READ);
    ev_io_init(&s->io, cb_read_packet, s->sock, EV_READ);
    // A frame and a lookup that asks for its name can be ready in the same
    // turn of the loop: the frame goes first, so that the lookup finds it.
    ev_set_priority(&s->io, CAPTURE_PRIORITY);
    ev_set_priority(&s->window, CAPTURE_PRIORITY);
    ev_io_start(loop, &s->io);
    LOG(LV_INFO, "ready sniff on %s(fd = %d)", name, s->sock);
  }
}

// Closes the captures whose names left the list, one per pass, keeping the
// order of the others.
void remove_unlisted() {
  GPtrArray* a = namelens.devsniff_array;
  for (;;) {
    LOG(LV_INFO, "length of namelens.devsniff_array %d", static_cast<int>(a->len));
    guint i = 0;
    for (; i < a->len; ++i)
      if (!listed(static_cast<devsniff*>(g_ptr_array_index(a, i))->name)) break;
    if (i == a->len) return;
    auto* s = static_cast<devsniff*>(g_ptr_array_remove_index(a, i));
    LOG(LV_INFO, "remove %s", s->name ? s->name : "(null)");
    devsniff_free(s);
  }
}

// Whether the interface file's first line names this interface; read
// again each time, for link events are rare and names the file lists but
// the kernel lacked at the last scan are not kept.
bool named_in_if_file(const char* name) {
  if (!configs.if_file) return false;
  const int fd = open(configs.if_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  file_ptr f;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f.reset(fdopen(fd, "r"));
  if (!f) {
    close(fd);
    return false;
  }
  char line[LINE_SIZE] = {};
  if (!fgets(line, sizeof line, f.get())) return false;
  line[strcspn(line, "\r\n")] = '\0';
  char* save = nullptr;
  for (char* n = strtok_r(line, ",", &save); n; n = strtok_r(nullptr, ",", &save))
    if (strcmp(n, name) == 0) return true;
  return false;
}

// Whether a link event for (name, index) calls for a rescan: a listed
// interface that appeared, came back under a new index, or went away.
bool link_event_matters(uint16_t type, const char* name, unsigned index) {
  const devsniff* s = find_capture(name);
  if (type == RTM_DELLINK) return s != nullptr;
  if (s && s->ifindex == index) return false;  // a state change of a captured one
  return listed(name) || named_in_if_file(name);
}

// The IFLA_IFNAME of one link message (`len` bytes at `msg`, its header
// included), or null. The kernel is the only sender (checked by the
// caller), but every length is checked against the bytes there are.
const char* link_name(const char* msg, size_t len, unsigned* index) {
  constexpr size_t head = NLMSG_LENGTH(sizeof(ifinfomsg));
  if (len < head) return nullptr;
  ifinfomsg ifi;
  memcpy(&ifi, msg + NLMSG_HDRLEN, sizeof ifi);
  *index = static_cast<unsigned>(ifi.ifi_index);
  for (size_t at = NLMSG_ALIGN(head); len - at >= sizeof(rtattr) && at < len;) {
    rtattr a;
    memcpy(&a, msg + at, sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > len - at) return nullptr;
    if (a.rta_type == IFLA_IFNAME) {
      const char* text = msg + at + RTA_LENGTH(0);
      const size_t n = a.rta_len - RTA_LENGTH(0);
      if (n == 0 || n > IFNAMSIZ || memchr(text, '\0', n) == nullptr) return nullptr;
      return text;
    }
    at += RTA_ALIGN(a.rta_len);
  }
  return nullptr;
}

void cb_link_settle(struct ev_loop* l, ev_timer* w, int revents) {
  (void)l;
  (void)w;
  LOG_TRACE(0, revents);
  scan_dev();
}

void cb_link_event(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  alignas(nlmsghdr) char buf[16384];
  bool rescan = false;
  // A few datagrams per callback: a storm of events must not hold the loop.
  for (int round = 0; round < 16; ++round) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(w->fd, buf, sizeof buf, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Events lost to a full socket buffer: the state is unknown, so look.
      if (errno == ENOBUFS) rescan = true;
      break;
    }
    // Only the kernel speaks on this socket; anything else is dropped.
    if (from_len != sizeof from || from.nl_pid != 0) continue;
    if (static_cast<size_t>(n) > sizeof buf) {
      rescan = true;  // cut short: what it said is unknown
      continue;
    }
    const size_t got = static_cast<size_t>(n);
    for (size_t at = 0; got - at >= sizeof(nlmsghdr) && at < got;) {
      nlmsghdr h;
      memcpy(&h, buf + at, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > got - at) break;
      if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) {
        unsigned index = 0;
        const char* name = link_name(buf + at, h.nlmsg_len, &index);
        if (name && link_event_matters(h.nlmsg_type, name, index)) {
          LOG(LV_INFO, "link event for [%s] (%s): rescan", name,
              h.nlmsg_type == RTM_NEWLINK ? "new or changed" : "deleted");
          rescan = true;
        }
      }
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  if (rescan) {
    ev_timer_stop(l, &cache.links.settle);
    ev_timer_set(&cache.links.settle, LINK_SETTLE_SECONDS, 0.0);
    ev_timer_start(l, &cache.links.settle);
  }
}

}  // namespace

void link_watch_start() {
  if (cache.links.started || !loop) return;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  me.nl_groups = RTMGRP_LINK;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) < 0) {
    LOG(LV_WARNING, "link events unavailable (%s): an interface that comes back is captured "
        "again only after SIGRTMAX-1", strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  ev_io_init(&cache.links.io, cb_link_event, fd, EV_READ);
  ev_io_start(loop, &cache.links.io);
  ev_timer_init(&cache.links.settle, cb_link_settle, LINK_SETTLE_SECONDS, 0.0);
  cache.links.started = true;
}

void link_watch_stop() {
  if (!cache.links.started) return;
  if (loop) {
    ev_io_stop(loop, &cache.links.io);
    ev_timer_stop(loop, &cache.links.settle);
  }
  close(cache.links.io.fd);
  cache.links.started = false;
}

std::string capture_filter() {
  // The TLS clause goes last: for a segment without payload its loads fall
  // behind the packet, and a load out of bounds rejects the whole filter,
  // also the clauses after it.
  std::string rule = filter_rule;
  if (configs.tcp_answers) rule += filter_tcp_answers;
  if (configs.ipv6) rule += filter_ipv6;
  if (configs.sniffer_ssl) rule += filter_tls;
  if (configs.ipv6 && configs.sniffer_ssl) rule += filter_tls_ipv6;
  return rule;
}

bool check_ifname(const char* name) {
  char path[LINE_SIZE + 32];
  const int n = snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  struct stat st;
  return stat(path, &st) == 0;
}

void load_default_dev() {
  LOG(LV_INFO, "load default dev");
  sniffdev_free();
  constexpr int count = sizeof default_dev / sizeof default_dev[0];
  sniffdev = static_cast<char**>(g_try_malloc0(count * sizeof(char*)));
  if (!sniffdev) return;
  for (int i = 0; i < count; ++i) {
    sniffdev[i] = try_strdup(default_dev[i]);
    if (!sniffdev[i]) {
      sniffdev_free();  // frees the cnt_sniffdev names copied so far
      return;
    }
    cnt_sniffdev = i + 1;
  }
}

namespace {

// Rebuilds the interface list from the file, else from the built-in names.
// *named: the names came from the operator's file. False when memory ran out.
bool read_interface_list(bool* named) {
  sniffdev_free();
  bool memory_ok = true;
  if (configs.if_file) {
    // Read-only: nothing is written, and /etc may well be read-only (a
    // hardened unit's ProtectSystem makes it so). Without waiting for the
    // writer of a FIFO, and regular files only: a FIFO would hold the scan
    // until someone writes to it.
    file_ptr f;
    const int fd = open(configs.if_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
      LOG(LV_WARNING, "interface file [%s] cannot be read (%s): the built-in interfaces are used",
          configs.if_file, strerror(errno));
    } else if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
      LOG(LV_WARNING,
          "interface file [%s] is not a regular file: the built-in interfaces are used",
          configs.if_file);
      close(fd);
    } else {
      f.reset(fdopen(fd, "r"));
      if (!f) close(fd);
    }
    if (f) memory_ok = load_if_file(f.get());
  }
  *named = cnt_sniffdev > 0;
  if (memory_ok && !*named) load_default_dev();
  return memory_ok;
}

}  // namespace

void scan_dev() {
  LOG(LV_INFO, "scan all local network devices");
  bool named = false;
  if (read_interface_list(&named)) {
    if (!sniffdev) {
      LOG(LV_ERR_NOERRNO, "No designated local network devices");
    } else {
      LOG(LV_INFO, "array len before pacp %d", static_cast<int>(namelens.devsniff_array->len));
      open_captures(named);
    }
  }

  remove_unlisted();
  if (namelens.devsniff_array->len == 0)
    LOG(LV_WARNING, "no capture is open: no DNS answer reaches the cache");
}

void check_interfaces() {
  bool named = false;
  if (read_interface_list(&named) && sniffdev) {
    // The file's later names were tested as they were read; the first one
    // is taken as it is by a scan, and tested here.
    if (named && !check_ifname(sniffdev[0]))
      LOG(LV_WARNING, "interface [%s] of the interface file does not exist: not captured",
          sniffdev[0]);
    int present = 0;
    for (int i = 0; i < cnt_sniffdev; ++i) present += check_ifname(sniffdev[i]);
    if (!named && present == 0)
      LOG(LV_WARNING, "none of the built-in interfaces exists: no capture would open");
  }
  sniffdev_free();
}

void cb_read_packet(struct ev_loop* l, ev_io* w, int revents) {
  LOG_TRACE(w->fd, revents);
  devsniff* s = CONTAINER_OF(w, devsniff, io);
  int n = 0;
  bool more = false;
  if (read_capture(l, s, &n, &more) && window_wanted(n, more)) open_window(l, s, more);
}

void capture_flush_windows(struct ev_loop* l) {
  GPtrArray* a = namelens.devsniff_array;
  if (!a) return;
  for (guint i = 0; i < a->len;) {
    auto* s = static_cast<devsniff*>(g_ptr_array_index(a, i));
    // Only a capture inside its window holds frames back; an idle one is
    // watched, and its watcher's priority runs it before the lookups.
    if (s->sock < 0 || !ev_is_active(&s->window)) {
      ++i;
      continue;
    }
    int n = 0;
    bool more = false;
    // The window's timer stays as it is: it reads again at its end.
    if (read_capture(l, s, &n, &more)) ++i;  // else s left the array
  }
}
