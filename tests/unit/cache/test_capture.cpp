// Interface list and live captures, each test in a network namespace of its
// own (made with unshare, gone with the test process), so the interfaces
// are known exactly: lo, and a veth pair va/vb whose va sends our frames.
// Needs root.
#include "daemon_state.h"
#include "test_util.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/capture.h"
#include "cache/dnsdata.h"
#include "core/configs.h"
#include "core/namelens.h"

namespace {

using test_util::count_of;
using test_util::ip;
using test_util::temp_dir;

constexpr const char* DEFAULTS[] = {"eth0", "eth3", "eth01", "eth02", "eth03"};

// va 10.9.0.1/24 sends to 10.9.0.2 (out of va); vb 10.9.1.1/24 sends to
// 10.9.1.2 (out of vb, so into va). Both peers are fixed neighbours, so no
// ARP is needed and every frame we send is the next one on the wire.
int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

bool make_veth() {
  return sh("ip link add va type veth peer name vb") == 0 &&
         sh("ip addr add 10.9.0.1/24 dev va") == 0 && sh("ip addr add 10.9.1.1/24 dev vb") == 0 &&
         sh("ip link set va up") == 0 && sh("ip link set vb up") == 0 &&
         sh("ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev va nud permanent") == 0 &&
         sh("ip neigh add 10.9.1.2 lladdr 02:00:00:00:00:03 dev vb nud permanent") == 0;
}

// What each open descriptor of process `pid` refers to, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> m;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(e.path(), lec);
    m[std::stoi(e.path().filename().string())] = lec ? "?" : target.string();
  }
  return m;
}

std::string show(const std::map<int, std::string>& m) {
  std::string s;
  for (const auto& [fd, target] : m) s += " " + std::to_string(fd) + "->" + target;
  return s;
}

// Starts a shell as the command runner does (posix_spawn, as popen) and
// returns the descriptors it holds once it runs, without the two pipes it is
// driven through on 0 and 1. Everything the daemon opened close-on-exec is
// gone by then; what remains came through the exec.
std::map<int, std::string> child_descriptors() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {{-1, strerror(errno)}};
  if (pipe2(out, O_CLOEXEC) != 0) {
    const std::string why = strerror(errno);
    close(in[0]);
    close(in[1]);
    return {{-1, why}};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char sh_path[] = "/bin/sh", dash_c[] = "-c", script[] = "echo ready; read x";
  char* argv[] = {sh_path, dash_c, script, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  std::map<int, std::string> m;
  if (rc != 0) {
    m[-1] = std::string("posix_spawn: ") + strerror(rc);
  } else {
    // "ready" comes from the shell itself, after the exec.
    char buf[16] = {};
    ssize_t got;
    do got = read(out[0], buf, sizeof buf - 1);
    while (got < 0 && errno == EINTR);
    if (got <= 0 || strncmp(buf, "ready", 5) != 0) m[-1] = "the shell did not start";
    else m = descriptors_of(pid);
    m.erase(0);
    m.erase(1);
  }
  close(in[1]);  // end of input: the shell's read returns and it exits
  close(out[0]);
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return m;
}

std::vector<std::string> listed() {
  std::vector<std::string> v;
  for (int i = 0; i < cnt_sniffdev; ++i) v.emplace_back(sniffdev[i]);
  return v;
}

std::vector<std::string> captured() {
  std::vector<std::string> v;
  for (guint i = 0; i < namelens.devsniff_array->len; ++i)
    v.emplace_back(static_cast<devsniff*>(g_ptr_array_index(namelens.devsniff_array, i))->name);
  return v;
}

devsniff* capture_of(const char* name) {
  for (guint i = 0; i < namelens.devsniff_array->len; ++i) {
    auto* s = static_cast<devsniff*>(g_ptr_array_index(namelens.devsniff_array, i));
    if (strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

// A DNS response for `name` (one label + "test") with one A record.
std::vector<uint8_t> dns_response(const char* label, const char* addr) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  m.push_back(static_cast<uint8_t>(strlen(label)));
  m.insert(m.end(), label, label + strlen(label));
  const uint8_t tail[] = {4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,               // question
                          0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4};  // answer
  m.insert(m.end(), tail, tail + sizeof tail);
  const uint32_t a = ip(addr);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  m.insert(m.end(), b, b + 4);
  return m;
}

// Sends a datagram from from:53 to to:5555.
void send_from_53(const char* from, const char* to, const std::vector<uint8_t>& payload) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = ip(from);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  a.sin_port = htons(5555);
  a.sin_addr.s_addr = ip(to);
  ASSERT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(payload.size()))
      << strerror(errno);
  close(s);
}

// Sends `count` copies of one answer from 10.9.0.1:53 out of va, without
// the loop running, so that nothing reads the capture meanwhile.
void flood_out_of_va(int count) {
  const auto payload = dns_response("burst", "203.0.113.9");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = ip("10.9.0.1");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  a.sin_port = htons(5555);
  a.sin_addr.s_addr = ip("10.9.0.2");
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                     sizeof a),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);
  close(s);
}

