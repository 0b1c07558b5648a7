"""The query log: DNS questions forwarded through the gateway, written by the
daemon into a real MariaDB (the sandbox of scripts/mysql-sandbox), and the
faults of that database: not running at start, killed and restarted under
the daemon, frozen with SIGSTOP, its data directory's disk full; SIGTERM
with records queued, SIGPIPE while the log runs; and what clients can send:
the longest names, messages packed with questions.

Rows are read with pymysql; the daemon's log is read only to know that the
capture is ready and for the lines the faults must produce.
"""

import datetime
import os
import re
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

from mysql import started_sandbox
from rig import rig  # noqa: F401  (fixture)

HERE = Path(__file__).resolve().parent
NO_DNS_ADDR = "203.0.113.10"  # in the server namespace, nothing on port 53

ROW_SQL = ("SELECT CAST(q_datetime AS CHAR), CAST(r_datetime AS CHAR), src_ip, src_port, "
           "dst_ip, id, query FROM namelens_log WHERE query=%s ORDER BY q_datetime")


def iface_file(tmp_path, name):
    path = tmp_path / "interfaces"
    path.write_text(name + "\n")
    return path


def start(daemon, rig, tmp_path, **kw):
    d = daemon(args=("-i", iface_file(tmp_path, rig.client_if)), netns=rig.gw_ns, **kw)
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    return d


def ask(rig, name, qtype=1, ident=0x1234, sport=40000, opcode=0, count=1, server=None,
        wait=2.0, burst=0, source=None):
    """Sends a hand-made question from the client namespace; returns the
    reply lines ("<id> <rcode>" or "timeout")."""
    cmd = ["/usr/bin/python3", str(HERE / "dnsclient.py"), server or rig.dns_server, name,
           "--qtype", str(qtype), "--id", str(ident), "--sport", str(sport), "--opcode",
           str(opcode), "--count", str(count), "--wait", str(wait), "--burst", str(burst),
           "--source", source or rig.client_a]
    return rig.netns(rig.cli_ns, *cmd, timeout=30).stdout.split("\n")


def inet(dotted):
    return bytes(int(x) for x in dotted.split("."))


def local_now():
    """Now in the daemon's time zone: TZ is unset for it, so GMT-8 (UTC+8)."""
    return datetime.datetime.utcnow() + datetime.timedelta(hours=8)


def near_now(text):
    t = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
    return abs((t - local_now()).total_seconds()) < 120


def answered(rows):
    return rows and all(r[1] != "0000-00-00 00:00:00" for r in rows)


def marker(sandbox, db, rig, ident):
    """An A question whose row proves that everything captured before it
    has gone through the queue."""
    name = "one.nl.test"
    ask(rig, name, ident=ident, sport=41000 + ident % 1000)
    sandbox.wait_rows(db, "SELECT id FROM namelens_log WHERE query=%s AND id=%s",
                      lambda rows: len(rows) == 1, args=(name, ident))


