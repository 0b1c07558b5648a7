// The command runner with the real shell: expansion of "$IP", suppression
// of duplicates, output read in pieces, the cap on commands at once with its
// ordered, deduplicated wait queue, a start that fails for lack of
// descriptors and is retried, commands that close their output and run on,
// what a child inherits, and the built-in ipset form into a real kernel set
// in a private network namespace with its query-log record.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "querylog/dblog.h"
#include "rules/exclude.h"
#include "rules/runner.h"
#include "rules_util.h"

namespace {

using rules_test::RulesTest;
using rules_test::write_file;

class Runner : public RulesTest {
 protected:
  std::string out;
  void SetUp() override {
    RulesTest::SetUp();
    out = path("out");
  }
  std::string pidfile;
  void TearDown() override {
    // A long-running command of a failed test must not outlive it.
    if (const pid_t pid = sleeper_pid(); pid > 0) (void)kill(pid, SIGKILL);
    RulesTest::TearDown();
  }

  // A command that writes its shell's pid, detaches from every output of
  // ours and sleeps for ten minutes.
  std::string sleeper(bool close_output) {
    pidfile = path("pid");
    return "echo $$ > " + pidfile + "; exec 2>/dev/null" + (close_output ? " >/dev/null" : "") +
           "; exec sleep 600 # $IP";
  }
  pid_t sleeper_pid() const {
    if (pidfile.empty()) return 0;
    const std::string text = rules_test::read_file(pidfile);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  // Runs the loop until `done` holds, at most `guard` seconds.
  static bool run_until(const std::function<bool()>& done, double guard = 30.0) {
    struct ticker {
      ev_timer t;
      ticker() {
        ev_timer_init(&t, [](struct ev_loop*, ev_timer*, int) {}, 0.01, 0.01);
        ev_timer_start(loop, &t);
      }
      ~ticker() { ev_timer_stop(loop, &t); }
    } tick;
    const double until = ev_time() + guard;
    while (!done() && ev_time() < until) ev_run(loop, EVRUN_ONCE);
    return done();
  }
};

TEST_F(Runner, ExpansionReachesTheShellAsWritten) {
  configs.debug = 0x08;
  struct row {
    std::string tmpl;
    std::string address;
    std::string command;
  };
  const row rows[] = {
      {"add $IP", "192.0.2.1", "add 192.0.2.1"},
      {"a $IP b $IP c", "10.0.0.1", "a 10.0.0.1 b $IP c"},
      {"$IP$IP", "1.2.3.4", "1.2.3.4$IP"},
      {"no address", "1.2.3.4", "no address"},
      {"", "1.2.3.4", ""},
      {"$I P $IPX", "255.255.255.255", "$I P 255.255.255.255X"},
  };
  for (const auto& r : rows) {
    testing::internal::CaptureStderr();
    run_command(r.tmpl.c_str(), r.address.c_str());
    const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(rules_test::count_msg(msgs, "command = [" + r.command + "]"), 1) << r.tmpl;
    run_until_idle();
  }
  // The second "$IP" is the shell's (unset) variable.
  run_command(("echo \"$IP $IP.\" >> " + out).c_str(), "192.0.2.8");
  run_until_idle();
  EXPECT_EQ(rules_test::file_lines(out), std::vector<std::string>{"192.0.2.8 ."});
}

TEST_F(Runner, SameTextRunsOnceWhileItRuns) {
  const std::string cmd = "echo $IP >> " + out;
  testing::internal::CaptureStderr();
  run_command(cmd.c_str(), "192.0.2.1");
  run_command(cmd.c_str(), "192.0.2.1");  // still in child_table: the loop has not run
  run_command(cmd.c_str(), "192.0.2.2");
  const std::string tmpl_only = "echo fixed >> " + out;
  run_command(tmpl_only.c_str(), "192.0.2.1");
  run_command(tmpl_only.c_str(), "192.0.2.2");  // no "$IP": the same text
  EXPECT_EQ(g_hash_table_size(namelens.child_table), 3u);
  run_until_idle();
  (void)testing::internal::GetCapturedStderr();
  auto lines = rules_test::file_lines(out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "fixed"}));
  // Ended: the same text starts again.
  run_command(cmd.c_str(), "192.0.2.1");
  run_until_idle();
  EXPECT_EQ(rules_test::file_lines(out).size(), 4u);
}

TEST_F(Runner, OutputIsReadInPiecesUntilItsEnd) {
  testing::internal::CaptureStderr();
  run_command("head -c 1000 /dev/zero; echo $IP", "192.0.2.1");
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  // 1010 bytes in reads of at most 128, then the end.
  EXPECT_GE(rules_test::count_msg(msgs, "command = 'head -c 1000 /dev/zero; echo 192.0.2.1'"), 9);
  EXPECT_EQ(rules_test::count_msg(msgs, "read done"), 1);
  EXPECT_EQ(g_hash_table_size(namelens.child_table), 0u);
}