// Runs the main loop until pred holds or 10 s have passed (a bound for a
// broken build, not a measure); returns pred's final value.
template <class Pred>
bool run_until(Pred pred) {
  struct Guard {
    ev_timer t;
    bool expired = false;
  } g;
  ev_timer_init(&g.t, [](struct ev_loop*, ev_timer* w, int) {
    reinterpret_cast<Guard*>(w)->expired = true;
  }, 10.0, 0.0);
  ev_timer_start(loop, &g.t);
  while (!pred() && !g.expired) ev_run(loop, EVRUN_ONCE);
  ev_timer_stop(loop, &g.t);
  return pred();
}

class CaptureAsRootWithIpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "these tests need root (network namespaces, live captures)";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << strerror(errno);
    ASSERT_EQ(sh("ip link set lo up"), 0) << "iproute2 (ip) is needed";
    config_init(&configs);
    configs.debug = 0x07;
    daemon_.set_up();
    ASSERT_FALSE(dir_.path.empty());
    path_ = dir_.path + "/interfaces";
    configs.if_file = g_strdup(path_.c_str());
  }

  void TearDown() override {
    daemon_.destroy();  // the interface list too
    config_free(&configs);
    configs.if_file = nullptr;
  }

  void write_file(const std::string& content) {
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
  }

  // One scan with the file holding `content`; returns the log.
  std::string scan(const std::string& content) {
    write_file(content);
    testing::internal::CaptureStderr();
    scan_dev();
    return testing::internal::GetCapturedStderr();
  }

  temp_dir dir_{"nl-capture"};
  std::string path_;
  test_util::daemon_state daemon_;
};

TEST_F(CaptureAsRootWithIpLink, FirstLineOfTheFileMakesTheList) {
  ASSERT_TRUE(make_veth());
  const std::vector<std::string> defaults(std::begin(DEFAULTS), std::end(DEFAULTS));
  const std::string commas251(251, ','), commas252(252, ',');
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> expected;
  } cases[] = {
      {"one name", "lo\n", {"lo"}},
      {"no line end", "lo", {"lo"}},
      {"first name untested", "bogus,lo\n", {"bogus", "lo"}},
      {"first name verbatim", " lo\n", {" lo"}},
      {"later names tested", "lo,x,va\n", {"lo", "va"}},
      {"two misses tolerated", "lo,x,y,va\n", {"lo", "va"}},
      {"third miss ends the line", "lo,x,y,z,va\n", {"lo"}},
      {"blank after comma", "lo, va\n", {"lo"}},
      {"empty fields skipped", ",lo,,,va,\n", {"lo", "va"}},
      {"CRLF ending", "lo,va\r\n", {"lo", "va"}},
      {"several CRs", "lo,va\r\r\n", {"lo", "va"}},
      {"second line ignored", "lo\nva\n", {"lo"}},
      {"255 characters read", "lo" + commas251 + "va\n", {"lo", "va"}},
      {"the 256th character cut", "lo" + commas252 + "va\n", {"lo"}},
      {"empty first line", "\nlo\n", defaults},
      {"only commas", ",,,\n", defaults},
      {"empty file", "", defaults},
  };
  for (const Case& c : cases) {
    const std::string log = scan(c.content);
    EXPECT_EQ(listed(), c.expected) << c.what;
    EXPECT_EQ(cnt_sniffdev, static_cast<int>(c.expected.size())) << c.what;
    EXPECT_EQ(count_of(log, "load default dev"), c.expected == defaults ? 1u : 0u) << c.what;
    for (size_t i = 0; i < c.expected.size() && c.expected != defaults; ++i) {
      const std::string line = "load specified dev [" + std::to_string(i) + "]" + c.expected[i];
      EXPECT_EQ(count_of(log, line + "\n"), 1u) << c.what << ": " << line;
    }
  }
}