def test_forwarded_questions_become_rows(daemon, rig, tmp_path, mysql_sandbox, query_log_db):
    sb, db = mysql_sandbox, query_log_db
    d = start(daemon, rig, tmp_path)

    # A question and its response: one row, stamped by the response.
    assert ask(rig, "one.nl.test", ident=4660, sport=40000) == ["4660 0", ""]
    rows = sb.wait_rows(db, ROW_SQL, answered, args=("one.nl.test",))
    assert len(rows) == 1, rows
    q, r, src_ip, src_port, dst_ip, ident, query = rows[0]
    assert (src_ip, src_port, dst_ip, ident, query) == (
        inet(rig.client_a), 40000, inet(rig.dns_server), 4660, "one.nl.test")
    assert near_now(q) and near_now(r) and r >= q, (q, r)

    # AAAA is logged like A; a name error (RCODE 3) still stamps its row.
    assert ask(rig, "v6only.nl.test", qtype=28, ident=100, sport=40001) == ["100 0", ""]
    assert ask(rig, "missing.nl.test", ident=101, sport=40002) == ["101 3", ""]
    for name in ("v6only.nl.test", "missing.nl.test"):
        rows = sb.wait_rows(db, ROW_SQL, answered, args=(name,))
        assert len(rows) == 1 and rows[0][3] in (40001, 40002), rows

    # MX and opcodes 1 and 2 give no row at all.
    ask(rig, "mx.nl.test", qtype=15, ident=102, sport=40003)
    ask(rig, "iquery.nl.test", opcode=1, ident=103, sport=40004)
    ask(rig, "status.nl.test", opcode=2, ident=104, sport=40005)
    marker(sb, db, rig, 105)
    for name in ("mx.nl.test", "iquery.nl.test", "status.nl.test"):
        assert sb.rows(db, ROW_SQL, (name,)) == [], name

    # The same question (port and ID) twice before any answer: one row and
    # one refused insert with the server's duplicate-entry text.
    since = d.mark()
    ask(rig, "dup.nl.test", ident=106, sport=40006, count=2, server=NO_DNS_ADDR, wait=0.5)
    marker(sb, db, rig, 107)
    rows = sb.rows(db, ROW_SQL, ("dup.nl.test",))
    assert len(rows) == 1 and rows[0][1] == "0000-00-00 00:00:00", rows
    refused = re.findall(r"Q:Duplicate entry .*", d.log()[since:])
    assert len(refused) == 1, d.log()[since:]

    # The tables as created on first start.
    cols = sb.rows("information_schema",
                   "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, CHARACTER_SET_NAME FROM COLUMNS "
                   "WHERE TABLE_SCHEMA=%s AND TABLE_NAME='namelens_log' ORDER BY ORDINAL_POSITION",
                   (db,))
    assert [c[:3] for c in cols] == [
        ("q_datetime", "datetime", "NO"), ("r_datetime", "datetime", "NO"),
        ("src_ip", "varbinary(4)", "NO"), ("src_port", "smallint(5) unsigned", "NO"),
        ("dst_ip", "varbinary(4)", "NO"), ("id", "smallint(5) unsigned", "NO"),
        ("query", "text", "NO")], cols
    assert cols[-1][3] == "ascii"
    key = sb.rows("information_schema",
                  "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART FROM STATISTICS "
                  "WHERE TABLE_SCHEMA=%s AND TABLE_NAME='namelens_log' ORDER BY SEQ_IN_INDEX", (db,))
    assert key == [("packet", 0, "r_datetime", None), ("packet", 0, "src_ip", None),
                   ("packet", 0, "src_port", None), ("packet", 0, "dst_ip", None),
                   ("packet", 0, "id", None), ("packet", 0, "query", 64)], key
    icols = sb.rows("information_schema",
                    "SELECT COLUMN_NAME, COLUMN_TYPE, CHARACTER_SET_NAME FROM COLUMNS WHERE "
                    "TABLE_SCHEMA=%s AND TABLE_NAME='namelens_ipset_log' ORDER BY ORDINAL_POSITION",
                    (db,))
    assert icols == [("datetime", "datetime", None), ("src_ip", "varbinary(4)", None),
                     ("query", "text", "ascii"), ("ipset", "tinytext", "ascii")], icols
    tables = sb.rows("information_schema",
                     "SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM TABLES WHERE TABLE_SCHEMA=%s "
                     "ORDER BY TABLE_NAME", (db,))
    assert [(t[0], t[1]) for t in tables] == [("namelens_ipset_log", "MyISAM"),
                                             ("namelens_log", "MyISAM")], tables
    assert all(t[2].startswith("utf8") for t in tables), tables

    # A restart keeps the rows and logs on.
    before = sb.rows(db, "SELECT COUNT(*) FROM namelens_log")[0][0]
    assert d.stop() == 0
    d2 = start(daemon, rig, tmp_path)
    assert sb.rows(db, "SELECT COUNT(*) FROM namelens_log")[0][0] == before
    ask(rig, "plain.nl.test", ident=108, sport=40008)
    sb.wait_rows(db, ROW_SQL, answered, args=("plain.nl.test",))
    assert d2.stop() == 0
    # Tables it made itself are never widened.
    assert "widen" not in d.log() + d2.log()


def test_database_not_running_at_start(daemon, short_tmp):
    # A short path: the client library cuts socket paths at 107 bytes.
    d = daemon(wait=False, env={"NAMELENS_DB_SOCKET": os.path.join(short_tmp, "no-server.sock")})
    status = d.wait(timeout=20)
    assert status == 3, d.log()
    assert re.search(r"Couldn't connect to engine:\(.*no-server\.sock", d.log()), d.log()
    assert "exit" in d.log()


