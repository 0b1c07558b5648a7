// Live captures on the listed interfaces. The interface list (`sniffdev`,
// `cnt_sniffdev`) comes from the first line of the interface file, else from
// the built-in names. scan_dev rebuilds that list and brings the set of live
// captures (`devsniff_array`) in line with it: it opens a capture for every
// listed name that has none, and closes those whose names left the list;
// captures that stay are never touched. Each capture's read watcher runs
// cb_read_packet on the main loop, which reads the waiting frames in batches
// and hands them to parse_packet; a short window after each read lets the
// frames of a busy link gather for the next batch. Main thread only.
#pragma once

#include <ev.h>
#include <pcap/pcap.h>

#include "core/owned.h"

struct devsniff;

// The five names used when the interface file names none.
extern const char* const default_dev[5];
// Capture filters: DNS answers with RCODE 0, and in the TLS variant also TCP
// segments that begin a TLS ServerHello right after the TCP header, at the
// header's own length (options included).
extern const char filter_rule[];
extern const char filter_rule_ssl[];
// Clauses after filter_rule: DNS answers over TCP (--tcp_answers), TLS
// ServerHello segments (sniffer_ssl; filter_rule_ssl is filter_rule with it).
extern const char filter_tcp_answers[];
extern const char filter_tls[];
// Clauses of --ipv6: DNS answers and (sniffer_ssl) ServerHello segments
// over IPv6, each behind its IPv4 counterpart.
extern const char filter_ipv6[];
extern const char filter_tls_ipv6[];
// The live captures' filter for the settings in configs.
std::string capture_filter();
// Bytes of a frame that a live capture keeps; the parser never sees more.
constexpr int CAPTURE_SNAPLEN = 8192;
// An interface capture is a packet socket of its own, read with recvmmsg
// in batches; nothing is mapped. Its receive buffer bounds the kernel
// memory that frames waiting for the daemon may hold: the kernel counts
// each frame at its buffer's true size (about 1-2 KB for a small answer,
// whatever the snapshot length), and drops the frames that would pass the
// bound (the drop report tells). 8 MiB hold about 6,000 answers of a burst.
constexpr int CAPTURE_RCVBUF_BYTES = 8 << 20;
// Frames read by one recvmmsg, and batches read in one turn of the loop
// before the loop gets to serve its other watchers.
constexpr int CAPTURE_BATCH = 64;
constexpr int CAPTURE_BATCHES_PER_TURN = 16;
// After a read that brought frames, the capture is not watched for this long
// before it is read again: under load the frames of the window are read in
// one batch, one wake-up for all of them, instead of one wake-up each. A
// frame that arrives while the capture is idle is read at once; one that
// arrives inside a window waits at most the window. A window that brings
// nothing hands the capture back to its read watcher.
// A lookup never waits for a window: it reads every capture inside its
// window first (capture_flush_windows), so the window bounds how long a name
// takes to reach the rules under load, not to reach a lookup. It stays
// short because a passive filler races the client's first packet to the
// set: a client that resolves names one after another sees each answer
// within a window of the one before.
constexpr double CAPTURE_WINDOW_SECONDS = 0.00025;
// A window opens, and goes on, only after a read that found this many
// frames waiting: frames that come faster than the loop wakes up for them.
// A lone frame means the capture keeps up frame by frame, and a window
// after it would only hold back the next answer of a client that resolves
// names one after another, whose first packet races its address to the set.
constexpr int CAPTURE_WINDOW_MIN_FRAMES = 2;
// libev priority of the interface captures' watchers, above the lookup
// socket's (the default, 0).
constexpr int CAPTURE_PRIORITY = 1;
// The query log's capture on "any": libpcap's block ring (TPACKET_V3), so
// that its thread wakes up once per block of frames, handed over when the
// block is full or CAPTURE_BLOCK_TIMEOUT_MS after its first frame.
constexpr int CAPTURE_BLOCK_TIMEOUT_MS = 100;
// Frees each name of the interface list (sniffdev, cache/cache.h) and the array and leaves the list empty (no array, count
// 0); does nothing when there is no list.
void sniffdev_free();
// Reads every interface capture that is inside its coalescing window, so
// that the frames it holds back reach the cache now; the lookup socket's
// callback calls it before it answers. A capture whose read fails is
// released as by its own watcher.
void capture_flush_windows(struct ev_loop* l);