TEST_F(CaptureAsRootWithIpLink, WithoutUsableFileTheDefaultsAreListed) {
  const std::vector<std::string> defaults(std::begin(DEFAULTS), std::end(DEFAULTS));
  struct Case {
    const char* what;
    bool set_option;
    bool create;
  } cases[] = {{"no option", false, false}, {"no file", true, false}};
  for (const Case& c : cases) {
    g_free(configs.if_file);
    configs.if_file = c.set_option ? g_strdup(path_.c_str()) : nullptr;
    unlink(path_.c_str());
    testing::internal::CaptureStderr();
    scan_dev();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listed(), defaults) << c.what;
    EXPECT_NE(log.find("load default dev"), std::string::npos) << c.what;
    // None of them exists here: ENODEV is skipped without a line, and the
    // names stay listed for the next scan.
    EXPECT_EQ(log.find("pcap_open_live() error"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(namelens.devsniff_array->len, 0u) << c.what;
  }
}

TEST_F(CaptureAsRootWithIpLink, FileNotOpenableReadWriteCountsAsAbsent) {
  // Root writes to read-only files anyway; a directory cannot be opened "r+".
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  scan_dev();
  const std::string log = testing::internal::GetCapturedStderr();
  rmdir(path_.c_str());
  EXPECT_EQ(cnt_sniffdev, 5);
  EXPECT_NE(log.find("load default dev"), std::string::npos);
}

TEST_F(CaptureAsRootWithIpLink, CheckIfnameAsksTheKernel) {
  EXPECT_TRUE(check_ifname("lo"));
  EXPECT_FALSE(check_ifname("va"));
  ASSERT_TRUE(make_veth());
  EXPECT_TRUE(check_ifname("va"));
  EXPECT_FALSE(check_ifname(" va"));
  EXPECT_FALSE(check_ifname(std::string(300, 'x').c_str()));
}

TEST_F(CaptureAsRootWithIpLink, CapturesOpenOnceAndStay) {
  std::string log = scan("bogus,lo\n");
  EXPECT_EQ(captured(), std::vector<std::string>{"lo"});
  devsniff* lo = capture_of("lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_GT(lo->io.fd, 0);
  EXPECT_TRUE(ev_is_active(&lo->io));
  EXPECT_EQ(lo->io.cb, cb_read_packet);
  EXPECT_EQ(lo->sock, lo->io.fd);  // a packet socket of its own, no libpcap handle
  EXPECT_EQ(lo->handle, nullptr);
  EXPECT_GT(lo->window.fd, 0);
  EXPECT_FALSE(ev_is_active(&lo->window));
  EXPECT_NE(log.find("array len before pacp 0\n"), std::string::npos);
  EXPECT_NE(log.find("ready sniff on lo(fd = " + std::to_string(lo->io.fd) + ")\n"),
            std::string::npos);
  EXPECT_EQ(log.find("pcap_open_live() error"), std::string::npos) << log;  // bogus: ENODEV
  EXPECT_NE(log.find("length of namelens.devsniff_array 1\n"), std::string::npos);

  const int fd = lo->io.fd;
  log = scan("lo\n");
  EXPECT_NE(log.find("array len before pacp 1\n"), std::string::npos);
  EXPECT_NE(log.find("lo already sniffing\n"), std::string::npos);
  EXPECT_EQ(log.find("ready sniff on"), std::string::npos);
  EXPECT_EQ(capture_of("lo"), lo);
  EXPECT_EQ(lo->io.fd, fd);
}

TEST_F(CaptureAsRootWithIpLink, FilterFollowsTheTlsOption) {
  struct Case {
    gboolean ssl;
    const char* rule;
  } cases[] = {{1, filter_rule_ssl}, {0, filter_rule}};
  EXPECT_STREQ(filter_rule,
               "(udp and src port 53 and udp[11]&0x0f == 0) or (udp and ip[6:2]&0x1fff != 0)");
  EXPECT_STREQ(filter_rule_ssl,
               "(udp and src port 53 and udp[11]&0x0f == 0) or (udp and ip[6:2]&0x1fff != 0) or "
               "(tcp and tcp[(tcp[12]>>4)*4] == 0x16 and tcp[(tcp[12]>>4)*4+5] == 0x02)");
  for (const Case& c : cases) {
    configs.sniffer_ssl = c.ssl;
    const std::string log = scan("lo\n");
    EXPECT_NE(log.find(std::string("filter rule ") + c.rule + "\n"), std::string::npos) << log;
    EXPECT_EQ(captured(), std::vector<std::string>{"lo"});
    scan(",\n");  // the defaults: lo is closed, so the next case opens it anew
    EXPECT_TRUE(captured().empty());
  }
}

TEST_F(CaptureAsRootWithIpLink, DroppedNamesAreClosedInOrder) {
  ASSERT_TRUE(make_veth());
  scan("lo,va,vb\n");
  ASSERT_EQ(captured(), (std::vector<std::string>{"lo", "va", "vb"}));
  devsniff* vb = capture_of("vb");

  const std::string log = scan("vb\n");
  EXPECT_EQ(captured(), std::vector<std::string>{"vb"});
  EXPECT_EQ(capture_of("vb"), vb);
  // One removal per pass, each pass announced with the current length.
  const size_t l3 = log.find("length of namelens.devsniff_array 3\n");
  const size_t rlo = log.find("remove lo\n");
  const size_t l2 = log.find("length of namelens.devsniff_array 2\n");
  const size_t rva = log.find("remove va\n");
  const size_t l1 = log.find("length of namelens.devsniff_array 1\n");
  ASSERT_NE(l1, std::string::npos) << log;
  EXPECT_LT(l3, rlo);
  EXPECT_LT(rlo, l2);
  EXPECT_LT(l2, rva);
  EXPECT_LT(rva, l1);
  EXPECT_EQ(count_of(log, "remove "), 2u);
  EXPECT_NE(log.find("vb already sniffing\n"), std::string::npos);

  // The middle one of three leaves; the others keep their order.
  scan("lo,va,vb\n");
  ASSERT_EQ(captured(), (std::vector<std::string>{"vb", "lo", "va"}));
  scan("vb,va\n");
  EXPECT_EQ(captured(), (std::vector<std::string>{"vb", "va"}));
}

TEST_F(CaptureAsRootWithIpLink, OutgoingAnswersReachTheCache) {
  ASSERT_TRUE(make_veth());
  scan("va\n");
  ASSERT_EQ(captured(), std::vector<std::string>{"va"});

  // Into va (sent out of vb): not outgoing, so never parsed.
  send_from_53("10.9.1.1", "10.9.1.2", dns_response("inbound", "203.0.113.1"));
  // An error answer: the filter drops it.
  auto refused = dns_response("refused", "203.0.113.2");
  refused[3] = 0x85;
  send_from_53("10.9.0.1", "10.9.0.2", refused);
  // Out of va: cached for the client 10.9.0.2.
  send_from_53("10.9.0.1", "10.9.0.2", dns_response("outbound", "203.0.113.3"));

  testing::internal::CaptureStderr();
  const bool cached = run_until([] { return static_cast<unsigned>(ans_count()) > 0; });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cached) << log;
  EXPECT_NE(log.find("pcap_dispatch() return 1\n"), std::string::npos) << log;
  EXPECT_EQ(static_cast<unsigned>(ans_count()), 1u);

  const uint32_t client = ip("10.9.0.2");
  const uint32_t answer = ip("203.0.113.3");
  const char* name = nullptr;
  ASSERT_NE(domain_query(&client, &answer, &name), nullptr);
  EXPECT_STREQ(name, "outbound.test");
  EXPECT_EQ(log.find("inbound"), std::string::npos);
  EXPECT_EQ(log.find("refused"), std::string::npos);
}

TEST_F(CaptureAsRootWithIpLink, LostInterfaceIsRemovedAndReopenedByTheNextScan) {
  ASSERT_TRUE(make_veth());
  scan("lo,va\n");
  ASSERT_EQ(captured(), (std::vector<std::string>{"lo", "va"}));

  ASSERT_EQ(sh("ip link del va"), 0);
  testing::internal::CaptureStderr();
  const bool removed = run_until([] { return capture_of("va") == nullptr; });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed) << "libpcap reported no error for the deleted interface\n" << log;
  EXPECT_NE(log.find("[ERR]"), std::string::npos) << log;
  EXPECT_NE(log.find("pcap_dispatch() error:"), std::string::npos) << log;
  EXPECT_NE(log.find("delete the interface va\n"), std::string::npos) << log;
  EXPECT_EQ(captured(), std::vector<std::string>{"lo"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"lo", "va"}));

  ASSERT_TRUE(make_veth());
  const std::string again = scan("lo,va\n");
  EXPECT_NE(again.find("ready sniff on va(fd = "), std::string::npos) << again;
  EXPECT_NE(again.find("lo already sniffing\n"), std::string::npos) << again;
  EXPECT_EQ(captured(), (std::vector<std::string>{"lo", "va"}));
}