def test_password_from_a_file_a_credential_or_the_environment(daemon, rig, tmp_path,
                                                             mysql_sandbox, query_log_db):
    """The password reaches the server from each of its three sources, and
    /proc/PID/environ of the daemon never shows it; a named file that cannot
    be read is an ERR line and a failed start."""
    user = f"nlpw{os.getpid()}"
    password = f"pw-{os.getpid()}-{time.monotonic_ns()}"
    with mysql_sandbox.connect() as c, c.cursor() as cur:
        cur.execute(f"CREATE USER '{user}'@'localhost' IDENTIFIED BY %s", (password,))
        cur.execute(f"GRANT ALL ON `{query_log_db}`.* TO '{user}'@'localhost'")
    try:
        pw_file = tmp_path / "db_password"
        pw_file.write_text(password + "\n")
        pw_file.chmod(0o600)
        creds = tmp_path / "credentials"
        creds.mkdir()
        (creds / "db_password").write_text(password)
        base = {"NAMELENS_DB_USER": user}
        cases = [
            {"NAMELENS_DB_PASSWORD": password},
            {"NAMELENS_DB_PASSWORD_FILE": pw_file},
            {"CREDENTIALS_DIRECTORY": creds},
            # The file comes first: the variable is not needed, but blanked.
            {"NAMELENS_DB_PASSWORD_FILE": pw_file, "NAMELENS_DB_PASSWORD": password},
        ]
        for env in cases:
            d = start(daemon, rig, tmp_path, env={**base, **env})
            environ = Path(f"/proc/{d.pid}/environ").read_bytes()
            assert password.encode() not in environ, env
            assert password not in d.log(), env
            assert d.stop() == 0
        d = daemon(wait=False, netns=rig.gw_ns,
                   env={**base, "NAMELENS_DB_PASSWORD_FILE": tmp_path / "missing"})
        assert d.wait(timeout=20) == 3, d.log()
        assert re.search(r"\[ERR\].*database password file \[.*missing\] cannot be read: "
                         r"No such file or directory", d.log()), d.log()
    finally:
        with mysql_sandbox.connect() as c, c.cursor() as cur:
            cur.execute(f"DROP USER IF EXISTS '{user}'@'localhost'")


@pytest.fixture
def own_sandbox():
    """A sandbox of the test's own, for tests that kill or freeze it."""
    sb = started_sandbox()
    try:
        yield sb
    finally:
        try:
            sb.thaw()
        except (OSError, ValueError):
            pass
        sb.remove()


def resolve_and_lookup(d, rig, name, ident, sport):
    """Asks name from the client and checks that the answer capture and the
    lookup socket serve it."""
    lines = ask(rig, name, ident=ident, sport=sport)
    assert lines[0] == f"{ident} 0", lines
    addr = rig.addresses(name)[0]
    deadline = time.monotonic() + 10
    while d.lookup(rig.client_a, addr) != name:
        assert time.monotonic() < deadline, f"no lookup answer for {name}\n{d.log()}"
        time.sleep(0.05)


def test_server_killed_and_restarted(daemon, rig, tmp_path, own_sandbox):
    sb = own_sandbox
    db = sb.new_database("killed")
    d = start(daemon, rig, tmp_path, env=sb.env(db))
    ask(rig, "one.nl.test", ident=1, sport=42001)
    sb.wait_rows(db, ROW_SQL, answered, args=("one.nl.test",))

    sb.kill()
    since = d.mark()
    # Lookups and answer capture go on without the database.
    for i in range(3):
        resolve_and_lookup(d, rig, "multi.nl.test", 10 + i, 42010 + i)
    d.wait_log(r"database connection lost:\(", since=since)

    sb.start()
    # Rows resume once the writer has connected again (at most one attempt
    # per second): keep asking until one arrives.
    deadline = time.monotonic() + 20
    ident = 100
    while True:
        ask(rig, "target.nl.test", ident=ident, sport=42100)
        if sb.rows(db, "SELECT id FROM namelens_log WHERE query='target.nl.test'"):
            break
        assert time.monotonic() < deadline, f"no row after the restart\n{d.log()[since:]}"
        ident += 1
        time.sleep(0.2)
    log = d.log()[since:]
    assert len(re.findall(r"database connection lost:", log)) == 1, log
    assert len(re.findall(r"database connection back: \d+ records dropped", log)) == 1, log
    assert "Q:" not in log and "R:" not in log, log
    resolve_and_lookup(d, rig, "one.nl.test", 500, 42500)
    assert d.stop() == 0


def test_server_frozen(daemon, rig, tmp_path, own_sandbox):
    sb = own_sandbox
    db = sb.new_database("frozen")
    d = start(daemon, rig, tmp_path, env=sb.env(db))
    ask(rig, "one.nl.test", ident=1, sport=43001)
    sb.wait_rows(db, ROW_SQL, answered, args=("one.nl.test",))

    sb.freeze()
    # Records pile up behind a writer that waits for the frozen server;
    # lookups are answered all the same.
    ask(rig, "burst.nl.test", ident=1000, sport=43002, burst=300)
    for i in range(3):
        resolve_and_lookup(d, rig, "multi.nl.test", 10 + i, 43010 + i)

    status = d.stop(timeout=15)
    assert status == 0, d.log()
    assert "end thread_loop" in d.log() and "end log_loop" in d.log()

    # Started against the frozen server, the log thread is still connecting
    # when SIGTERM comes: it must end as well, and the process with status 0
    # (not by its own SIGINT once the main loop is gone).
    d2 = daemon(args=("-i", iface_file(tmp_path, rig.client_if)), netns=rig.gw_ns,
                env=sb.env(db))
    status = d2.stop(timeout=15)
    assert status == 0, d2.log()
    assert "ready sniff on any" not in d2.log(), d2.log()