TEST_F(Runner, BoundedInOrderAndDeduplicatedWhileWaiting) {
  // Every command waits for a gate file, so that the cap is reached for sure.
  const std::string gate = path("gate");
  const unsigned n = RUNNER_MAX_CHILDREN + 36;
  auto command = [&](unsigned i) {
    return "while [ ! -e " + gate + " ]; do sleep 0.02; done; echo " + std::to_string(i) +
           " $IP >> " + out;
  };
  testing::internal::CaptureStderr();
  for (unsigned i = 0; i < n; ++i) run_command(command(i).c_str(), "192.0.2.1");
  // A burst starts a few per loop iteration; the rest wait.
  EXPECT_EQ(runner_running(), RUNNER_STARTS_PER_TURN);
  EXPECT_EQ(runner_waiting(), n - RUNNER_STARTS_PER_TURN);
  unsigned most = 0;
  ASSERT_TRUE(run_until([&] {
    most = std::max(most, runner_running());
    return runner_waiting() == n - RUNNER_MAX_CHILDREN;
  }));
  EXPECT_EQ(runner_running(), RUNNER_MAX_CHILDREN);
  EXPECT_EQ(g_hash_table_size(namelens.child_table), RUNNER_MAX_CHILDREN);
  // Duplicates of a running and of a waiting command change nothing.
  run_command(command(3).c_str(), "192.0.2.1");
  run_command(command(80).c_str(), "192.0.2.1");
  EXPECT_EQ(runner_running(), RUNNER_MAX_CHILDREN);
  EXPECT_EQ(runner_waiting(), n - RUNNER_MAX_CHILDREN);
  write_file(gate, "");
  ASSERT_TRUE(run_until([&] {
    most = std::max(most, runner_running());
    return runner_running() == 0 && runner_waiting() == 0;
  }));
  EXPECT_EQ(most, RUNNER_MAX_CHILDREN);
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  auto lines = rules_test::file_lines(out);
  EXPECT_EQ(lines.size(), n);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
  // Started in the order they were asked for.
  std::vector<unsigned> started;
  for (const auto& m : msgs) {
    const size_t at = m.find("; echo ");
    if (m.rfind("new child[fd=", 0) == 0 && at != std::string::npos)
      started.push_back(static_cast<unsigned>(std::stoul(m.substr(at + 7))));
  }
  ASSERT_EQ(started.size(), n);
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(started[i], i);
}

TEST_F(Runner, AStartWithoutDescriptorsWaitsAndIsRetried) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  run_command(("echo $IP >> " + out).c_str(), "192.0.2.1");
  run_command(("echo again $IP >> " + out).c_str(), "192.0.2.1");
  EXPECT_EQ(runner_running(), 0u);
  EXPECT_EQ(runner_waiting(), 2u);
  // Retries while descriptors are short keep the commands waiting.
  ev_run(loop, EVRUN_ONCE);
  EXPECT_EQ(runner_waiting(), 2u);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  run_until_idle();
  auto lines = rules_test::file_lines(out);
  std::sort(lines.begin(), lines.end());  // started in order, then run side by side
  EXPECT_EQ(lines, (std::vector<std::string>{"192.0.2.1", "again 192.0.2.1"}));
}

TEST_F(Runner, ACommandThatRunsOnHoldsNoPipeAndNoLoop) {
  run_command(sleeper(true).c_str(), "192.0.2.1");
  ASSERT_TRUE(run_until([this] {
    return g_hash_table_size(namelens.child_table) == 0 && sleeper_pid() > 0;
  }));
  // Its output has ended: the text may start again, the process still counts.
  const pid_t pid = sleeper_pid();
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(runner_running(), 1u);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  run_until_idle();
  EXPECT_EQ(runner_running(), 0u);
}

