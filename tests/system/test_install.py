"""`cmake --install` of the build under test: the layout under a DESTDIR,
the systemd unit's key lines and its example environment file, and
`systemd-analyze verify` on the unit where that tool exists."""

import os
import shlex
import shutil
import stat
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

# Installed with --prefix /usr: path -> mode.
EXPECTED = {
    "usr/sbin/namelens": 0o755,
    "usr/bin/namelens-lookup": 0o755,
    "usr/bin/namelens-replay": 0o755,
    "usr/lib/systemd/system/namelens.service": 0o644,
    "usr/share/doc/namelens/namelens.default": 0o644,
}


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


def verify_findings(unit):
    """What `systemd-analyze verify` says about the unit: a list of lines
    (empty when it is clean), or None when the tool is not installed. The
    tool exits 0 on most unit errors and only prints them, so its output is
    read as well as its status."""
    tool = shutil.which("systemd-analyze")
    if not tool:
        return None
    r = subprocess.run([tool, "verify", str(unit)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=60)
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


def test_layout_unit_and_environment_file(tmp_path):
    dest = tmp_path / "dest"
    install("/usr", destdir=dest)
    assert files_under(dest) == EXPECTED

    # The installed binaries run.
    r = subprocess.run([dest / "usr/bin/namelens-lookup", "--version"], capture_output=True,
                       text=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, "namelens-lookup 1.3\n"), r.stderr
    r = subprocess.run([dest / "usr/bin/namelens-replay", "--help"], capture_output=True,
                       text=True, stdin=subprocess.DEVNULL, timeout=10)
    assert r.returncode == 0 and r.stdout.startswith("Usage: namelens-replay "), r.stderr
    r = subprocess.run([dest / "usr/sbin/namelens", "-v"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=10)
    assert r.returncode == 0 and "Version: 1.3" in r.stderr, r.stderr

    unit = unit_entries(dest / "usr/lib/systemd/system/namelens.service")
    service = {k: v for (s, k), v in unit.items() if s == "Service"}
    assert service["Type"] == ["forking"]
    assert service["RuntimeDirectory"] == ["namelens"]
    assert service["EnvironmentFile"] == ["-/etc/default/namelens"]
    assert service["Restart"] == ["on-failure"]
    # The daemon writes no PID file, and must detach (no -d) for Type=forking.
    assert "PIDFile" not in service
    [exec_start] = service["ExecStart"]
    argv = shlex.split(exec_start)
    assert argv[0] == "/usr/sbin/namelens"
    assert "-u" in argv and argv[argv.index("-u") + 1] == "/run/namelens/namelens.sock"
    assert "-d" not in argv and not any(a.startswith("--debug_level") for a in argv)
    assert unit[("Install", "WantedBy")] == ["multi-user.target"]

    example = (dest / "usr/share/doc/namelens/namelens.default").read_text()
    assert "0600" in example
    for line in example.splitlines():
        assert not line.strip() or line.startswith("#"), f"a live setting in the example: {line!r}"
    for var in ("NAMELENS_DB_SOCKET", "NAMELENS_DB_USER", "NAMELENS_DB_NAME",
                "NAMELENS_DB_PASSWORD"):
        assert f"\n#{var}=" in example, f"{var} is not in the example environment file"


def test_unit_follows_the_prefix_and_verifies(tmp_path):
    # No DESTDIR: the unit's daemon path exists, which the verifier checks.
    prefix = tmp_path / "opt"
    install(prefix)
    unit = prefix / "lib/systemd/system/namelens.service"
    [exec_start] = unit_entries(unit)[("Service", "ExecStart")]
    daemon = shlex.split(exec_start)[0]
    assert daemon == f"{prefix}/sbin/namelens"
    assert os.access(daemon, os.X_OK)

    findings = verify_findings(unit)
    if findings is None:
        msg = "systemd-analyze not found: `systemd-analyze verify` of namelens.service NOT RUN"
        print(msg, file=sys.stderr)
        warnings.warn(msg)
        return
    assert findings == [], "systemd-analyze verify:\n" + "\n".join(findings)

    # The findings are read from the tool's output: a unit with errors in it
    # must show up there.
    broken = tmp_path / "namelens-broken.service"
    text = unit.read_text().replace("Type=forking", "Type=forkin")
    broken.write_text(text.replace("Restart=on-failure", "Restart=sometimes"))
    findings = verify_findings(broken)
    assert any("forkin" in l for l in findings), findings
    assert any("sometimes" in l for l in findings), findings