def test_sigterm_with_records_queued(daemon, rig, tmp_path, mysql_sandbox, query_log_db):
    d = start(daemon, rig, tmp_path)
    ask(rig, "burst.nl.test", ident=2000, sport=44000, burst=500)
    assert d.stop() == 0, d.log()
    log = d.log()
    assert "end log_loop" in log and "end thread_loop" in log, log
    # What was written is whole rows of the burst, nothing else.
    rows = mysql_sandbox.rows(query_log_db, "SELECT DISTINCT query, src_port FROM namelens_log")
    assert set(rows) <= {("burst.nl.test", 44000)}, rows


def test_kernel_drops_of_the_capture_on_all_interfaces_are_reported(daemon, rig, tmp_path,
                                                                      mysql_sandbox, query_log_db):
    """The daemon frozen while 40,000 questions pass the gateway: more than
    its capture on "any" holds (about 25,000 frames of this size in its
    4 MiB ring), so the kernel drops the rest, and the thread says how many
    once it runs again."""
    d = start(daemon, rig, tmp_path)
    os.kill(d.pid, signal.SIGSTOP)
    try:
        out = ask(rig, "drops.nl.test", ident=0, sport=45000, burst=40000, server=NO_DNS_ADDR)
    finally:
        os.kill(d.pid, signal.SIGCONT)
    assert out[0] == "sent 40000", out
    m = d.wait_log(r"\[WARNING\].*\[any\] kernel dropped (\d+) frames \((\d+) in all\)",
                   timeout=20)
    assert m.group(1) == m.group(2) and 0 < int(m.group(1)) < 40000, d.log()[-2000:]
    # What the ring held still becomes rows.
    mysql_sandbox.wait_rows(query_log_db, "SELECT COUNT(*) FROM namelens_log WHERE src_port=45000",
                            lambda r: r[0][0] > 0, timeout=30)
    assert d.stop() == 0


def test_sigpipe_with_the_query_log_running(daemon, rig, tmp_path, mysql_sandbox, query_log_db):
    sb, db = mysql_sandbox, query_log_db
    d = start(daemon, rig, tmp_path)
    # Rows flow: the log thread has set up the database client library.
    marker(sb, db, rig, 1)
    since = d.mark()
    d.signal(signal.SIGPIPE)
    d.wait_log(r"\[INFO\].*catch signal 13\(Broken pipe\)", since=since)
    marker(sb, db, rig, 2)
    assert d.log()[since:].count("catch signal") == 1
    assert d.stop() == 0