TEST_F(Runner, TeardownDoesNotWaitForCommands) {
  run_command(sleeper(false).c_str(), "192.0.2.1");
  ASSERT_TRUE(run_until([this] { return sleeper_pid() > 0; }));
  const pid_t pid = sleeper_pid();
  namelens_free(&namelens);  // returns at once; the command runs on
  namelens_init(&namelens);
  EXPECT_EQ(kill(pid, 0), 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  pidfile.clear();
}

TEST_F(Runner, ChildrenStartClean) {
  // This thread blocks and ignores signals, and holds a descriptor without
  // close-on-exec; none of it reaches a command.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ign{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ign, &old_hup), 0);
  const int leak = fcntl(STDIN_FILENO, F_DUPFD, 50);
  ASSERT_GE(leak, 50);
  // Builtins only: the shell reads its own status while it forks nothing
  // (around a fork it blocks every signal for a moment).
  const std::string script = "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; "
                             "esac; done < /proc/$$/status > " + out +
                             "; for fd in 3 4 5 6 7 8 9 " + std::to_string(leak) +
                             "; do test -e /proc/$$/fd/$fd && echo fd$fd; done >> " + out +
                             "; : $IP";
  run_command(script.c_str(), "192.0.2.1");
  run_until_idle();
  close(leak);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // glibc keeps its two internal signals (32 and 33) ignored in every
  // child it spawns and lets nobody reset them; every other signal is clean.
  EXPECT_EQ(rules_test::file_lines(out),
            (std::vector<std::string>{"SigBlk: 0000000000000000", "SigIgn: 0000000180000000"}));
}

// The built-in ipset form: a real set in a network namespace of this test
// process alone (each test runs in a process of its own).
class IpsetForm : public Runner {
 protected:
  std::string set = "nl-unit-" + std::to_string(getpid());
  void SetUp() override {
    Runner::SetUp();
    ASSERT_EQ(geteuid(), 0u) << "the ipset tests need root (network namespace, kernel ipsets)";
    ASSERT_EQ(access(NAMELENS_IPSET_TOOL, X_OK), 0)
        << "NAMELENS_IPSET_TOOL=" NAMELENS_IPSET_TOOL
           " is not executable: configure with -DNAMELENS_IPSET_TOOL=$(command -v ipset)";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(std::system((std::string(NAMELENS_IPSET_TOOL) + " create " + set + " hash:ip").c_str()), 0);
    pthread_mutex_lock(&lock);
    db_queue = g_queue_new();
    pthread_mutex_unlock(&lock);
  }
  void TearDown() override {
    pthread_mutex_lock(&lock);
    g_queue_free_full(db_queue, log_data_free);
    db_queue = nullptr;
    pthread_mutex_unlock(&lock);
    Runner::TearDown();
  }
  bool in_set(const char* addr) const {
    const std::string cmd = std::string(NAMELENS_IPSET_TOOL) + " -q test " + set + " " + addr;
    return std::system(cmd.c_str()) == 0;
  }
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    for (GList* l = db_queue->head; l; l = l->next) {
      const auto* r = static_cast<const log_data_ipset*>(l->data);
      char buf[16];
      out.push_back(std::string(ip_format(r->src_ip, buf)) + " " + r->query + " " + r->ipset);
    }
    return out;
  }
};

TEST_F(IpsetForm, ShortFormAddsToTheSetAndQueuesItsRecord) {
  configs.debug = 0x08;
  domain* d = cached("bl.example", {"192.0.2.1"});
  const uint32_t client = test_util::ip("10.0.0.9");
  const std::string short_form = "$" + set;
  const cmd_ref ref{1, short_form.c_str()};
  const uint32_t addr = test_util::ip("192.0.2.1");
  const ans* the_ans = static_cast<const ans*>(g_hash_table_lookup(namelens.ans_table, &addr));
  ASSERT_NE(the_ans, nullptr);
  testing::internal::CaptureStderr();
  foreach_ip(the_ans, &ref, d, &client);
  foreach_ip(the_ans, &ref, d, &client);  // suppressed, but its record is queued
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(rules_test::count_msg(
                msgs, "command = [" NAMELENS_IPSET_TOOL " -A " + set + " 192.0.2.1]"), 2);
  EXPECT_TRUE(in_set("192.0.2.1"));
  EXPECT_EQ(records(), (std::vector<std::string>{"10.0.0.9 bl.example " + set,
                                                 "10.0.0.9 bl.example " + set}));
}

TEST_F(IpsetForm, GroupDollarCommandsAndExcludedAddressesQueueNothing) {
  domain* d = cached("bl.example", {"192.0.2.1", "192.0.2.2"});
  const uint32_t client = test_util::ip("10.0.0.9");
  write_file(path("exclude"), "192.0.2.2\n");
  configs.exclude_list_file = g_strdup(path("exclude").c_str());
  load_exclude_ip();
  const uint32_t excluded = test_util::ip("192.0.2.2");
  const uint32_t plain = test_util::ip("192.0.2.1");
  const std::string short_form = "$" + set;
  const cmd_ref blacklist_ref{1, short_form.c_str()};
  const std::string group_cmd = "${NL_UNSET_VARIABLE}echo group $IP >> " + out;
  const cmd_ref group_ref{0, group_cmd.c_str()};
  foreach_ip(static_cast<const ans*>(g_hash_table_lookup(namelens.ans_table, &excluded)),
             &blacklist_ref, d, &client);
  foreach_ip(static_cast<const ans*>(g_hash_table_lookup(namelens.ans_table, &plain)), &group_ref,
             d, &client);
  run_until_idle();
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(in_set("192.0.2.2"));
  EXPECT_FALSE(in_set("192.0.2.1"));
  // The group command went to the shell as written: "$set" is a variable there.
  EXPECT_EQ(rules_test::file_lines(out), std::vector<std::string>{"group 192.0.2.1"});
}

}  // namespace