TEST_F(CaptureAsRootWithIpLink, InterfaceReplacedUnnoticedIsReopenedByTheNextScan) {
  // The capture never gets to see the deletion (its callback does not run
  // in between): the scan must not keep the dead capture as "already
  // sniffing", whether the name now belongs to a new interface or to none.
  ASSERT_TRUE(make_veth());
  scan("lo,va\n");
  ASSERT_EQ(captured(), (std::vector<std::string>{"lo", "va"}));

  ASSERT_EQ(sh("ip link del va"), 0);
  ASSERT_TRUE(make_veth());
  const std::string log = scan("lo,va\n");
  EXPECT_EQ(log.find("va already sniffing"), std::string::npos) << log;
  EXPECT_NE(log.find("delete the interface va\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ready sniff on va(fd = "), std::string::npos) << log;
  EXPECT_NE(log.find("lo already sniffing\n"), std::string::npos) << log;
  EXPECT_EQ(captured(), (std::vector<std::string>{"lo", "va"}));

  // Listed first, a name is taken untested: a capture whose interface is
  // gone for good is closed by the scan, and the name waits in the list.
  ASSERT_EQ(sh("ip link del va"), 0);
  const std::string gone = scan("va,lo\n");
  EXPECT_NE(gone.find("delete the interface va\n"), std::string::npos) << gone;
  EXPECT_EQ(captured(), std::vector<std::string>{"lo"});
  EXPECT_EQ(listed(), (std::vector<std::string>{"va", "lo"}));
}

