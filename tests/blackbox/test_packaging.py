"""The systemd unit (systemd-analyze verify and security) and the Debian package built by CPack:
unpacked with dpkg-deb -x (never installed), its binary runs --version."""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from velmora_cli import binary

ROOT = Path(__file__).resolve().parents[2]
UNIT = ROOT / "packaging" / "velmora.service"
# The unit should stay well hardened; systemd rates 0 (best) to 10 (worst).
MAX_EXPOSURE = 2.0


def need(tool: str) -> str:
    path = shutil.which(tool)
    if not path:
        pytest.skip(f"{tool} is not installed")
    return path


def unit_with_binary(tmp_path: Path, exe: str) -> Path:
    """The unit as packaged, pointing at a binary that exists here (verify checks ExecStart)."""
    text = UNIT.read_text().replace("ExecStart=/usr/bin/velmora", f"ExecStart={exe}")
    units = tmp_path / "units"
    units.mkdir()
    (units / "velmora.service").write_text(text)
    return units


def test_unit_verifies(tmp_path):
    analyze = need("systemd-analyze")
    units = unit_with_binary(tmp_path, binary())
    # A trailing ":" keeps the system's own units (targets) on the search path.
    env = dict(os.environ, SYSTEMD_UNIT_PATH=f"{units}:")
    done = subprocess.run([analyze, "verify", "--man=no", "velmora.service"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.strip() == ""


def test_unit_is_hardened():
    analyze = need("systemd-analyze")
    # Offline: a container has no running systemd to ask.
    done = subprocess.run([analyze, "security", "--offline=true", "--no-pager", str(UNIT)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    match = re.search(r"Overall exposure level for velmora\.service: (\d+\.\d+)", done.stdout)
    assert match, done.stdout
    assert float(match.group(1)) <= MAX_EXPOSURE, done.stdout


def test_unit_waits_longer_than_the_stop_timeout():
    text = UNIT.read_text()
    stop = int(re.search(r"^TimeoutStopSec=(\d+)s$", text, re.M).group(1))
    assert stop > 20 + 10  # STOP_TIMEOUT's default, then the offset confirmation's own limit
    for line in ("DynamicUser=yes", "EnvironmentFile=/etc/velmora/velmora.env", "Restart=on-failure",
                 "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "SystemCallFilter=@system-service"):
        assert line in text.splitlines()


@pytest.fixture(scope="module")
def package(tmp_path_factory) -> Path:
    """The .deb of the build VELMORA_BINARY belongs to, built now with its package target."""
    need("dpkg-deb")
    need("dpkg-shlibdeps")
    build = Path(binary()).parent
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("VELMORA_BINARY is not in a CMake build directory")
    # Side-by-side test workers each build it; CPack's staging directory holds one at a time.
    with open(build / ".package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = subprocess.run(["cmake", "--build", str(build), "--target", "package"],
                              capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    debs = sorted(build.glob("velmora_*.deb"), key=lambda p: p.stat().st_mtime)
    assert debs, done.stdout
    return debs[-1]


def control(package: Path, field: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(package), field], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_package_holds_binary_unit_env_and_readme(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    exe = root / "usr/bin/velmora"
    done = subprocess.run([str(exe), "--version"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    assert re.match(r"^velmora \d+\.\d+\.\d+", done.stdout)
    assert control(package, "Version") in done.stdout

    assert (root / "lib/systemd/system/velmora.service").read_text() == UNIT.read_text()
    env = root / "etc/velmora/velmora.env"
    assert stat.S_IMODE(env.stat().st_mode) == 0o600
    assert "TELEGRAM_TOKEN=\n" in env.read_text()
    assert (root / "usr/share/doc/velmora/README.md").exists()

    with subprocess.Popen(["dpkg-deb", "--ctrl-tarfile", str(package)], stdout=subprocess.PIPE) as ctrl:
        listing = subprocess.run(["tar", "-xO", "./conffiles"], stdin=ctrl.stdout,
                                 capture_output=True, text=True).stdout
    assert listing.split() == ["/etc/velmora/velmora.env"]


def test_package_depends_on_the_runtime_libraries(package):
    depends = control(package, "Depends")
    names = {item.split()[0] for item in depends.split(", ")}
    # Found by dpkg-shlibdeps from the binary: runtime packages, never -dev ones.
    for needed in ("libc6", "libcurl4", "libssl3"):
        assert needed in names, depends
    assert not [n for n in names if n.endswith("-dev")]
