"""`cmake --install` of the build under test: the layout under a DESTDIR,
the service's files under /etc that an install never overwrites, the
systemd unit's key lines, `systemd-analyze verify` and the sandbox's
exposure by `systemd-analyze security --offline=true`, and the manual
pages: rendered without a warning, their option lists the same as each
binary's --help."""

import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

# The most the unit's sandbox may be rated by `systemd-analyze security`.
EXPOSURE_LIMIT = 3.0

# Installed with --prefix /usr: path -> mode.
EXPECTED = {
    "usr/sbin/namelens": 0o755,
    "usr/bin/namelens-lookup": 0o755,
    "usr/bin/namelens-replay": 0o755,
    "usr/lib/systemd/system/namelens.service": 0o644,
    "usr/share/man/man8/namelens.8": 0o644,
    "usr/share/man/man1/namelens-lookup.1": 0o644,
    "usr/share/man/man1/namelens-replay.1": 0o644,
    "usr/share/doc/namelens/examples/README": 0o644,
    "usr/share/doc/namelens/examples/interfaces": 0o644,
    "usr/share/doc/namelens/examples/patterns/web": 0o644,
    "usr/share/doc/namelens/examples/lists/ads": 0o644,
    "usr/share/doc/namelens/examples/commands/ads.default": 0o644,
    "usr/share/doc/namelens/examples/exclude": 0o644,
    "etc/default/namelens": 0o644,
    "etc/namelens/db_password": 0o600,
}

# Page -> the binary whose --help it documents (under the DESTDIR).
PAGES = {
    "usr/share/man/man8/namelens.8": "usr/sbin/namelens",
    "usr/share/man/man1/namelens-lookup.1": "usr/bin/namelens-lookup",
    "usr/share/man/man1/namelens-replay.1": "usr/bin/namelens-replay",
}

# The daemon options the shipped unit relies on.
UNIT_NEEDS = ("--check",)


def build_dir():
    d = os.environ.get("NAMELENS_BUILD_DIR")
    if not d or not (Path(d) / "CMakeCache.txt").is_file():
        pytest.fail(f"NAMELENS_BUILD_DIR={d!r} is not a configured build directory "
                    "(CTest sets it)", pytrace=False)
    return Path(d)


def cmake_of(build):
    """The cmake that configured the build."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_COMMAND:INTERNAL="):
            return line.split("=", 1)[1]
    found = shutil.which("cmake")
    if not found:
        pytest.fail("cmake not found", pytrace=False)
    return found


def install(prefix, destdir=None):
    build = build_dir()
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    r = subprocess.run([cmake_of(build), "--install", str(build), "--prefix", str(prefix),
                        "--config", "Release"], env=env, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120)
    assert r.returncode == 0, f"cmake --install failed:\n{r.stdout}{r.stderr}"
    return r.stdout


def tool(name, package):
    found = shutil.which(name)
    if not found:
        pytest.fail(f"{name} not found: scripts/deps installs it (Debian package {package})",
                    pytrace=False)
    return found


def run(argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60, **kw)


def files_under(root):
    return {str(p.relative_to(root)): stat.S_IMODE(p.lstat().st_mode)
            for p in Path(root).rglob("*") if not p.is_dir()}


def unit_entries(path):
    """(section, key) -> list of values of a unit file."""
    entries = {}
    section = None
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        entries.setdefault((section, key.strip()), []).append(value.strip())
    return entries


def help_options(binary):
    """The options a binary's --help lists, help options left out."""
    r = run([binary, "--help"])
    assert r.returncode == 0, f"{binary} --help: status {r.returncode}\n{r.stderr}"
    found = set()
    for line in r.stdout.splitlines():
        m = re.match(r"\s+((?:-\w, )?--[\w-]+)", line)
        if m:
            found.update(o.strip() for o in m.group(1).split(","))
    return {o for o in found if not re.fullmatch(r"-h|--help(-\w+)?", o)}