TEST_F(CaptureAsRootWithIpLink, KernelDropsAreLoggedAtMostOncePerSecond) {
  // More answers than the receive buffer holds, while nothing reads it: the
  // kernel drops the rest. Each waiting frame counts at least 512 bytes of
  // the buffer (the kernel's share of a frame is its buffer's true size).
  ASSERT_TRUE(make_veth());
  scan("va\n");
  devsniff* va = capture_of("va");
  ASSERT_NE(va, nullptr);
  const int burst = CAPTURE_RCVBUF_BYTES / 512 + 2000;

  flood_out_of_va(burst);
  testing::internal::CaptureStderr();
  cb_read_packet(loop, &va->io, EV_READ);
  std::string log = testing::internal::GetCapturedStderr();
  const unsigned first = va->kernel_drops;
  ASSERT_GT(first, 0u) << "the buffer held " << burst << " frames";
  EXPECT_EQ(count_of(log, "[WARNING]"), 1) << log;
  EXPECT_NE(log.find("[va] kernel dropped " + std::to_string(first) + " frames (" +
                     std::to_string(first) + " in all)\n"),
            std::string::npos)
      << log;
  // The read took one turn's worth at most, with the rest left waiting.
  EXPECT_EQ(va->frames, static_cast<uint64_t>(CAPTURE_BATCH * CAPTURE_BATCHES_PER_TURN));

  // Within the second (the loop's clock has not moved): counted, not logged.
  flood_out_of_va(burst);
  testing::internal::CaptureStderr();
  cb_read_packet(loop, &va->io, EV_READ);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("kernel dropped"), std::string::npos) << log;
  EXPECT_EQ(va->kernel_drops, first);

  // A second later the growth since the last line is logged, with the total.
  va->drops_checked_at -= 1.0;
  flood_out_of_va(10);
  testing::internal::CaptureStderr();
  cb_read_packet(loop, &va->io, EV_READ);
  log = testing::internal::GetCapturedStderr();
  ASSERT_GT(va->kernel_drops, first);
  EXPECT_NE(log.find("[va] kernel dropped " + std::to_string(va->kernel_drops - first) +
                     " frames (" + std::to_string(va->kernel_drops) + " in all)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(va->drops_logged, va->kernel_drops);
}

TEST_F(CaptureAsRootWithIpLink, FramesOfAWindowAreReadTogetherAndAQuietWindowEndsIt) {
  // A lone answer is read as soon as it comes and opens no window: the
  // capture keeps up frame by frame. A read that finds several frames
  // waiting opens one: the read watcher rests, and what comes meanwhile is
  // read in one go by the window's timer. A window that brings fewer than
  // two frames gives the capture back to its read watcher.
  ASSERT_TRUE(make_veth());
  scan("va\n");
  devsniff* va = capture_of("va");
  ASSERT_NE(va, nullptr);
  send_from_53("10.9.0.1", "10.9.0.2", dns_response("first", "203.0.113.20"));
  ASSERT_TRUE(run_until([va] { return va->frames == 1; }));
  EXPECT_TRUE(ev_is_active(&va->io));
  EXPECT_FALSE(ev_is_active(&va->window));

  // Sent before the loop runs again: one read finds both.
  flood_out_of_va(2);
  ASSERT_TRUE(run_until([va] { return va->frames == 3; }));
  EXPECT_FALSE(ev_is_active(&va->io));
  EXPECT_TRUE(ev_is_active(&va->window));

  // Sent before the window ends (nothing runs the loop meanwhile).
  flood_out_of_va(5);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_until([va] { return va->frames == 8; }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("pcap_dispatch() return 5\n"), std::string::npos) << log;
  EXPECT_TRUE(ev_is_active(&va->window));

  // One frame in the next window: it is read, and the window ends.
  send_from_53("10.9.0.1", "10.9.0.2", dns_response("last", "203.0.113.21"));
  ASSERT_TRUE(run_until([va] { return ev_is_active(&va->io); }));
  EXPECT_FALSE(ev_is_active(&va->window));
  EXPECT_EQ(va->frames, 9u);
  const uint32_t client = ip("10.9.0.2");
  const uint32_t first = ip("203.0.113.20"), burst = ip("203.0.113.9"), last = ip("203.0.113.21");
  const char* name = nullptr;
  EXPECT_NE(domain_query(&client, &first, &name), nullptr);
  EXPECT_NE(domain_query(&client, &burst, &name), nullptr);
  EXPECT_NE(domain_query(&client, &last, &name), nullptr);
}

TEST_F(CaptureAsRootWithIpLink, FlushReadsWhatAWindowHoldsBack) {
  // A lookup reads the captures inside their windows before it answers: an
  // answer that came during the window is in the cache without waiting for
  // the window's end, and the window runs on. An idle capture is left to
  // its read watcher.
  ASSERT_TRUE(make_veth());
  scan("va\n");
  devsniff* va = capture_of("va");
  ASSERT_NE(va, nullptr);
  capture_flush_windows(loop);  // idle: nothing read, nothing changed
  EXPECT_TRUE(ev_is_active(&va->io));
  EXPECT_EQ(va->frames, 0u);

  // Two answers that one read finds together open a window.
  send_from_53("10.9.0.1", "10.9.0.2", dns_response("opens", "203.0.113.30"));
  send_from_53("10.9.0.1", "10.9.0.2", dns_response("opens2", "203.0.113.32"));
  ASSERT_TRUE(run_until([va] { return va->frames == 2; }));
  ASSERT_TRUE(ev_is_active(&va->window));

  send_from_53("10.9.0.1", "10.9.0.2", dns_response("held", "203.0.113.31"));
  const uint32_t client = ip("10.9.0.2"), held = ip("203.0.113.31");
  const char* name = nullptr;
  EXPECT_EQ(domain_query(&client, &held, &name), nullptr);
  capture_flush_windows(loop);
  EXPECT_EQ(va->frames, 3u);
  ASSERT_NE(domain_query(&client, &held, &name), nullptr);
  EXPECT_STREQ(name, "held.test");
  EXPECT_TRUE(ev_is_active(&va->window));
  EXPECT_FALSE(ev_is_active(&va->io));
}

TEST_F(CaptureAsRootWithIpLink, ChildrenInheritNoCaptureDescriptor) {
  // A child started before any capture shows what the test's own process
  // passes on (the harness may leak a descriptor or two into it); a child
  // started with three captures open must hold exactly the same.
  ASSERT_TRUE(make_veth());
  const auto before = child_descriptors();
  ASSERT_EQ(before.count(-1), 0u) << before.at(-1);
  const size_t own_before = descriptors_of(getpid()).size();

  scan("lo,va,vb\n");
  ASSERT_EQ(captured(), (std::vector<std::string>{"lo", "va", "vb"}));
  // Each capture holds at least its packet socket.
  ASSERT_GE(descriptors_of(getpid()).size(), own_before + 3);

  const auto after = child_descriptors();
  EXPECT_EQ(after, before) << "before the captures:" << show(before)
                           << "\nwith three captures:" << show(after);
}

TEST_F(CaptureAsRootWithIpLink, InterfaceFileIsReadOnlyWhenRegular) {
  // A FIFO would hold the scan until someone writes to it, a device is no
  // list of names: either is refused at once with a WARNING and the
  // built-in names serve; the scan leaves no descriptor of the file behind,
  // and children see none.
  configs.debug = 0x04;
  const auto before = child_descriptors();
  ASSERT_EQ(before.count(-1), 0u) << before.at(-1);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0) << strerror(errno);
  const std::string zero = path_ + ".zero";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& file : {path_, zero}) {
    g_free(configs.if_file);
    configs.if_file = g_strdup(file.c_str());
    testing::internal::CaptureStderr();
    scan_dev();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("interface file [" + file + "] is not a regular file: the built-in "
                       "interfaces are used"),
              std::string::npos)
        << err;
    EXPECT_EQ(listed(), (std::vector<std::string>{"eth0", "eth3", "eth01", "eth02", "eth03"}));
  }
  std::filesystem::remove(path_);
  write_file("lo\n");
  g_free(configs.if_file);
  configs.if_file = g_strdup(path_.c_str());
  scan_dev();
  EXPECT_EQ(listed(), std::vector<std::string>{"lo"});
  for (const auto& [fd, target] : descriptors_of(getpid())) EXPECT_NE(target, path_) << fd;
  EXPECT_EQ(child_descriptors(), before);
}

