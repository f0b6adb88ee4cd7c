"""The command line: --version, --help and usage errors. None of them reads a token or talks
to a service."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from velmora_cli import default_env, run, with_changes

README = Path(__file__).resolve().parents[2] / "README.md"
VERSION = re.compile(r"^velmora \d+\.\d+\.\d+(\+git\d+\.[0-9a-f]{12}(\.dirty)?)?( \(commit [0-9a-f]{7,40}(-dirty)?\))?$")


def readme_settings() -> list[tuple[str, str]]:
    """(variable cell, default cell) of each row of the README's configuration table."""
    text = README.read_text(encoding="utf-8")
    table = text.split("## Configuration", 1)[1].split("\n\n| Variable |", 1)[1]
    rows = []
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows.append((cells[0].replace("`", ""), cells[1].replace("`", "")))
    return rows


@pytest.fixture
def no_services_env(tmp_path, fakes):
    """Tokens set, but both service addresses point at the fakes, which must hear nothing."""
    return default_env(fakes, tmp_path)


def assert_no_service_contacted(fakes):
    assert fakes.telegram.requests.items() == []
    assert fakes.discord.requests.items() == []
    assert fakes.discord.gateway.connections.items() == []


@pytest.mark.parametrize("option", ["--version", "-V"])
def test_version_names_the_release_and_commit(fakes, no_services_env, option):
    done = run([option], no_services_env)
    assert done.returncode == 0, done.stderr
    assert VERSION.match(done.stdout.rstrip("\n")), done.stdout
    assert done.stderr == ""
    assert_no_service_contacted(fakes)


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_lists_every_setting_of_the_readme_with_its_default(fakes, no_services_env, option):
    done = run([option], no_services_env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: velmora")
    listed = re.findall(r"^  (\S.*?) \[(.*)\]$", done.stdout, re.M)
    assert listed == readme_settings()
    for command in ("--check", "--version", "--help"):
        assert command in done.stdout
    assert_no_service_contacted(fakes)


@pytest.mark.parametrize(
    "args, problem",
    [
        (["--bogus"], "unknown option '--bogus'"),
        (["-x"], "unknown option '-x'"),
        (["run"], "unexpected argument 'run'"),
        (["--check", "--version"], "one option at most"),
        (["--version="], "unknown option '--version='"),
    ],
)
def test_usage_error_goes_to_stderr_with_status_2(fakes, no_services_env, args, problem):
    done = run(args, no_services_env)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith(f"velmora: {problem}\nusage: velmora")
    assert_no_service_contacted(fakes)


@pytest.mark.parametrize("args", [["--version"], ["--help"], ["--nope"]])
def test_commands_work_without_any_setting(tmp_path, args):
    # No token, no service address: these commands never need them.
    done = run(args, with_changes(default_env(None, tmp_path), {"TELEGRAM_TOKEN": None}))
    assert done.returncode == (2 if args == ["--nope"] else 0)
    assert "Необходимо задать" not in done.stderr
