// The command runner with the real shell: expansion of "$IP", suppression
// of duplicates, output read in large chunks, the cap on commands at once
// with its ordered, deduplicated wait queues, one per template and served
// in turn, their bounds and the drop report, a start that fails for lack of
// descriptors and is retried, a shell that cannot start its program, the
// time limit that ends a command's whole process group, the exit that ends
// every group, commands that close their output and run on, what a child
// inherits, and the built-in ipset form into a real kernel set in a private
// network namespace with its query-log record.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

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
  std::vector<std::string> stray_pidfiles;  // processes that left their command's group
  void TearDown() override {
    // A long-running command of a failed test must not outlive it.
    if (const pid_t pid = sleeper_pid(); pid > 0) (void)kill(pid, SIGKILL);
    for (const auto& f : stray_pidfiles)
      if (const std::string text = rules_test::read_file(f); !text.empty())
        (void)kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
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

  // The processes (zombies aside) of a process group, from /proc.
  static std::set<pid_t> group_members(pid_t pgid) {
    std::set<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end while it is looked at.
      char buf[512];
      FILE* f = fopen((e.path().string() + "/stat").c_str(), "re");
      if (!f) continue;
      const size_t len = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      const std::string stat(buf, len);
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
          pgrp == pgid && state != 'Z' && state != 'X')
        out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  // The template with its first "$IP" replaced, as the runner does it.
  static std::string expanded(const std::string& tmpl, const std::string& address) {
    std::string out = tmpl;
    if (const size_t at = out.find("$IP"); at != std::string::npos) out.replace(at, 3, address);
    return out;
  }

  // How often a command was started, from its "new child" lines.
  static int starts_of(const std::vector<std::string>& msgs, const std::string& command) {
    const std::string tail = "] for command = [" + command + "]";
    int n = 0;
    for (const auto& m : msgs)
      n += m.rfind("new child[fd=", 0) == 0 && m.size() > tail.size() &&
           m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
    return n;
  }

  // The shell's pid (its process group's id) of a command that runs.
  static pid_t pid_of(const std::string& command) {
    const auto* c =
        static_cast<const child_set*>(g_hash_table_lookup(namelens.child_table, command.c_str()));
    return c ? c->pid : 0;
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
  // (":" first: a missing program would be tried again, see below.)
  const row rows[] = {
      {": add $IP", "192.0.2.1", ": add 192.0.2.1"},
      {": a $IP b $IP c", "10.0.0.1", ": a 10.0.0.1 b $IP c"},
      {": $IP$IP", "1.2.3.4", ": 1.2.3.4$IP"},
      {": no address", "1.2.3.4", ": no address"},
      {"", "1.2.3.4", ""},
      {": $I P $IPX", "255.255.255.255", ": $I P 255.255.255.255X"},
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

TEST_F(Runner, OutputIsReadInLargeChunksUntilItsEnd) {
  // 100 MB: in reads of 128 bytes that was 781,250 callbacks of the loop.
  const uint64_t size = 100'000'000;
  testing::internal::CaptureStderr();
  run_command(("head -c " + std::to_string(size) + " /dev/zero; echo $IP").c_str(), "192.0.2.1");
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  const runner_counters n = runner_get_counters();
  EXPECT_EQ(n.read_bytes, size + strlen("192.0.2.1\n"));
  // However the writer paces it, no read returns less than a page on average.
  EXPECT_LE(n.reads, size / 4096) << n.reads << " reads";
  EXPECT_LE(static_cast<uint64_t>(
                rules_test::count_msg(msgs, "command = 'head -c 100000000 /dev/zero; echo 192.0.2.1'")),
            n.reads);
  // Removed only at the end of its output.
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
  // Fewer at once while resources are short: one, as nothing ran.
  EXPECT_EQ(runner_get_counters().allowed, 1u);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  run_until_idle();
  EXPECT_EQ(rules_test::file_lines(out),
            (std::vector<std::string>{"192.0.2.1", "again 192.0.2.1"}));
  // A command that ends past the hold lets one more run at once.
  static_assert(RUNNER_THROTTLE_HOLD < 1.5);
  run_command("sleep 1.5 # $IP", "192.0.2.1");
  run_until_idle();
  EXPECT_EQ(runner_get_counters().allowed, 2u);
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

TEST_F(Runner, PastItsTimeLimitACommandsWholeGroupIsEnded) {
  configs.command_timeout = 1;
  const std::string orphan = path("orphan");
  stray_pidfiles.push_back(orphan);
  struct row {
    std::string why;
    std::string tmpl;
    size_t members;  // processes of the group to wait for before the limit
  };
  const row rows[] = {
      {"a grandchild holds the pipes", "sleep 600 & sleep 600 # $IP", 2},
      {"SIGTERM ignored: SIGKILL ends it", "trap '' TERM; sleep 600 & sleep 600; exit # $IP", 3},
      {"output without end", "yes # $IP", 1},
      // The orphan is outside the group: only closing the pipes frees the slot.
      {"an orphan that left the group holds the pipes",
       "setsid sh -c 'echo $$ > " + orphan + "; exec sleep 600' & sleep 600 # $IP", 1},
  };
  testing::internal::CaptureStderr();
  std::vector<pid_t> groups;
  for (const auto& r : rows) {
    run_command(r.tmpl.c_str(), "192.0.2.1");
    groups.push_back(pid_of(expanded(r.tmpl, "192.0.2.1")));
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_GT(groups[i], 0) << rows[i].why;
    EXPECT_TRUE(run_until([&] { return group_members(groups[i]).size() >= rows[i].members; }))
        << rows[i].why;
  }
  // The orphan is there before the limit, holding the pipes.
  EXPECT_TRUE(run_until([&] { return !rules_test::read_file(orphan).empty(); }));
  run_until_idle();
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].why);
    const std::string command = expanded(rows[i].tmpl, "192.0.2.1");
    EXPECT_EQ(rules_test::count_msg(
                  msgs, "command [" + command + "] still running after 1 s: ending its process group"),
              1);
    EXPECT_EQ(group_members(groups[i]), std::set<pid_t>{});
  }
  EXPECT_EQ(runner_get_counters().timed_out, std::size(rows));
  EXPECT_EQ(g_hash_table_size(namelens.child_table), 0u);
  // The orphan was not ours to end.
  const std::string text = rules_test::read_file(orphan);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(kill(static_cast<pid_t>(std::stol(text)), 0), 0);
}

TEST_F(Runner, CommandsOfOneTemplateThatHangLeaveSlotsToOthers) {
  // The default time limit: the hung commands stay for the whole test.
  const unsigned hung = RUNNER_MAX_CHILDREN + 16;
  const unsigned share =
      RUNNER_MAX_CHILDREN * RUNNER_TEMPLATE_SHARE_NUM / RUNNER_TEMPLATE_SHARE_DEN;
  for (unsigned i = 0; i < hung; ++i)
    run_command("sleep 600 # $IP", ("10.0.0." + std::to_string(i + 1)).c_str());
  ASSERT_TRUE(run_until([&] { return runner_running() == share; }));
  run_command(("echo $IP >> " + out).c_str(), "192.0.2.1");
  ASSERT_TRUE(run_until([&] { return !rules_test::file_lines(out).empty(); }));
  // It ran while every hung command still ran, and they keep their share only.
  EXPECT_EQ(runner_get_counters().timed_out, 0u);
  ASSERT_TRUE(run_until([&] { return runner_running() == share; }));
  EXPECT_EQ(runner_waiting(), hung - share);
  EXPECT_EQ(rules_test::file_lines(out), std::vector<std::string>{"192.0.2.1"});
  namelens_free(&namelens);  // ends the hung ones
  namelens_init(&namelens);
}

TEST_F(Runner, FullQueuesDropAndReportAtMostOnceASecond) {
  configs.debug = 0x04;  // WARNING and worse: no line per start
  auto address = [](unsigned i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
  };
  testing::internal::CaptureStderr();
  // The loop does not run: a few start, the template's queue fills, ten are refused.
  const unsigned first = RUNNER_STARTS_PER_TURN + RUNNER_TEMPLATE_QUEUE_CAP + 10;
  for (unsigned i = 0; i < first; ++i) run_command("sleep 600 # a $IP", address(i).c_str());
  EXPECT_EQ(runner_running(), RUNNER_STARTS_PER_TURN);
  EXPECT_EQ(runner_waiting(), RUNNER_TEMPLATE_QUEUE_CAP);
  EXPECT_EQ(runner_get_counters().dropped, 10u);
  // Other templates fill the rest; past the total even an empty queue refuses.
  for (unsigned i = 0; runner_waiting() < RUNNER_QUEUE_CAP; ++i) {
    const std::string tmpl = "sleep 600 # " + std::to_string(i / RUNNER_TEMPLATE_QUEUE_CAP) + " $IP";
    run_command(tmpl.c_str(), address(i).c_str());
  }
  run_command(("echo $IP >> " + out).c_str(), "192.0.2.1");
  EXPECT_EQ(runner_waiting(), RUNNER_QUEUE_CAP);
  EXPECT_EQ(runner_get_counters().dropped, 11u);
  // The first drop was reported at once, the others a second later.
  EXPECT_EQ(runner_get_counters().drop_reports, 1u);
  EXPECT_TRUE(run_until([] { return runner_get_counters().drop_reports == 2; }));
  const auto msgs = rules_test::messages(testing::internal::GetCapturedStderr());
  const std::string full = "command queue full (" + std::to_string(RUNNER_QUEUE_CAP) + " commands, " +
                           std::to_string(RUNNER_TEMPLATE_QUEUE_CAP) + " per template): ";
  EXPECT_EQ(rules_test::count_msg(msgs, full + "1 commands dropped"), 1);
  EXPECT_EQ(rules_test::count_msg(msgs, full + "10 commands dropped"), 1);
  EXPECT_TRUE(rules_test::file_lines(out).empty());
  namelens_free(&namelens);  // ends the started ones, drops the waiting ones
  namelens_init(&namelens);
}

TEST_F(Runner, AShellThatCannotStartItsProgramIsTriedAgainThenGivenUp) {
  const std::string noexec = path("noexec");
  write_file(noexec, "#!/bin/sh\n");
  ASSERT_EQ(chmod(noexec.c_str(), 0644), 0);
  // dash's message with "Cannot fork" across the end of the first read: cat
  // writes it at once and a pipe holds 64 KiB.
  const std::string split = path("split");
  const std::string message = "sh: 1: Cannot fork\n";
  write_file(split, std::string(RUNNER_READ_CHUNK - 5 - 7, 'x') + message);
  struct row {
    std::string why;
    std::string tmpl;
    bool failed_start;
  };
  const row rows[] = {
      {"127: no such program", "nl-no-such-program $IP", true},
      {"126: may not run", noexec + " $IP", true},
      {"2 with the shell's failed fork", "cat " + split + " >&2; exit 2 # $IP", true},
      {"2 of its own, the text on standard output", "echo Cannot fork; exit 2 # $IP", false},
      {"2 of its own", "exit 2 # $IP", false},
  };
  testing::internal::CaptureStderr();
  for (const auto& r : rows) run_command(r.tmpl.c_str(), "192.0.2.1");
  run_until_idle();
  const std::string log = testing::internal::GetCapturedStderr();
  const auto msgs = rules_test::messages(log);
  uint64_t given_up = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string command = expanded(r.tmpl, "192.0.2.1");
    const std::string gave_up = "command [" + command + "] given up after " +
                                std::to_string(RUNNER_START_ATTEMPTS) +
                                " attempts: the shell could not start it";
    EXPECT_EQ(starts_of(msgs, command), r.failed_start ? int(RUNNER_START_ATTEMPTS) : 1);
    EXPECT_EQ(rules_test::count_msg(msgs, gave_up), r.failed_start ? 1 : 0);
    given_up += r.failed_start;
  }
  EXPECT_EQ(runner_get_counters().given_up, given_up);
  EXPECT_EQ(runner_get_counters().retried, given_up * (RUNNER_START_ATTEMPTS - 1));
  // The shell's own words reached the daemon's standard error.
  EXPECT_NE(log.find("nl-no-such-program: not found"), std::string::npos);
}

