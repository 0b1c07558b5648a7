// In-process adds to nftables sets: the native form "@FAMILY TABLE SET" of
// a blacklist command line or of a pattern group's command line. Instead
// of a shell that runs `nft add element` for every address, one netlink
// socket held for the life of the daemon sends the adds through libnftnl.
//
// A set's key type, flags and default timeout are learnt once, by asking
// the kernel for the set, and learnt afresh after any refusal (a table or
// set deleted and made again, perhaps of another type, goes on working).
// Addresses go only to sets of their own type: an IPv4 address to an
// ipv4_addr set, an IPv6 address to an ipv6_addr set; anything else is
// refused as "of another type", never converted. A set with a default
// timeout gets that timeout on every element it is given, so that an
// address answered again stays for the whole timeout where the kernel
// renews it. An interval set takes a single address as the range
// [a, a+1): a start element and an end element flagged as such (none
// after the last address of the family, where the range runs to the end).
//
// With a loop, adds are queued per set and sent at one point of each loop
// turn (a prepare watcher, before the loop next waits), or at once when a
// set has NFT_NATIVE_SET_BATCH of them waiting: every set's adds of the
// turn go in one netlink batch (more when it would pass
// NFT_NATIVE_BATCH_BYTES), one message per set. The kernel runs a batch as
// one transaction: a message it refuses undoes the whole batch, and names
// itself. Then the refused set is learnt afresh, its adds are sent one per
// message to find the addresses refused, and the rest goes again. An
// address already in the set, or inside a range the set holds, is no
// refusal. An add refused (no such table or set, a set of another type, a
// full set) is reported at ERR once per set and reason, since the same
// refusal would otherwise repeat for every address; the other sets and
// addresses go on. Without a loop every add is sent at once. Main thread
// only.
//
// IPv6: with --ipv6 the cache's AAAA answers come here for ipv6_addr sets
// (nft_native_takes keeps each family to the sets that can hold it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ev_loop;
struct nft_native;

// A set's adds waiting before they are sent at once, whatever the loop does.
constexpr size_t NFT_NATIVE_SET_BATCH = 256;
// Bytes of one netlink batch, at most: well below a netlink socket's send
// buffer, and a loop turn's work stays bounded.
constexpr size_t NFT_NATIVE_BATCH_BYTES = 64 * 1024;
// The kernel's longest table or set name (NFT_NAME_MAXLEN less its NUL).
constexpr size_t NFT_NATIVE_NAME_MAX = 255;

// A native form, parsed.
struct nft_form {
  uint8_t family = 0;  // NFPROTO_* of the table
  std::string table;
  std::string set;
  // "FAMILY TABLE SET" with one blank between the words: how logs and the
  // ipset log's set column name it.
  std::string text;
};

// Whether a command line is of the native form (its first byte is '@').
inline bool nft_form_line(const char* line) { return line && line[0] == '@'; }

// Parses a line of the native form: '@', then exactly three words
// separated by blanks or tabs: a family (ip, ip6, inet, arp, bridge,
// netdev), a table and a set, each name at most NFT_NATIVE_NAME_MAX bytes.
// True with *out filled; false with the reason in *why (when not null).
bool nft_form_parse(const char* line, nft_form* out, std::string* why);

// For the loaders: a line of the native form that does not parse gets one
// WARNING naming `file` and is skipped whenever it is selected. True for
// every other line.
bool nft_form_check(const char* line, const char* file);

// The nft command a native form stands for with one address, as a dry run
// prints it: "nft add element inet fw web { 192.0.2.1 }".
std::string nft_form_command(const nft_form& f, const char* address);

// A handle. With a loop, adds are batched and sent from a prepare watcher
// on it; the handle must then be freed before the loop is destroyed. The
// netlink socket opens at the first send (close-on-exec) and again after a
// failure.
nft_native* nft_native_alloc(struct ev_loop* l = nullptr);
// Sends what is still queued, stops the watcher, and frees. Null is ignored.
void nft_native_free(nft_native* n);

// The "FAMILY TABLE SET" text of the line's form, held by the handle, or
// null for a line that does not parse (its WARNING came at load).
const char* nft_native_set_text(nft_native* n, const char* line);

// Adds one address to the set that the line names: family AF_INET with 4
// bytes or AF_INET6 with 16 bytes, network order. Without a loop: 0 when
// the address is in the set afterwards, -1 when it was refused. With a
// loop: 0 when queued, -1 for a line that does not parse or an address
// family other than these two (refusals found when the batch is sent are
// logged then).
int nft_native_add(nft_native* n, const char* line, int family, const void* addr);

// Whether the line's set can hold an address of the family (AF_INET or
// AF_INET6): an ip table's sets IPv4 ones, an ip6 table's IPv6 ones, any
// other by the set's key type, learnt from the kernel once (a set that
// cannot be learnt: IPv4 only, whose add then tells why).
bool nft_native_takes(nft_native* n, const char* line, int family);

// What a handle has done since it was made.
struct nft_native_counters {
  uint64_t batches;   // netlink batches sent
  uint64_t learnt;    // sets asked for (their type, flags and timeout)
  uint64_t added;     // addresses the kernel took (an address already there counts)
  uint64_t refused;   // addresses refused
};
nft_native_counters nft_native_get_counters(const nft_native* n);