// The TLS filter run by libpcap itself over crafted Ethernet frames: a
// ServerHello is found behind a TCP header of any length, options
// included, and nothing else of TCP passes.
TEST(CaptureFilter, ServerHelloBehindTcpHeadersOfEveryLength) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN);
  ASSERT_NE(dead, nullptr);
  bpf_program prog{};
  ASSERT_EQ(pcap_compile(dead, &prog, filter_rule_ssl, 0, PCAP_NETMASK_UNKNOWN), 0)
      << pcap_geterr(dead);
  // Ethernet + IPv4 (20 bytes) + TCP with `tcp_len` bytes of header, then
  // `payload`.
  auto frame = [](size_t tcp_len, std::vector<uint8_t> payload) {
    std::vector<uint8_t> f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    const size_t ip_len = 20 + tcp_len + payload.size();
    f.insert(f.end(), {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len),
                       0, 0, 0x40, 0, 64, 6, 0, 0, 203, 0, 113, 10, 10, 0, 0, 2});
    std::vector<uint8_t> tcp(tcp_len, 0);
    tcp[0] = 0x01;
    tcp[1] = 0xBB;  // source port 443
    tcp[12] = static_cast<uint8_t>((tcp_len / 4) << 4);
    tcp[13] = 0x18;  // ACK, PSH
    for (size_t i = 20; i < tcp_len; ++i) tcp[i] = 0x01;  // NOP options
    f.insert(f.end(), tcp.begin(), tcp.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  const std::vector<uint8_t> hello = {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0, 0, 0x3c, 0x03, 0x03};
  const std::vector<uint8_t> finished = {0x16, 0x03, 0x03, 0x00, 0x40, 0x14, 0, 0, 0x0c};
  const std::vector<uint8_t> data = {0x17, 0x03, 0x03, 0x00, 0x40, 0x02};
  struct row {
    const char* what;
    size_t tcp_len;
    std::vector<uint8_t> payload;
    bool passes;
  };
  const row rows[] = {
      {"bare 20-byte header", 20, hello, true},
      {"timestamps: 32-byte header", 32, hello, true},
      {"the longest header, 60 bytes", 60, hello, true},
      {"another handshake message", 32, finished, false},
      {"application data", 32, data, false},
      {"a ServerHello at byte 20 of a 32-byte header is an option, not a record", 32, {}, false},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> f = frame(r.tcp_len, r.payload);
    if (r.payload.empty()) {
      // The would-be record bytes sit where a 20-byte header would end.
      f[14 + 20 + 20] = 0x16;
      f[14 + 20 + 25] = 0x02;
    }
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    EXPECT_EQ(pcap_offline_filter(&prog, &h, f.data()) != 0, r.passes) << r.what;
  }
  pcap_freecode(&prog);
  pcap_close(dead);
}

