"""The daemon as a process: command line, start-up exits, detaching, and
control by signals."""

import contextlib
import ctypes
import os
import re
import shlex
import signal
import socket
import subprocess
import threading
import time

import pytest

import daemon as daemon_module
from daemon import Daemon, DaemonError

SIGRTMAX = signal.SIGRTMAX
POS = r"\[\d+\]\[{level}\]\s+\[\w+:\d{{4,}}\] "


def line_re(level, text):
    return POS.format(level=level) + text + "$"


@pytest.fixture(scope="module")
def netns():
    """A network namespace with only a loopback device, so that the
    daemon's interface scan finds nothing of the host's to capture on."""
    name = f"nl-core-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


@pytest.fixture
def run(namelens_bin, netns):
    """Runs the binary to its end in the namespace; returns (status, stderr)."""

    def go(*args, timeout=20):
        p = subprocess.run(["ip", "netns", "exec", netns, namelens_bin, *map(str, args)],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    return go


# -- start-up exits ----------------------------------------------------------


def test_version_prints_two_lines_and_creates_no_socket(run, short_tmp):
    sock = os.path.join(short_tmp, "v.sock")
    status, err = run("-v", "-u", sock)
    assert status == 0, err
    lines = err.splitlines()
    assert len(lines) == 2, err
    assert re.match(line_re("INFO", r"Version: 1\.3"), lines[0]), lines[0]
    assert re.match(line_re("INFO", r"Compile time: [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d"),
                    lines[1]), lines[1]
    assert not os.path.exists(sock)


@pytest.mark.parametrize("args, expected", [(["-v"], 0), (["--bogus"], 1), (["-d", "7"], 255)])
def test_a_file_at_the_socket_path_is_never_replaced(run, short_tmp, args, expected):
    # Early exits never touch the path they were given, and start-up itself
    # replaces only a socket: a mistyped -u must not cost a file.
    path = os.path.join(short_tmp, "precious")
    with open(path, "w") as f:
        f.write("keep me\n")
    status, err = run(*args, "-u", path)
    assert status == expected, err
    with open(path) as f:
        assert f.read() == "keep me\n"
    if expected == 255:
        assert re.search(line_re("ERR", re.escape(f"[{path}] exists and is not a socket: "
                                                  "refusing to replace it")), err, re.MULTILINE), err


def test_socket_path_too_long_for_an_address_is_refused(run, short_tmp):
    # 108 bytes: one more than a Unix socket address holds. Bound cut short,
    # the socket would outlive every exit and block every restart.
    path = os.path.join(short_tmp, "s" * (108 - len(short_tmp) - 1))
    assert len(path) == 108
    status, err = run("-d", "7", "-u", path)
    assert status == 255, err
    assert re.search(line_re("ERR", re.escape(f"socket path [{path}] is longer than 107 bytes")),
                     err, re.MULTILINE), err
    assert os.listdir(short_tmp) == []


def test_a_live_socket_is_never_taken_over(daemon, run, netns, short_tmp):
    """A second daemon on the path of a running one exits 255 and leaves the
    first one serving; so does any process bound there."""
    first = daemon(netns=netns)
    status, err = run("-d", "7", "-u", first.sock_path)
    assert status == 255, err
    assert re.search(line_re("ERR", re.escape(f"[{first.sock_path}] is the socket of a running "
                                              "process (another namelens?): refusing to "
                                              "replace it")), err, re.MULTILINE), err
    assert first.lookup("192.0.2.10", "198.51.100.7") == ""
    assert first.alive()
    path = os.path.join(short_tmp, "held.sock")
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        holder.bind(path)
        ino = os.stat(path).st_ino
        status, err = run("-d", "7", "-u", path)
        assert status == 255, err
        assert os.stat(path).st_ino == ino
    finally:
        holder.close()
        os.unlink(path)


def test_an_old_socket_is_replaced_and_only_our_own_removed(daemon, netns, short_tmp):
    # A socket left by a killed run is replaced at start.
    d = daemon(netns=netns)
    os.kill(d.pid, signal.SIGKILL)
    d.proc.wait()
    assert os.path.exists(d.sock_path)
    again = daemon(netns=netns, sock_path=d.sock_path)
    assert again.lookup("192.0.2.10", "198.51.100.7") == ""
    # Another instance took the path over: at exit the file is not ours.
    os.unlink(again.sock_path)
    other = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        other.bind(again.sock_path)
        assert again.stop() == 0
        assert os.path.exists(again.sock_path)
    finally:
        other.close()
        os.unlink(again.sock_path)


@pytest.mark.parametrize("args, mentions", [
    (["--bogus"], "--bogus"),
    (["-d", "abc"], "abc"),
    (["-d", "7", "-u"], "-u"),
    (["-d", "7", "--trusted_resolvers", "192.0.2.1,resolver.example"], "[resolver.example]"),
    (["-d", "42"], "not 42"),
    (["-D", "-1"], "not -1"),
    (["-d", "7", "stray"], "[stray]"),
])
def test_bad_command_line_exits_1_with_err_line(run, short_tmp, args, mentions):
    status, err = run(*args)
    assert status == 1, err
    errs = [l for l in err.splitlines() if "[ERR]" in l]
    assert len(errs) == 1, err
    assert mentions in errs[0], err
    # The parser's text is the whole message: no system error text after it.
    assert not re.search(r": (Success|No such file or directory)$", errs[0]), errs[0]
    assert "bind on [" not in err


@pytest.mark.parametrize("debug, args, level", [(6, (), "06"), (8, ("-D", "6"), "68")])
def test_config_print_lines(daemon, netns, debug, args, level):
    d = daemon(args=args, netns=netns, debug=debug)
    log = d.log()
    expected = [
        f"debug level:         {level}",
        f"unix socket:         {d.sock_path}",
        "pattern dir:         (null)",
        "exclude list file:   (null)",
        "default_pattern_dir: /PDATA/url_databases/domain",
        "default_ipset_dir:   /PCONF/namelens/default_blacklists",
        "sniffer_ssl:         01",
        "if_file:             (null)",
    ]
    got = re.findall(r"^\[\d+\]\[INFO\]   \[config_print:\d{4,}\] (.*)$", log, re.MULTILINE)
    assert got == expected, log
    # The version lines come again before the configuration, then the socket.
    version = log.index("Version: 1.3")
    assert version < log.index("Compile time: ") < log.index("debug level:") < log.index(
        "bind on [")


def test_unbindable_socket_exits_255_before_detaching(run, short_tmp):
    sock = os.path.join(short_tmp, "no", "such", "dir", "x.sock")
    status, err = run("-d", "7", "-u", sock)
    assert status == 255, err
    assert re.search(line_re("ERR", r"bind\(\) fail: No such file or directory"), err,
                     re.MULTILINE), err
    assert "exit" not in re.findall(r"\] (.*)$", err, re.MULTILINE)
    # Without -d the process would detach first and the launcher would see 0.
    status, err = run("-u", sock)
    assert status == 255, err
    assert not os.path.exists(os.path.join(short_tmp, "no"))


def test_no_query_log_needs_no_database(daemon, netns):
    """--no_query_log: no log thread, no capture on "any", no connection;
    the rest of the daemon works as ever."""
    d = daemon(args=("--no_query_log",), netns=netns,
               env={"NAMELENS_DB_SOCKET": "/nonexistent/mysql.sock"})
    d.wait_log(r"query log off \(--no_query_log\): no database, no capture on all interfaces")
    assert d.lookup("192.0.2.10", "198.51.100.7") == ""
    assert len(os.listdir(f"/proc/{d.pid}/task")) == 1
    assert d.stop() == 0
    log = d.log()
    assert "Couldn't connect" not in log and "sniff on any" not in log, log


def test_check_reports_each_problem_and_starts_nothing(namelens_bin, netns, short_tmp,
                                                       tmp_path):
    """--check reads what the command line names, reports each problem as a
    line, prints a summary and exits 0 or 1; no socket, no capture."""
    env = dict(os.environ, **daemon_module.DEFAULT_ENV)
    good = tmp_path / "good"
    good.mkdir()
    (good / "interfaces").write_text("lo\n")
    (good / "patterns").mkdir()
    (good / "patterns" / "g").write_text("true $IP\nexample\n")
    (good / "exclude").write_text("10.0.0.0/8\n")
    (good / "lists").mkdir()
    (good / "cmds").mkdir()
    (good / "lists" / "bl").write_text("blocked.example\n")
    (good / "cmds" / "bl.default").write_text("$blocked_set_name\n")
    sock = os.path.join(short_tmp, "check.sock")
    base = ["-u", sock, "-i", good / "interfaces", "-f", good / "patterns", "-e",
            good / "exclude", "--default_pattern_dir", good / "lists", "--default_ipset_dir",
            good / "cmds"]
    bad_exclude = tmp_path / "bad-exclude"
    bad_exclude.write_text("10.0.0.1\n10.0.0.0/40\n")
    cases = [
        # (extra arguments, environment changes, problem lines expected)
        ((), {}, []),
        (("--no_query_log",), {"NAMELENS_DB_SOCKET": "/nonexistent/mysql.sock"}, []),
        (("-i", tmp_path / "no-such-file"), {},
         [r"interface file \[.*no-such-file\] cannot be read",
          r"none of the built-in interfaces exists: no capture would open"]),
        (("-e", bad_exclude), {}, [r"\[10\.0\.0\.0/40\] format error"]),
        (("-f", tmp_path / "no-dir"), {}, [r"pattern directory \[.*no-dir\] cannot be read"]),
        ((), {"NAMELENS_DB_SOCKET": "/nonexistent/mysql.sock"},
         [r"Couldn't connect to engine:\(.*\)"]),
    ]
    for extra, env_change, problems in cases:
        # A later option overrides the same earlier one.
        p = subprocess.run(["ip", "netns", "exec", netns, namelens_bin, "--check",
                            *map(str, base), *map(str, extra)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30,
                           env={**env, **env_change})
        where = f"{extra} {env_change}: {p.returncode}\n{p.stdout}{p.stderr}"
        lines = [l for l in p.stderr.splitlines() if "[WARNING]" in l or "[ERR]" in l]
        assert len(lines) == len(problems), where
        for line, want in zip(lines, problems):
            assert re.search(want, line), where
        if problems:
            assert p.returncode == 1, where
            n = len(problems)
            assert p.stdout == f"namelens --check: {n} problem{'s' if n > 1 else ''} found " \
                               "(the lines above)\n", where
        else:
            assert (p.returncode, p.stdout) == (0, "namelens --check: no problem found\n"), where
        assert not os.path.exists(sock), where
        assert "ready sniff" not in p.stderr and "bind on" not in p.stderr, where


# -- detaching ---------------------------------------------------------------


@contextlib.contextmanager
def subreaper():
    """Makes this process the reaper of orphaned descendants, so that a
    daemon that detached can still be waited for and its status read."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    try:
        yield
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def find_by_arg(arg, timeout=10):
    """PID of the process whose command line holds arg."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if arg.encode() in argv:
                return int(entry)
        time.sleep(0.02)
    raise AssertionError(f"no process with argument {arg}")


def wait_pid(pid, timeout=10):
    """Exit status of a reaped descendant (see subreaper)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    raise AssertionError(f"process {pid} did not end within {timeout} s")


@contextlib.contextmanager
def detached(d):
    """Starts d (no -d), checks that the launcher returns 0 at once, and
    yields the PID of the daemon that went on; kills it if the test fails."""
    pid = None
    with subreaper():
        d.start(wait=False)
        try:
            assert d.wait(timeout=10) == 0, d.log()
            pid = find_by_arg(d.sock_path)
            assert pid != d.pid
            # daemon() made it a session leader of its own.
            assert os.getsid(pid) == pid
            yield pid
        finally:
            if pid is not None:
                # Still ours and unreaped only if the test did not wait for it.
                with contextlib.suppress(ChildProcessError):
                    if os.waitpid(pid, os.WNOHANG) == (0, 0):
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
            d.cleanup()


def test_detaches_without_d_and_keeps_serving(namelens_bin, netns, short_tmp):
    d = Daemon(short_tmp, netns=netns, debug=None)
    with detached(d) as pid:
        # Bound before detaching; the loop runs on in the child.
        assert os.path.exists(d.sock_path)
        assert d.lookup("192.0.2.10", "198.51.100.7") == ""
        os.kill(pid, signal.SIGTERM)
        assert wait_pid(pid) == 0
        assert not os.path.exists(d.sock_path)
    # Its standard error went to /dev/null: nothing after the launcher's end.
    assert d.log() == ""


def test_a_detached_start_that_fails_gives_its_launcher_the_status(namelens_bin, netns,
                                                                    short_tmp):
    """Detaching waits for the set-up's verdict: a database that cannot be
    reached makes the launcher itself exit 3, with the lines that say why."""
    d = Daemon(short_tmp, args=("-D", "3"), netns=netns, debug=None,
               env={"NAMELENS_DB_SOCKET": os.path.join(short_tmp, "no-server.sock")})
    with subreaper():
        d.start(wait=False)
        try:
            assert d.wait(timeout=20) == 3, d.log()
        finally:
            d.cleanup()
    assert re.search(r"\[ERR\].*Couldn't connect to engine:\(.*no-server\.sock", d.log()), d.log()
    assert not os.path.exists(d.sock_path)


def test_readiness_protocol_of_the_service_manager(daemon, netns, short_tmp):
    """With NOTIFY_SOCKET set the daemon stays the process it was started
    as, says READY=1 once set up and STOPPING=1 when it ends."""
    path = os.path.join(short_tmp, "notify.sock")
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.bind(path)
    sink.settimeout(20)
    try:
        # Without -d: only the notify socket keeps it in the foreground.
        d = daemon(netns=netns, debug=None, wait=False, env={"NOTIFY_SOCKET": path})
        ready = sink.recv(4096).decode()
        assert ready.startswith("READY=1\nSTATUS="), ready
        assert d.alive()  # not forked away: the process started is the daemon
        assert d.lookup("192.0.2.10", "198.51.100.7") == ""
        d.signal(signal.SIGTERM)
        assert sink.recv(4096).decode() == "STOPPING=1"
        assert d.wait(timeout=10) == 0
    finally:
        sink.close()


def test_closed_standard_input_is_not_the_socket(namelens_bin, netns, short_tmp):
    """Started with standard input closed, the lookup socket would take
    descriptor 0, and detaching would put /dev/null in its place."""
    d = Daemon(short_tmp, netns=netns, debug=None, wrapper=("sh", "-c", 'exec "$@" <&-', "sh"))
    with detached(d) as pid:
        assert d.lookup("192.0.2.10", "198.51.100.7") == ""
        assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"
        os.kill(pid, signal.SIGTERM)
        assert wait_pid(pid) == 0


def test_socket_is_made_0666_whatever_the_umask(daemon, netns):
    """The bind makes the file with its mode; no chmod by path afterwards
    (which would follow a link put at the path in the meantime)."""
    d = daemon(netns=netns, wrapper=("sh", "-c", 'umask 077; exec "$@"', "sh"))
    assert os.stat(d.sock_path).st_mode & 0o777 == 0o666


# -- signals -----------------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_exit_signal_ends_in_order(daemon, netns, sig):
    d = daemon(netns=netns)
    assert d.lookup("192.0.2.10", "198.51.100.7") == ""
    assert d.stop(sig) == 0
    log = d.log()
    assert re.search(line_re("INFO", "exit"), log, re.MULTILINE), log
    # cleanup ran from the exit: the context went, every ans before any domain.
    assert log.index("exit") < log.index("ans_table size = 0") < log.index(
        "domain_table size = 0"), log
    assert not os.path.exists(d.sock_path)


def test_sigpipe_is_logged_once_and_daemon_goes_on(daemon, netns):
    d = daemon(netns=netns)
    d.signal(signal.SIGPIPE)
    d.wait_log(line_re("INFO", r"catch signal 13\(Broken pipe\)"))
    assert d.lookup("192.0.2.10", "198.51.100.7") == ""
    assert d.log().count("catch signal") == 1
    assert d.stop() == 0


def test_sigrtmax_switches_syslog_on_then_off(daemon, netns):
    d = daemon(netns=netns)
    at = d.mark()
    d.signal(SIGRTMAX)
    first = d.wait_log(line_re("INFO", "enable syslog"), since=at)
    d.signal(SIGRTMAX)
    d.wait_log(line_re("INFO", "disable syslog"), since=first.end())
    assert "disable syslog" not in d.log()[at:first.end()]
    assert d.stop() == 0


def test_rescan_dump_and_reload_signals_each_do_their_work(daemon, netns):
    """Each control signal does what it stands for, and the daemon serves
    on after each: the rescan scans, the dump writes the state from its
    first line to its last, the two reloads read their files again."""
    d = daemon(netns=netns)
    scan = line_re("INFO", "scan all local network devices")
    assert len(re.findall(scan, d.log(), re.MULTILINE)) == 1
    done = {
        SIGRTMAX - 1: scan,
        SIGRTMAX - 2: r"\+------------------show all datas------------------\+[\s\S]*"
                      r"show all execute children[\s\S]*\+------------------end------------------\+",
        SIGRTMAX - 3: r"\+------------------load pattern file------------------\+[\s\S]*"
                      r"\+------------------end------------------\+",
        SIGRTMAX - 4: r"\+------------------load exclusive ips------------------\+[\s\S]*"
                      r"\+------------------end------------------\+",
    }
    for sig, work in done.items():
        at = d.mark()
        d.signal(sig)
        d.wait_log(work, since=at)
        assert d.lookup("192.0.2.10", "198.51.100.7") == "", f"after signal {sig}"
        assert d.alive(), f"signal {sig} ended the daemon:\n{d.log()}"
    assert d.stop() == 0


def test_sighup_reloads_everything_and_keeps_running(daemon, netns, tmp_path):
    """SIGHUP is an operator's reload: the interfaces are scanned, the
    exclude list, the pattern groups and the command files read again."""
    patterns = tmp_path / "patterns"
    patterns.mkdir()
    exclude = tmp_path / "exclude"
    exclude.write_text("10.0.0.1\n")
    d = daemon(args=("-f", patterns, "-e", exclude), netns=netns)
    d.wait_log(r"no blacklist loaded")
    (patterns / "g").write_text("true $IP\nhup.example\n")
    exclude.write_text("10.0.0.2\n")
    at = d.mark()
    d.signal(signal.SIGHUP)
    d.wait_log(r"\+------------------load pattern file------------------\+[\s\S]*"
               r"\+------------------end------------------\+", since=at)
    log = d.log()[at:]
    order = [log.index(t) for t in (
        "reload (SIGHUP): interfaces, exclude list, patterns and command files",
        "scan all local network devices", "add to list 10.0.0.2/32 (10.0.0.2)",
        "pattern dir ", "name g")]
    assert order == sorted(order), log
    assert d.lookup("192.0.2.10", "198.51.100.7") == ""
    assert "exit" not in re.findall(r"\] (.*)$", log, re.MULTILINE)
    assert d.stop() == 0
    assert not os.path.exists(d.sock_path)


# -- syslog ------------------------------------------------------------------


class SyslogSink:
    """A datagram socket that stands in for /dev/log inside a private mount
    namespace (the host has no syslog daemon). A thread reads it all along,
    as a syslog daemon would: a sink that stops reading would hold the
    daemon in its syslog calls."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []  # (priority, message), guarded by self.lock
        self.lock = threading.Lock()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while not self.closed:
            try:
                data = self.sock.recv(65536).decode("utf-8", "replace")
            except socket.timeout:
                continue
            except OSError:
                return
            m = re.match(r"<(\d+)>.*? namelens: (.*)", data, re.DOTALL)
            entry = (int(m.group(1)), m.group(2)) if m else (-1, data)
            with self.lock:
                self.messages.append(entry)

    def wrapper(self):
        script = ("mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && touch /dev/log"
                  f" && mount --bind {shlex.quote(self.path)} /dev/log && exec \"$@\"")
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"]

    def wait_for(self, text, timeout=10):
        """Waits for a message that contains text; returns it and forgets it
        and everything before it."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                for k, (prio, msg) in enumerate(self.messages):
                    assert prio >= 0, f"not a syslog datagram: {msg!r}"
                    if text in msg:
                        self.messages = self.messages[k + 1:]
                        return prio, msg
                left = list(self.messages)
            if time.monotonic() > deadline:
                raise AssertionError(f"no syslog message with {text!r}; left: {left}")
            time.sleep(0.02)

    def close(self):
        self.closed = True
        self.reader.join(timeout=5)
        self.sock.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


# Each line goes at the syslog priority of its own level: INFO as daemon.info.
LOG_DAEMON_INFO = (3 << 3) | 6


def test_D6_detaches_with_syslog_on_and_sigrtmax_turns_it_off(namelens_bin, netns, short_tmp):
    sink = SyslogSink(os.path.join(short_tmp, "log.sock"))
    d = Daemon(short_tmp, args=("-D", "6"), netns=netns, debug=None, wrapper=sink.wrapper())
    try:
        with detached(d) as pid:
            prio, msg = sink.wait_for("debug level:")
            assert prio == LOG_DAEMON_INFO
            assert re.fullmatch(line_re("INFO", "debug level:         66") + "\n", msg), msg
            sink.wait_for(f"bind on [{d.sock_path}]")
            # Loading happens in the detached child, which logs as itself.
            prio, msg = sink.wait_for("scan all local network devices")
            assert msg.startswith(f"[{pid}]"), msg

            os.kill(pid, SIGRTMAX)
            prio, msg = sink.wait_for("syslog")
            assert msg.endswith("] disable syslog\n"), msg
            # Off now: the SIGPIPE line must not arrive; the next switch does.
            os.kill(pid, signal.SIGPIPE)
            assert d.lookup("192.0.2.10", "198.51.100.7") == ""
            os.kill(pid, SIGRTMAX)
            prio, msg = sink.wait_for("syslog")
            assert msg.endswith("] enable syslog\n"), msg
            assert not any("catch signal" in m for _, m in sink.messages), sink.messages

            # Standard error held the lines of the set-up, up to "ready", then
            # /dev/null: nothing of the signals above.
            log = d.log()
            assert "bind on [" in log and "scan all" in log, log
            assert log.rstrip("\n").endswith("] ready"), log
            assert "syslog" not in log.split("] ready")[-1], log

            os.kill(pid, signal.SIGTERM)
            prio, msg = sink.wait_for("] exit\n")
            assert prio == LOG_DAEMON_INFO
            assert wait_pid(pid) == 0
            assert not os.path.exists(d.sock_path)
    finally:
        sink.close()