TEST_F(Runner, ExitEndsEveryCommandsGroupAndReapsIt) {
  const std::string templates[] = {
      "sleep 600 & sleep 600 # $IP",                 // a grandchild holds the pipes
      "trap '' TERM; sleep 600; exit # $IP",         // only SIGKILL ends it
      sleeper(true),                                 // its output has ended, it runs on
  };
  std::vector<pid_t> groups;
  for (const auto& t : templates) {
    run_command(t.c_str(), "192.0.2.1");
    groups.push_back(pid_of(expanded(t, "192.0.2.1")));
    ASSERT_GT(groups.back(), 0);
  }
  ASSERT_TRUE(run_until([&] {
    return group_members(groups[0]).size() >= 2 && group_members(groups[1]).size() >= 2 &&
           sleeper_pid() > 0 && g_hash_table_size(namelens.child_table) == 2;
  }));
  EXPECT_EQ(runner_running(), 3u);
  namelens_free(&namelens);
  namelens_init(&namelens);
  for (const pid_t g : groups) {
    // Reaped by the runner: no longer a child of this process.
    errno = 0;
    EXPECT_EQ(waitpid(g, nullptr, WNOHANG), -1) << g;
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(group_members(g), std::set<pid_t>{}) << g;
  }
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

// The built-in ipset form through the tool (--ipset_tool): a real set in a
// network namespace of this test process alone (each test runs in a
// process of its own).
class IpsetForm : public Runner {
 protected:
  std::string set = "nl-unit-" + std::to_string(getpid());
  void SetUp() override {
    Runner::SetUp();
    configs.ipset_tool = TRUE;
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
  ans view{};
  ASSERT_NE(ans_find(&addr, &view), nullptr);
  const ans* the_ans = &view;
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
  ans excluded_ans{}, plain_ans{};
  ASSERT_NE(ans_find(&excluded, &excluded_ans), nullptr);
  ASSERT_NE(ans_find(&plain, &plain_ans), nullptr);
  foreach_ip(&excluded_ans, &blacklist_ref, d, &client);
  foreach_ip(&plain_ans, &group_ref, d, &client);
  run_until_idle();
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(in_set("192.0.2.2"));
  EXPECT_FALSE(in_set("192.0.2.1"));
  // The group command went to the shell as written: "$set" is a variable there.
  EXPECT_EQ(rules_test::file_lines(out), std::vector<std::string>{"group 192.0.2.1"});
}

}  // namespace
