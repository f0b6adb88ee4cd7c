"""The bridge's own temporary folder, TMPDIR/velmora-<bot ID> (mode 0700): every temporary file
goes there, a run killed mid-relay leaves its files to the next run of the same instance, which
removes them, and a stop that abandons a relay removes its files."""

from __future__ import annotations

import os
import re
import signal
import stat
import time

import pytest

from conftest import temp_files
from fakes import DISCORD_CHANNEL_ID, TELEGRAM_TOKEN
from velmora_cli import default_env, run, with_changes

PDF = b"%PDF-1.4\n" + bytes(range(256)) * 256  # 64 KiB
FOLDER = "velmora-" + TELEGRAM_TOKEN.split(":")[0]


def relay_a_file(fakes, **serving):
    url = fakes.media.add("/att/report.pdf", PDF, content_type="application/pdf", **serving)
    fakes.discord.gateway.wait_for_identify()
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "report", attachments=[url])


def test_a_run_killed_mid_relay_leaves_its_files_to_the_next_run_of_the_instance(fakes, start_bridge):
    killed = start_bridge(wait_running=True, check_tmpdir=False)
    relay_a_file(fakes, stall_after=4096)
    fakes.media.wait_for_request()
    deadline = time.monotonic() + 10
    while not temp_files(killed.tmpdir) and time.monotonic() < deadline:
        time.sleep(0.05)  # the file appears as the download starts; nothing to wait on
    killed.proc.kill()
    killed.wait_exit()
    [left] = temp_files(killed.tmpdir)
    assert re.fullmatch(rf"{FOLDER}/bridge_\d+\.pdf", left)
    assert stat.S_IMODE(os.stat(killed.tmpdir / FOLDER).st_mode) == 0o700

    again = start_bridge(extra_env={"TMPDIR": killed.tmpdir}, wait_running=True)
    again.wait_for_line(re.escape(f"[Temp] removed 1 file(s) an earlier run left in {killed.tmpdir / FOLDER}"))
    assert temp_files(killed.tmpdir) == []
    assert (killed.tmpdir / FOLDER).is_dir()


@pytest.mark.parametrize("towards", ["telegram", "discord"])
def test_a_stop_that_abandons_a_relay_held_by_a_rate_limit_removes_its_file(fakes, start_bridge, towards):
    bridge = start_bridge({"STOP_TIMEOUT": "1"}, wait_running=True)
    if towards == "telegram":
        fakes.telegram.rate_limit_next("sendDocument", retry_after=60, count=5)
        relay_a_file(fakes)
        bridge.wait_for_line(r"Telegram flood control on sendDocument: retrying in 60s")
    else:
        fakes.discord.rate_limit_next(retry_after=60, count=5)
        fakes.telegram.add_file("doc", "documents/report.pdf", PDF)
        fakes.telegram.push_message("report", document="doc")
        fakes.discord.requests.wait_one(lambda r: r.status == 429)
    assert len(temp_files(bridge.tmpdir)) == 1

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0
    # The wait ends with the stop's cancellation, so the relay unwinds and its file goes.
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM: 1 relay(s) abandoned, ") +
                         r"Telegram updates (not )?confirmed$")
    assert temp_files(bridge.tmpdir) == []


def test_a_folder_of_ours_open_to_others_is_made_private_and_emptied(fakes, start_bridge, tmp_path):
    tmpdir = tmp_path / "shared-tmp"
    (tmpdir / FOLDER).mkdir(parents=True)
    (tmpdir / FOLDER).chmod(0o755)
    (tmpdir / FOLDER / "bridge_1.jpg").write_bytes(b"left")
    start_bridge(extra_env={"TMPDIR": tmpdir}, wait_running=True)
    assert stat.S_IMODE(os.stat(tmpdir / FOLDER).st_mode) == 0o700
    assert temp_files(tmpdir) == []


def test_a_link_in_place_of_the_folder_is_refused_and_what_it_names_left_alone(fakes, start_bridge, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "precious").write_bytes(b"keep me")
    tmpdir = tmp_path / "shared-tmp"
    tmpdir.mkdir()
    (tmpdir / FOLDER).symlink_to(elsewhere)
    refusal = f'TMPDIR: temporary folder "{tmpdir / FOLDER}": not a folder (a link or a file)'
    # --check says what the run would refuse.
    done = run(["--check"], with_changes(default_env(fakes, tmp_path), {"TMPDIR": str(tmpdir)}))
    assert done.returncode == 1
    assert done.lines == [f"FAIL  {refusal}", "1 check failed."]
    bridge = start_bridge(extra_env={"TMPDIR": tmpdir})
    assert bridge.wait_exit() == 78
    bridge.wait_for_line(re.escape(f"Ошибка конфигурации: {refusal}") + "$")
    assert (elsewhere / "precious").read_bytes() == b"keep me"
    assert fakes.telegram.calls() == []
