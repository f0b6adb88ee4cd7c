"""The systemd unit (systemd-analyze verify and security) and the Debian package built by CPack:
unpacked with dpkg-deb -x (never installed), its binary runs --version."""

from __future__ import annotations

import fcntl
import gzip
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
TEMPLATE = ROOT / "packaging" / "velmora@.service"
# The units should stay well hardened; systemd rates 0 (best) to 10 (worst).
MAX_EXPOSURE = 1.1


def need(tool: str) -> str:
    path = shutil.which(tool)
    if not path:
        pytest.skip(f"{tool} is not installed")
    return path


def unit_with_binary(tmp_path: Path, exe: str) -> Path:
    """Both units as packaged, pointing at a binary that exists here (verify checks ExecStart)."""
    units = tmp_path / "units"
    units.mkdir()
    for unit in (UNIT, TEMPLATE):
        text = unit.read_text().replace("ExecStart=/usr/bin/velmora", f"ExecStart={exe}")
        (units / unit.name).write_text(text)
    return units


@pytest.mark.parametrize("name", ["velmora.service", "velmora@bridge2.service"])
def test_units_verify(tmp_path, name):
    analyze = need("systemd-analyze")
    units = unit_with_binary(tmp_path, binary())
    # A trailing ":" keeps the system's own units (targets) on the search path.
    env = dict(os.environ, SYSTEMD_UNIT_PATH=f"{units}:")
    done = subprocess.run([analyze, "verify", "--man=no", name], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.strip() == ""


@pytest.mark.parametrize("unit", [UNIT, TEMPLATE], ids=["unit", "template"])
def test_units_are_hardened(tmp_path, unit):
    analyze = need("systemd-analyze")
    path = unit
    if unit == TEMPLATE:  # security wants an instance of a template
        path = tmp_path / "velmora@bridge2.service"
        path.write_text(unit.read_text())
    # Offline: a container has no running systemd to ask.
    done = subprocess.run([analyze, "security", "--offline=true", "--no-pager", str(path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
    assert match, done.stdout
    assert float(match.group(1)) <= MAX_EXPOSURE, done.stdout


def test_units_report_readiness_watchdog_and_final_statuses():
    text = UNIT.read_text()
    lines = text.splitlines()
    stop = int(re.search(r"^TimeoutStopSec=(\d+)s$", text, re.M).group(1))
    assert stop > 20 + 10  # STOP_TIMEOUT's default, then the offset confirmation's own limit
    for line in ("Type=notify", "DynamicUser=yes", "EnvironmentFile=/etc/velmora/velmora.env",
                 "ExecReload=/bin/kill -HUP $MAINPID",
                 "Restart=on-failure", "RestartPreventExitStatus=2 77 78",
                 "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "SystemCallFilter=@system-service"):
        assert line in lines
    assert re.search(r"^WatchdogSec=\d+(min|s)$", text, re.M)
    # The template is the same unit, one settings file per instance.
    template = TEMPLATE.read_text()
    differing = set(template.splitlines()) ^ set(lines)
    assert {line for line in differing if not line.startswith("#")} == {
        "Description=Velmora relay between Telegram and Discord",
        "Description=Velmora relay between Telegram and Discord (%i)",
        "EnvironmentFile=/etc/velmora/velmora.env",
        "EnvironmentFile=/etc/velmora/%i.env",
        "StateDirectory=velmora",
        "StateDirectory=velmora/%i",
    }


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
        # Earlier versions are gone, so `apt install ./velmora_*.deb` names one package.
        debs = list(build.glob("velmora_*.deb"))
        assert len(debs) == 1, debs
        # A copy of its own: another worker's build replaces the file.
        own = tmp_path_factory.mktemp("deb") / debs[0].name
        shutil.copyfile(debs[0], own)
    return own


def control(package: Path, field: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(package), field], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_package_holds_binary_units_env_manual_and_docs(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    exe = root / "usr/bin/velmora"
    done = subprocess.run([str(exe), "--version"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    assert re.match(r"^velmora \d+\.\d+\.\d+", done.stdout)
    version = control(package, "Version")
    assert version in done.stdout
    # Grows with every commit, so a later build upgrades an installed one.
    assert re.fullmatch(r"\d+\.\d+\.\d+(\+git\d+\.[0-9a-f]{12}(\.dirty)?)?", version), version

    assert (root / "lib/systemd/system/velmora.service").read_text() == UNIT.read_text()
    assert (root / "lib/systemd/system/velmora@.service").read_text() == TEMPLATE.read_text()
    env = root / "etc/velmora/velmora.env"
    assert stat.S_IMODE(env.stat().st_mode) == 0o600
    assert "TELEGRAM_TOKEN=\n" in env.read_text()
    doc = root / "usr/share/doc/velmora"
    assert (doc / "README.md").exists()
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"velmora ({version}) "), changelog
    assert "License: Expat" in (doc / "copyright").read_text()
    manual = gzip.decompress((root / "usr/share/man/man8/velmora.8.gz").read_bytes()).decode()
    assert ".SH EXIT STATUS" in manual
    for name in ("velmora-dashboard.json", "velmora-rules.yml"):
        assert (root / "usr/share/velmora" / name).read_bytes() == (ROOT / "monitoring" / name).read_bytes()

    with subprocess.Popen(["dpkg-deb", "--ctrl-tarfile", str(package)], stdout=subprocess.PIPE) as ctrl:
        listing = subprocess.run(["tar", "-t"], stdin=ctrl.stdout, capture_output=True, text=True).stdout
    for script in ("./postinst", "./prerm", "./postrm", "./conffiles"):
        assert script in listing.split(), listing
    with subprocess.Popen(["dpkg-deb", "--ctrl-tarfile", str(package)], stdout=subprocess.PIPE) as ctrl:
        conffiles = subprocess.run(["tar", "-xO", "./conffiles"], stdin=ctrl.stdout,
                                   capture_output=True, text=True).stdout
    assert conffiles.split() == ["/etc/velmora/velmora.env"]


def test_package_depends_on_the_runtime_libraries(package):
    depends = control(package, "Depends")
    names = {item.split()[0] for item in depends.split(", ")}
    # Found by dpkg-shlibdeps from the binary: runtime packages, never -dev ones.
    for needed in ("libc6", "libcurl4", "libssl3"):
        assert needed in names, depends
    assert not [n for n in names if n.endswith("-dev")]


def test_package_is_lintian_clean(package):
    lintian = need("lintian")
    done = subprocess.run([lintian, "--pedantic", "--fail-on", "error,warning,pedantic", str(package)],
                          capture_output=True, text=True, timeout=300)
    tags = [line for line in done.stdout.splitlines() if re.match(r"^[EWIPXO]: ", line)]
    # Only the 0600 of the settings file is overridden, on purpose.
    assert tags == [], done.stdout + done.stderr
    assert done.returncode == 0, done.stdout + done.stderr


def test_maintainer_scripts_are_posix_shell():
    for name in ("postinst", "prerm", "postrm"):
        script = ROOT / "packaging" / name
        assert os.access(script, os.X_OK), name
        done = subprocess.run(["sh", "-n", str(script)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