// With --tcp_answers every segment from port 53 passes, those without
// payload too (a SYN-ACK, a FIN): the TLS clause's loads fall behind such a
// segment, and an out-of-bounds load rejects the whole filter, so it must
// come after the clause that passes them.
TEST(CaptureFilter, SegmentsFromPort53PassWithTcpAnswers) {
  config_init(&configs);
  configs.tcp_answers = TRUE;
  const std::string rule = capture_filter();
  configs.tcp_answers = FALSE;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN);
  ASSERT_NE(dead, nullptr);
  bpf_program prog{};
  ASSERT_EQ(pcap_compile(dead, &prog, rule.c_str(), 0, PCAP_NETMASK_UNKNOWN), 0)
      << pcap_geterr(dead);
  auto segment = [](uint16_t sport, uint8_t flags, size_t payload) {
    std::vector<uint8_t> f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    const size_t ip_len = 20 + 32 + payload;
    f.insert(f.end(), {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len),
                       0, 0, 0x40, 0, 64, 6, 0, 0, 198, 51, 100, 53, 10, 0, 0, 2});
    std::vector<uint8_t> tcp(32, 1);
    tcp[0] = static_cast<uint8_t>(sport >> 8);
    tcp[1] = static_cast<uint8_t>(sport);
    tcp[2] = 0x9c;
    tcp[3] = 0x40;
    tcp[12] = 0x80;
    tcp[13] = flags;
    f.insert(f.end(), tcp.begin(), tcp.end());
    f.insert(f.end(), payload, 0);
    return f;
  };
  struct row {
    const char* what;
    uint16_t sport;
    uint8_t flags;
    size_t payload;
    bool passes;
  };
  const row rows[] = {
      {"SYN-ACK from 53", 53, 0x12, 0, true},
      {"a bare ACK from 53", 53, 0x10, 0, true},
      {"data from 53", 53, 0x18, 60, true},
      {"FIN from 53", 53, 0x11, 0, true},
      {"data from another port", 8080, 0x18, 60, false},
  };
  for (const row& r : rows) {
    const auto f = segment(r.sport, r.flags, r.payload);
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    EXPECT_EQ(pcap_offline_filter(&prog, &h, f.data()) != 0, r.passes) << r.what;
  }
  pcap_freecode(&prog);
  pcap_close(dead);
}

}  // namespace