RAW_SENDER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[3], int(sys.argv[4])))
s.sendto(bytes.fromhex(sys.argv[2]), (sys.argv[1], 53))
"""


def send_raw(rig, message, sport):
    """Sends one hand-built DNS message from the client namespace."""
    rig.netns(rig.cli_ns, "/usr/bin/python3", "-c", RAW_SENDER, rig.dns_server, message.hex(),
              rig.client_a, str(sport))


def wire_name(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def query_message(ident, names, qtype=1):
    """A query (RD) with one question per wire-form name in names."""
    out = struct.pack(">HHHHHH", ident, 0x0100, len(names), 0, 0, 0)
    return out + b"".join(n + struct.pack(">HH", qtype, 1) for n in names)


def longest_binary_name():
    """The longest name (255 octets: labels of 63, 63, 63 and 61 octets)
    made of bytes that the parser writes as \\DDD, and that text."""
    octets = [0x80 + i % 0x80 for i in range(250)]
    labels = [bytes(octets[0:63]), bytes(octets[63:126]), bytes(octets[126:189]),
              bytes(octets[189:250])]
    text = ".".join("".join(f"\\{b:03d}" for b in l) for l in labels)
    return labels, text


def test_long_binary_names_and_packed_questions(daemon, rig, tmp_path, mysql_sandbox,
                                                query_log_db):
    sb, db = mysql_sandbox, query_log_db
    d = start(daemon, rig, tmp_path)
    since = d.mark()

    # The longest name a client can ask: 1003 characters as text, logged
    # whole (a tinytext column refused it, which hid the query).
    labels, text = longest_binary_name()
    assert len(text) == 1003
    send_raw(rig, query_message(300, [wire_name(labels)]), 46000)
    rows = sb.wait_rows(db, "SELECT query FROM namelens_log WHERE id=300", lambda r: len(r) == 1)
    assert rows == [(text,)]

    # One message with 230 questions, all but the first compressed to a
    # pointer at it: one row, no duplicate-key lines, the rest counted.
    packed = [wire_name([b"packed", b"nl", b"test"])] + [b"\xc0\x0c"] * 229
    send_raw(rig, query_message(301, packed), 46001)
    marker(sb, db, rig, 302)
    assert sb.rows(db, "SELECT query FROM namelens_log WHERE id=301") == [("packed.nl.test",)]
    d.wait_log(r"\[WARNING\].*229 questions not logged: more than 4 in one message", since=since)
    log = d.log()[since:]
    assert "Duplicate entry" not in log and "Data too long" not in log, log
    assert d.stop() == 0


@pytest.fixture
def small_disk_sandbox():
    """A sandbox of the test's own whose data directory is a tmpfs of its
    own (160 MiB: the server's installation writes a 96 MiB redo log before
    the server shrinks it; a running server uses about 40), unmounted at
    the end whatever happened."""
    sb = started_sandbox(data_mb=160)
    try:
        yield sb
    finally:
        # Shown with a failure: what the server made of the full disk.
        try:
            print((sb.dir / "error.log").read_text(errors="replace")[-20000:])
        except OSError:
            pass
        sb.remove()


def status_value(cur, name):
    cur.execute("SHOW GLOBAL STATUS LIKE %s", (name,))
    return int(cur.fetchone()[1])


def connections_to(cur, db):
    """Server connections in db other than the caller's own: (id, command,
    seconds, state, statement) each."""
    cur.execute("SELECT ID, COMMAND, TIME, STATE, LEFT(INFO, 40) FROM "
                "information_schema.PROCESSLIST WHERE DB=%s AND ID<>CONNECTION_ID()", (db,))
    return list(cur.fetchall())


def waiting_for_space(cur):
    cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                "STATE LIKE 'Waiting for someone to free space%'")
    return cur.fetchone()[0] > 0


def test_data_directory_full(daemon, rig, tmp_path, small_disk_sandbox):
    sb = small_disk_sandbox
    db = sb.new_database("diskfull")
    d = start(daemon, rig, tmp_path, env=sb.env(db))
    ask(rig, "one.nl.test", ident=1, sport=45001)
    sb.wait_rows(db, ROW_SQL, answered, args=("one.nl.test",))

    ident = 100

    def offer(n=20):
        """Queries that keep the writer busy (it tries a new connection only
        when it has a record to write)."""
        nonlocal ident
        ask(rig, "full.nl.test", ident=ident, sport=45002, burst=n)
        ident += n

    # One connection of the test's own watches the server throughout, so
    # that the server's connection counter counts the daemon's alone.
    with sb.connect() as watch, watch.cursor() as cur:
        since = d.mark()
        sb.fill_data_disk()
        # MyISAM waits for space on a full disk: the insert hangs on the
        # server and the daemon's read timeout gives the connection up.
        deadline = time.monotonic() + 60
        while not waiting_for_space(cur):
            assert time.monotonic() < deadline, f"no insert waits for space\n{d.log()[since:]}"
            offer()
            time.sleep(0.1)
        d.wait_log(r"database connection lost:\(", since=since, timeout=30)

        # Every reconnection during the outage would meet the same wait and
        # leave one more connection hanging on the server, unless the daemon
        # keeps off the tables while the lost connection's statement runs.
        first = status_value(cur, "Connections")
        peak = []
        deadline = time.monotonic() + 90
        while status_value(cur, "Connections") - first < 5:
            assert time.monotonic() < deadline, f"the writer stopped reconnecting\n{d.log()[since:]}"
            offer(5)
            now = connections_to(cur, db)
            peak = max(peak, now, key=len)
            time.sleep(0.2)
        assert len(peak) <= 3, (peak, d.log()[since:])
        # A connection that opens is not the end of the outage; a write is.
        freed = d.mark()
        assert "database connection back:" not in d.log()[since:freed], d.log()[since:]

        sb.free_data_disk()
        # The waiting insert looks for space once a minute.
        deadline = time.monotonic() + 90
        while "database connection back:" not in d.log()[freed:]:
            assert time.monotonic() < deadline, f"no recovery after space came back\n{d.log()[since:]}"
            offer(5)
            time.sleep(0.2)
        ask(rig, "after.nl.test", ident=7, sport=45003)
        sb.wait_rows(db, ROW_SQL, answered, args=("after.nl.test",))

        log = d.log()[since:]
        assert len(re.findall(r"database connection lost:", log)) == 1, log
        assert len(re.findall(r"database connection back: \d+ records dropped", log)) == 1, log
        assert "Q:" not in log and "R:" not in log, log
        # Nothing of the outage stays on the server: the daemon's own
        # connection at most.
        deadline = time.monotonic() + 30
        while len(connections_to(cur, db)) > 1:
            assert time.monotonic() < deadline, "stuck connections stay on the server"
            time.sleep(0.1)
    assert d.stop() == 0


# -- a central database over TCP and TLS -----------------------------------

RELAY_PORT = 3307  # the rig's delay relay in front of the server's 3306


@pytest.fixture
def remote_db(rig):
    """A MariaDB of the test's own in the rig's server namespace, reached by
    the gateway over a link of its own, on TCP with TLS (a throwaway CA);
    the relay that delays the link, the server and its directory with the
    CA are removed by PID at the end, whatever happened."""
    facts = rig.db_link()
    sb = started_sandbox(tcp=facts["DB_ADDR"], tls=True, netns=facts["DB_NS"])
    try:
        yield sb
    finally:
        rig.db_relay_stop()
        rig.db_link_up()
        sb.remove()


def remote_env(rig, sb, db, delay_ms=1.0, **extra):
    """The daemon's settings for database db on the remote sandbox, through
    the relay that holds each round trip for delay_ms."""
    rig.db_delay(RELAY_PORT, 3306, delay_ms)
    return {**sb.env(db), "NAMELENS_DB_PORT": str(RELAY_PORT), **extra}


def check_files(tmp_path, rig):
    """Options and files that namelens --check finds no problem with."""
    good = tmp_path / "check"
    if not good.exists():
        (good / "patterns").mkdir(parents=True)
        (good / "patterns" / "g").write_text("true $IP\nexample\n")
        (good / "exclude").write_text("10.0.0.0/8\n")
        (good / "lists").mkdir()
        (good / "cmds").mkdir()
        (good / "interfaces").write_text(rig.client_if + "\n")
    return ["-u", good / "check.sock", "-i", good / "interfaces", "-f", good / "patterns", "-e",
            good / "exclude", "--default_pattern_dir", good / "lists", "--default_ipset_dir",
            good / "cmds"]


def run_check(namelens_bin, rig, tmp_path, env):
    """namelens --check in the gateway with env on top of the tests' own
    environment; returns (status, standard error)."""
    cmd = ["ip", "netns", "exec", rig.gw_ns, namelens_bin, "--check", "-d", "6",
           *map(str, check_files(tmp_path, rig))]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=30, env={**os.environ, **{k: str(v) for k, v in env.items()}})
    return p.returncode, p.stderr


def other_ca(tmp_path):
    """A CA that signed nothing the server has."""
    key, cert = tmp_path / "other-key.pem", tmp_path / "other-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=other",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert


def test_remote_database_settings_and_tls(namelens_bin, daemon, rig, tmp_path, remote_db):
    """--check reaches the central server with the daemon's own settings:
    the host and port over TCP, TLS with the server's certificate checked
    (a CA that did not sign it is a refused handshake), a client
    certificate; every bad setting is one ERR line, and the daemon does not
    start with one (status 3)."""
    sb = remote_db
    db = sb.new_database("settings")
    env = remote_env(rig, sb, db, delay_ms=0)
    x509_user = f"nlx{os.getpid()}"
    with sb.connect() as c, c.cursor() as cur:
        cur.execute(f"CREATE USER '{x509_user}'@'%' IDENTIFIED BY 'x509pw' REQUIRE X509")
        cur.execute(f"GRANT ALL ON `{db}`.* TO '{x509_user}'@'%'")
    pw = tmp_path / "x509pw"
    pw.write_text("x509pw\n")
    x509 = {"NAMELENS_DB_USER": x509_user, "NAMELENS_DB_PASSWORD_FILE": pw}
    client = {"NAMELENS_DB_SSL_CERT": sb.tls_dir / "client.pem",
              "NAMELENS_DB_SSL_KEY": sb.tls_dir / "client-key.pem"}
    bad_ca = other_ca(tmp_path)
    at = re.escape(f"{env['NAMELENS_DB_HOST']}:{RELAY_PORT}")
    cases = [
        # (settings on top of the good ones, status, lines expected)
        ({}, 0, [rf"\[INFO\].*database \[{db}\] reached as \[namelens\] at \[{at} over TLS\]"]),
        ({"NAMELENS_DB_SSL_CA": bad_ca}, 1,
         [r"\[ERR\].*Couldn't connect to engine:\(TLS/SSL error: self-signed certificate"]),
        ({"NAMELENS_DB_SSL_CA": "", "NAMELENS_DB_SSL_VERIFY": "0"}, 0,
         [r"\[NOTICE\].*NAMELENS_DB_SSL_VERIFY=0 without NAMELENS_DB_SSL_CA: the server's "
          r"certificate is not checked at all",
          rf"reached as \[namelens\] at \[{at} over TLS \(certificate not checked\)\]"]),
        (x509, 1, [r"\[ERR\].*Couldn't connect to engine:\(Access denied for user"]),
        ({**x509, **client}, 0, [rf"reached as \[{x509_user}\]"]),
        ({"NAMELENS_DB_SSL_KEY": sb.tls_dir / "client-key.pem"}, 1,
         [r"\[ERR\].*NAMELENS_DB_SSL_CERT and NAMELENS_DB_SSL_KEY go together: "
          r"NAMELENS_DB_SSL_CERT is not set"]),
        ({"NAMELENS_DB_SSL_CA": tmp_path / "missing.pem"}, 1,
         [r"\[ERR\].*database TLS file NAMELENS_DB_SSL_CA \[.*missing\.pem\] cannot be read: "
          r"No such file or directory"]),
        ({"NAMELENS_DB_PORT": "70000"}, 1,
         [r"\[ERR\].*NAMELENS_DB_PORT \[70000\] is not a port number \(1-65535\)"]),
        ({"NAMELENS_DB_SSL_VERIFY": "yes"}, 1,
         [r"\[ERR\].*NAMELENS_DB_SSL_VERIFY \[yes\] is neither 0 nor 1"]),
        ({"NAMELENS_DB_GATEWAY": "gate way"}, 1,
         [r"\[ERR\].*NAMELENS_DB_GATEWAY \[gate way\] is not a gateway name"]),
        ({"NAMELENS_DB_RETENTION_DAYS": "0"}, 1,
         [r"\[ERR\].*NAMELENS_DB_RETENTION_DAYS \[0\] is not a number of days \(1-36500\)"]),
    ]
    try:
        for change, status, lines in cases:
            got, err = run_check(namelens_bin, rig, tmp_path, {**env, **change})
            where = f"{change}: status {got}\n{err}"
            assert got == status, where
            for want in lines:
                assert re.search(want, err), where
            problems = [l for l in err.splitlines() if "[ERR]" in l or "[WARNING]" in l]
            assert len(problems) == (1 if status else 0), where
            assert "x509pw" not in err and env["NAMELENS_DB_PASSWORD_FILE"] not in err, where

        # The daemon itself: a refused handshake, or a bad setting, and no start.
        for change, want in [({"NAMELENS_DB_SSL_CA": bad_ca}, r"TLS/SSL error"),
                             ({"NAMELENS_DB_PORT": "port"}, r"NAMELENS_DB_PORT \[port\]")]:
            d = daemon(wait=False, netns=rig.gw_ns, env={**env, **change})
            assert d.wait(timeout=20) == 3, d.log()
            assert re.search(want, d.log()), d.log()
            assert re.search(r"Couldn't connect to engine:\(", d.log()), d.log()
        # Verification off: a WARNING at start, and the log runs.
        d = start(daemon, rig, tmp_path,
                  env={**env, "NAMELENS_DB_SSL_CA": "", "NAMELENS_DB_SSL_VERIFY": "0"})
        assert re.search(r"\[WARNING\].*NAMELENS_DB_SSL_VERIFY=0 without NAMELENS_DB_SSL_CA",
                         d.log()), d.log()
        ask(rig, "one.nl.test", ident=50, sport=40050)
        sb.wait_rows(db, ROW_SQL, answered, args=("one.nl.test",))
        assert d.stop() == 0
    finally:
        with sb.connect() as c, c.cursor() as cur:
            cur.execute(f"DROP USER IF EXISTS '{x509_user}'@'%'")


def test_remote_database_rows_tagged_with_the_gateway(daemon, rig, tmp_path, remote_db):
    """Over TLS to a server 1 ms away: forwarded questions become rows, each
    tagged with the gateway's name; a burst comes through whole; a
    duplicate is one ERR line; tables made by the daemon carry the gateway
    column, and a table of the old layout gets it once, with a NOTICE."""
    sb = remote_db
    db = sb.new_database("tagged")
    # An older table without the column: it gets it at start.
    with sb.connect(db) as c, c.cursor() as cur:
        cur.execute("CREATE TABLE namelens_ipset_log (`datetime` datetime NOT NULL default "
                    "'0000-00-00 00:00:00',`src_ip` varbinary(4) NOT NULL default '0',`query` "
                    "text character set ascii NOT NULL,`ipset` tinytext character set ascii NOT "
                    "NULL) ENGINE=MyISAM DEFAULT CHARSET=utf8")
    env = remote_env(rig, sb, db, NAMELENS_DB_GATEWAY="gw-a.example")
    d = start(daemon, rig, tmp_path, env=env)
    log = d.log()
    assert len(re.findall(r"\[NOTICE\].*added column namelens_ipset_log\.gateway", log)) == 1, log
    assert "added column namelens_log.gateway" not in log, log

    assert ask(rig, "one.nl.test", ident=4660, sport=40000) == ["4660 0", ""]
    rows = sb.wait_rows(db, ROW_SQL.replace("query FROM", "query, gateway FROM"), answered,
                        args=("one.nl.test",))
    assert [r[2:] for r in rows] == [(inet(rig.client_a), 40000, inet(rig.dns_server), 4660,
                                      "one.nl.test", "gw-a.example")], rows

    # 100 questions at once (what the capture's ring holds), all answered
    # by the server: every one a row, stamped by its response.
    ask(rig, "target.nl.test", ident=1000, sport=40100, burst=100)
    sb.wait_rows(db, "SELECT COUNT(*) FROM namelens_log WHERE src_port=40100 AND r_datetime<>0 "
                 "AND gateway='gw-a.example'", lambda r: r[0][0] == 100, timeout=30)

    since = d.mark()
    ask(rig, "dup.nl.test", ident=106, sport=40006, count=2, server=NO_DNS_ADDR, wait=0.5)
    marker(sb, db, rig, 107)
    assert len(re.findall(r"Q:Duplicate entry .*", d.log()[since:])) == 1, d.log()[since:]
    assert d.stop() == 0

    cols = sb.rows("information_schema",
                   "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, CHARACTER_SET_NAME, "
                   "COLUMN_DEFAULT FROM COLUMNS WHERE TABLE_SCHEMA=%s AND COLUMN_NAME='gateway' "
                   "ORDER BY TABLE_NAME", (db,))
    assert cols == [("namelens_ipset_log", "gateway", "varchar(64)", "ascii", "''"),
                    ("namelens_log", "gateway", "varchar(64)", "ascii", "''")], cols
    # A second start finds the columns there.
    d2 = start(daemon, rig, tmp_path, env=env)
    assert "added column" not in d2.log(), d2.log()
    assert d2.stop() == 0


def outage(d, rig, sb, db, since, name, first_ident, sport):
    """Asks questions until a row of name arrives; then the log from since
    holds exactly one ERR for the outage and one NOTICE for its end."""
    deadline = time.monotonic() + 40
    ident = first_ident
    while not sb.rows(db, "SELECT id FROM namelens_log WHERE query=%s", (name,)):
        assert time.monotonic() < deadline, f"no row after the fault\n{d.log()[since:]}"
        ask(rig, name, ident=ident, sport=sport)
        ident += 1
        time.sleep(0.1)
    d.wait_log(r"database connection back: \d+ records dropped", since=since)
    log = d.log()[since:]
    assert len(re.findall(r"\[ERR\].*database connection lost:", log)) == 1, log
    assert len(re.findall(r"\[NOTICE\].*database connection back: \d+ records dropped", log)) == 1, log
    assert "Q:" not in log and "R:" not in log, log


def test_remote_database_faults(daemon, rig, tmp_path, remote_db):
    """Across TCP and TLS: the link dead for seconds, the connection reset,
    the server restarted, and restarted with a certificate the CA did not
    sign: each is one ERR line and one NOTICE with the count, lookups are
    answered meanwhile, and rows come back."""
    sb = remote_db
    db = sb.new_database("faults")
    env = remote_env(rig, sb, db)
    d = start(daemon, rig, tmp_path, env=env)
    marker(sb, db, rig, 1)

    # The link loses everything for a while: the statement under way times
    # out (3 s) and the reconnections find no server.
    since = d.mark()
    rig.db_link_down()
    try:
        for i in range(3):
            resolve_and_lookup(d, rig, "multi.nl.test", 10 + i, 42010 + i)
        d.wait_log(r"database connection lost:\(", since=since, timeout=20)
        for i in range(3):
            resolve_and_lookup(d, rig, "multi.nl.test", 20 + i, 42020 + i)
    finally:
        rig.db_link_up()
    outage(d, rig, sb, db, since, "target.nl.test", 100, 42100)

    # The gateway's end of the connection is reset.
    since = d.mark()
    rig.netns(rig.gw_ns, "ss", "-K", "-t", "dst", rig.db["DB_ADDR"])
    outage(d, rig, sb, db, since, "first.nl.test", 200, 42200)

    # The server restarts.
    since = d.mark()
    sb.stop()
    sb.start()
    outage(d, rig, sb, db, since, "second.nl.test", 300, 42300)

    # It restarts with a certificate of another CA: every handshake is
    # refused, quietly, until the right one is back.
    since = d.mark()
    tls = sb.tls_dir
    saved = {n: (tls / n).read_bytes() for n in ("server.pem", "server-key.pem")}
    sb.stop()
    bad = other_ca(tmp_path)
    (tls / "server.pem").write_bytes(bad.read_bytes())
    (tls / "server-key.pem").write_bytes((tmp_path / "other-key.pem").read_bytes())
    try:
        sb.start()
        deadline = time.monotonic() + 20
        ident = 400
        while "database connection lost:(" not in d.log()[since:]:
            assert time.monotonic() < deadline, d.log()[since:]
            ask(rig, "short.nl.test", ident=ident, sport=42400)
            ident += 1
        # Reconnections, once a second, all refused.
        for _ in range(10):
            ask(rig, "short.nl.test", ident=ident, sport=42400)
            ident += 1
            time.sleep(0.2)
        assert "database connection back" not in d.log()[since:], d.log()[since:]
        sb.stop()
    finally:
        for n, data in saved.items():
            (tls / n).write_bytes(data)
    sb.start()
    outage(d, rig, sb, db, since, "case.nl.test", 500, 42500)
    resolve_and_lookup(d, rig, "one.nl.test", 600, 42600)
    assert d.stop() == 0
