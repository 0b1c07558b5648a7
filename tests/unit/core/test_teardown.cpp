// The exit-time teardown with live watchers: pending lookup replies (write
// watchers and retry timers) and cached domains (two timers each) at the
// moment cleanup runs, as on a SIGTERM while a peer stalls. libev keeps
// pointers to active watchers in its heaps and writes into them whenever
// another watcher stops, so a record released with its watcher still active
// is written to after it is gone.
// The EXPECTs at the end only check that cleanup released every table;
// they cannot fail on that write, which corrupts nothing this test looks
// at, so a plain Release run passes either way. What fails on it is the
// valgrind_teardown CTest, which runs this test under valgrind. The ASan
// tree runs it too and catches such faults in our own code, but not the
// write itself: libev is not instrumented by the sanitizers.
#include <ev.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/namelens.h"
#include "lookup/packet.h"
#include "lookup/server_cb.h"

namespace {

TEST(Teardown, CleanupStopsEveryWatcherBeforeItsRecordGoes) {
  config_init(&configs);
  configs.debug = 0x03;
  loop = ev_default_loop(0);
  ASSERT_NE(nullptr, loop);
  namelens_init(&namelens);

  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));

  // Domains first, so that their timers sit in the heap among and after
  // the packets' timers: stopping them later moves the packets' entries.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "d" + std::to_string(i) + ".example";
    ASSERT_NE(nullptr, domain_create(name.c_str(), 60 + i));
  }
  // Replies waiting for stalled peers, as the read callback leaves them:
  // some on their retry timer, one on its write watcher.
  for (int i = 0; i < 8; ++i) {
    packet* p = packet_alloc();
    packet_init(p);
    ev_io_init(&p->io, cb_server_write, sv[0], EV_WRITE);
    ev_timer_init(&p->retry, cb_server_retry, 0.01 * (i + 1), 0.);
    if (i == 0)
      ev_io_start(loop, &p->io);
    else
      ev_timer_start(loop, &p->retry);
    packets_push_tail(namelens.busy_packets, p);
  }
  for (int i = 40; i < 60; ++i) {
    const std::string name = "d" + std::to_string(i) + ".example";
    ASSERT_NE(nullptr, domain_create(name.c_str(), 60 + i));
  }

  cleanup();
  EXPECT_EQ(nullptr, loop);
  EXPECT_EQ(nullptr, namelens.idle_packets);
  EXPECT_EQ(nullptr, namelens.busy_packets);
  EXPECT_EQ(nullptr, namelens.domain_table);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