def rendered(page):
    """(warnings, text) of `man -l` at 80 columns."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    man = tool("man", "man-db")
    checked = run([man, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=env)
    assert checked.returncode == 0, f"man -l {page}: status {checked.returncode}\n{checked.stderr}"
    text = run([man, "-l", page], env=env)
    assert text.returncode == 0 and not text.stderr, f"man -l {page}:\n{text.stderr}"
    return checked.stderr.strip(), text.stdout


def page_options(text):
    """The options a rendered page lists in its OPTIONS section (the tags
    of its list, help options left out)."""
    m = re.search(r"^OPTIONS\n(.*?)^\S", text, re.M | re.S)
    assert m, f"no OPTIONS section:\n{text}"
    found = set()
    for line in m.group(1).splitlines():
        if re.match(r" {7}-", line):
            found.update(w.rstrip(",") for w in line.split() if w.startswith("-"))
    return {o for o in found if not re.fullmatch(r"-h|--help(-\w+)?", o)}


def verify_findings(unit, manpath):
    """What `systemd-analyze verify` says about the unit: a list of lines,
    empty when it is clean. The tool exits 0 on most unit errors and only
    prints them, so its output is read as well as its status. It also looks
    up the unit's man: documentation, here among the installed pages."""
    tool("man", "man-db")
    r = run([tool("systemd-analyze", "systemd"), "verify", unit],
            env=dict(os.environ, MANPATH=str(manpath)))
    lines = (r.stdout + r.stderr).splitlines()
    ours = [l for l in lines if Path(unit).name in l or str(unit) in l]
    if r.returncode != 0:
        ours.append(f"systemd-analyze verify exited with status {r.returncode}")
    others = [l for l in lines if l not in ours]
    if others:
        # About units of this machine that ours only refers to: shown, not judged.
        print("systemd-analyze verify, about other units:\n" + "\n".join(others),
              file=sys.stderr)
    return ours


def exposure(unit):
    """The overall exposure `systemd-analyze security --offline=true` gives
    the unit, and its whole report."""
    r = run([tool("systemd-analyze", "systemd"), "security", "--offline=true", "--no-pager",
             unit])
    report = r.stdout + r.stderr
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", report)
    if not m:
        pytest.fail(f"systemd-analyze security --offline=true gave no exposure figure "
                    f"(status {r.returncode}; systemd 250 or later is needed):\n{report}",
                    pytrace=False)
    return float(m.group(1)), report


def test_layout_unit_files_and_examples(tmp_path):
    dest = tmp_path / "dest"
    install("/usr", destdir=dest)
    assert files_under(dest) == EXPECTED

    # The installed binaries run.
    r = run([dest / "usr/bin/namelens-lookup", "--version"])
    assert (r.returncode, r.stdout) == (0, "namelens-lookup 1.3\n"), r.stderr
    r = run([dest / "usr/bin/namelens-replay", "--help"])
    assert r.returncode == 0 and r.stdout.startswith("Usage: namelens-replay "), r.stderr
    r = run([dest / "usr/sbin/namelens", "-v"])
    assert r.returncode == 0 and "Version: 1.3" in r.stderr, r.stderr
    missing = [o for o in UNIT_NEEDS if o not in help_options(dest / "usr/sbin/namelens")]
    assert not missing, (f"the unit runs namelens {' '.join(missing)}, which the daemon under "
                         "test does not offer yet (its --help does not list it)")

    unit = unit_entries(dest / "usr/lib/systemd/system/namelens.service")
    service = {k: v for (s, k), v in unit.items() if s == "Service"}
    assert service["Type"] == ["notify"]
    assert service["RuntimeDirectory"] == ["namelens"]
    assert service["EnvironmentFile"] == ["-/etc/default/namelens"]
    assert service["LoadCredential"] == ["db_password:/etc/namelens/db_password"]
    assert service["Restart"] == ["on-failure"]
    assert "PIDFile" not in service
    [exec_start] = service["ExecStart"]
    argv = shlex.split(exec_start)
    assert argv[:3] == ["/usr/sbin/namelens", "-u", "/run/namelens/namelens.sock"]
    # A reload checks the files with the very options of the start first.
    check, hup = service["ExecReload"]
    assert shlex.split(check) == [argv[0], "--check", *argv[1:]]
    assert hup == "/bin/kill -HUP $MAINPID"
    assert unit[("Install", "WantedBy")] == ["multi-user.target"]

    # The environment file holds no live setting and no password.
    env_file = (dest / "etc/default/namelens").read_text()
    for line in env_file.splitlines():
        assert not line.strip() or line.startswith("#"), f"a live setting: {line!r}"
    for var in ("NAMELENS_OPTS", "NAMELENS_DB_SOCKET", "NAMELENS_DB_USER", "NAMELENS_DB_NAME"):
        assert f"\n#{var}=" in env_file, f"{var} is not in the environment file"
    assert "NAMELENS_DB_PASSWORD=" not in env_file
    assert (dest / "etc/namelens/db_password").read_bytes() == b""

    # The examples are files the daemon takes: a pattern group's first line
    # is a command with $IP; a command file under 11 bytes is skipped.
    examples = dest / "usr/share/doc/namelens/examples"
    assert "$IP" in (examples / "patterns/web").read_text().splitlines()[0]
    assert len((examples / "commands/ads.default").read_bytes()) >= 11
    assert re.fullmatch(r"[\w.,-]+\n", (examples / "interfaces").read_text())

    # Installing again keeps what the operator wrote under /etc.
    (dest / "etc/default/namelens").write_text("NAMELENS_OPTS=-i /etc/namelens/interfaces\n")
    (dest / "etc/namelens/db_password").write_text("secret")
    out = install("/usr", destdir=dest)
    assert (dest / "etc/default/namelens").read_text() == "NAMELENS_OPTS=-i /etc/namelens/interfaces\n"
    assert (dest / "etc/namelens/db_password").read_text() == "secret"
    assert f"Keeping: {dest}/etc/namelens/db_password" in out, out


