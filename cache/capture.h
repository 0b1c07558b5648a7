// Live captures on the listed interfaces. scan_dev reads the interface
// list (the first line of the interface file, else the built-in names) and
// brings the set of live captures in line with it: it opens captures for new
// names and closes those whose names left the list. cb_read_packet hands
// each capture's buffered frames to parse_packet. Main thread only.
#pragma once

#include <ev.h>
#include <pcap/pcap.h>

extern const char* const default_dev[5];
extern const char filter_rule[];
extern const char filter_rule_ssl[];
// libpcap error text; the query-log capture uses it during its own set-up.
extern char errbuf[PCAP_ERRBUF_SIZE];

void scan_dev();
void load_default_dev();
bool check_ifname(const char* name);
void cb_read_packet(struct ev_loop* l, ev_io* w, int revents);