// pcap_open_live(name, CAPTURE_SNAPLEN, 0, CAPTURE_BLOCK_TIMEOUT_MS, err)
// in libpcap's block mode (immediate mode off), a kernel ring of ring_bytes
// and the descriptor close-on-exec: the query log's "any" capture. On
// failure err (PCAP_ERRBUF_SIZE bytes) holds "NAME: reason" and *no_device
// tells whether the interface simply does not exist.
pcap_ptr capture_open(const char* name, int ring_bytes, char* err, bool* no_device);

// Logs the frames the kernel dropped since the last line ("[NAME] kernel
// dropped N frames (M in all)", NAME "any" for the record without one),
// looking at the kernel's count at most once per second of `now` (the
// loop's time). Either thread, for its own record.
void capture_check_drops(devsniff* s, double now);
// Brings s->kernel_drops up to the kernel's count now, without a line (the
// next capture_check_drops logs what it added). False when the kernel
// cannot be asked. The capture's own thread.
bool capture_read_drops(devsniff* s);

// The steps of a live capture once it is open and its record holds the
// handle: non-blocking mode, the filter `rule` compiled (optimize as
// pcap_compile takes it) and installed, and the read watcher started on `l`
// with callback cb: the query log's "any" capture. Each failure is logged where it happens, with libpcap's
// text ("pcap_setnonblock() error:%s", "pcap_compile() error:%s",
// "pcap_setfilter() error:%s"), and gives -1 with the watcher not started;
// the caller then releases the record. Otherwise the descriptor, after
// "ready sniff on NAME(fd = N)" (NAME "any" for a record without one).
// err: PCAP_ERRBUF_SIZE bytes of the calling thread's own. Either thread,
// for its own record and loop.
int capture_start(devsniff* s, const char* rule, int optimize, struct ev_loop* l,
                  void (*cb)(struct ev_loop*, ev_io*, int), char* err);

// Rebuilds the interface list and the captures. Failures are only logged;
// a name that cannot be opened now stays listed and is tried by the next
// scan. Runs at start-up and on the rescan signal.
void scan_dev();
// For --check: reads the interface list as a scan does and reports, with a
// WARNING each, a file that cannot be read and named interfaces that do not
// exist (or, without a file, that none of the built-in ones does). Opens no
// capture and leaves the list empty.
void check_interfaces();
// Replaces the interface list by copies of default_dev. When memory runs
// out the list is left empty (no array, count 0).
void load_default_dev();
// True when the kernel knows an IPv4-configured interface of this name in
// the caller's network namespace.
bool check_ifname(const char* name);
// Follows the kernel's link events (rtnetlink) so that an interface of the
// list that appears, or is deleted and made again (PPP, VLAN, VPN, a bridge
// restarted), is captured again without the rescan signal: such an event
// runs scan_dev once the burst of events is over (LINK_SETTLE_SECONDS).
// Events of other interfaces, and state changes of a captured one, change
// nothing. When the kernel's socket cannot be had, a WARNING says so and
// rescans wait for the signal. Main thread; link_watch_stop before the loop
// goes.
constexpr double LINK_SETTLE_SECONDS = 0.2;
void link_watch_start();
void link_watch_stop();

// Read callback of an interface capture's io watcher: reads the waiting
// frames in batches, then opens the capture's coalescing window. When the
// read fails the capture is removed from devsniff_array and released,
// watchers included.
void cb_read_packet(struct ev_loop* l, ev_io* w, int revents);