def test_unit_follows_the_prefix_verifies_and_is_sandboxed(tmp_path):
    # No DESTDIR: the unit's daemon path exists, which the verifier checks.
    prefix = tmp_path / "opt"
    install(prefix)
    unit = prefix / "lib/systemd/system/namelens.service"
    entries = unit_entries(unit)
    execs = entries[("Service", "ExecStart")] + entries[("Service", "ExecReload")]
    daemons = [shlex.split(e)[0] for e in execs if "namelens" in e]
    assert daemons == [f"{prefix}/sbin/namelens"] * 2
    assert os.access(daemons[0], os.X_OK)
    # Its files under /etc are this prefix's, never the host's.
    assert entries[("Service", "EnvironmentFile")] == [f"-{prefix}/etc/default/namelens"]
    assert entries[("Service", "LoadCredential")] == [
        f"db_password:{prefix}/etc/namelens/db_password"]
    assert (prefix / "etc/default/namelens").is_file()

    findings = verify_findings(unit, prefix / "share/man")
    assert findings == [], "systemd-analyze verify:\n" + "\n".join(findings)
    # The findings are read from the tool's output: a unit with errors in it
    # must show up there.
    broken = tmp_path / "namelens-broken.service"
    text = unit.read_text().replace("Type=notify", "Type=notifi")
    broken.write_text(text.replace("Restart=on-failure", "Restart=sometimes"))
    findings = verify_findings(broken, prefix / "share/man")
    assert any("notifi" in l for l in findings), findings
    assert any("sometimes" in l for l in findings), findings

    figure, report = exposure(unit)
    print(f"systemd-analyze security: exposure {figure}", file=sys.stderr)
    assert figure <= EXPOSURE_LIMIT, report
    # The figure is the tool's: the same unit without its sandbox rates high.
    bare = tmp_path / "namelens-bare.service"
    keep = ("[", "Type=", "ExecStart=", "ExecReload=", "RuntimeDirectory", "Environment",
            "Restart", "Description", "Wants", "After", "WantedBy")
    bare.write_text("\n".join(l for l in unit.read_text().splitlines() if l.startswith(keep)))
    assert exposure(bare)[0] > 9.0


@pytest.fixture(scope="module")
def usr_install(tmp_path_factory):
    dest = tmp_path_factory.mktemp("dest")
    install("/usr", destdir=dest)
    return dest


@pytest.mark.parametrize("page", sorted(PAGES))
def test_manual_page_renders_clean_and_lists_every_option(usr_install, page):
    dest = usr_install
    warnings, text = rendered(dest / page)
    assert warnings == "", f"man --warnings -l {page}:\n{warnings}"
    documented = page_options(text)
    offered = help_options(dest / PAGES[page])
    assert documented, text
    assert documented == offered, (
        f"{page} and {Path(PAGES[page]).name} --help disagree: the page documents "
        f"{sorted(documented - offered)}, which the binary under test does not offer (yet); "
        f"the binary offers {sorted(offered - documented)}, which the page does not document "
        "(namelens(8) takes its options from README.md's options table)")
