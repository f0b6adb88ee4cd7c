"""Transfers against slow and oversized peers: trickling answers, media past the receiving
service's limit (declared, undeclared, gzip-inflated), a full disk, stalled downloads next to a
plain text, and too few file descriptors.

Each failed download goes out as text with links, leaves no temporary file (checked after every
test) and gets one "[Bridge] media download failed: ..." line saying why.
"""

from __future__ import annotations

import re
import resource
from pathlib import Path

import pytest

from blackbox_helpers import limited_binary, skip_under_address_sanitizer
from fakes import DISCORD_CHANNEL_ID, TELEGRAM_TOKEN

MiB = 1 << 20
DOWNLOAD_FAILED = re.escape("[Bridge] media download failed: ")


def telegram_text(fakes, start: str, timeout: float = 20):
    """The first answered sendMessage whose text starts with `start`."""
    return fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda r: r.fields.get("text", "").startswith(start), timeout=timeout
    )


def discord_post(fakes, start: str, timeout: float = 20):
    return fakes.discord.wait_for_message(
        DISCORD_CHANNEL_ID, where=lambda m: m.content.startswith(start), timeout=timeout
    )


def redacted(url: str) -> str:
    return url.replace(TELEGRAM_TOKEN, "[REDACTED]")


# ---- slow peers --------------------------------------------------------------------------------


def test_trickling_download_is_cut_by_the_rate_floor(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)  # HTTP_STALL_TIMEOUT=3: at least 1 KiB per 3 s
    # 100 bytes a second: never silent, so stall detection alone would wait for 200 s.
    url = fakes.media.add("/media/trickle.bin", b"t" * 20_000, chunk_size=100, chunk_delay=1.0)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "trickle", attachments=[url])

    fallback = telegram_text(fakes, "[DS] carol: trickle")
    assert fallback.fields["text"] == f"[DS] carol: trickle\n{url}"
    line = bridge.wait_for_line(DOWNLOAD_FAILED)
    assert url in line.string and "fewer than 1024 bytes moved in 3 s" in line.string
    assert [c for c in fakes.telegram.calls() if c.files] == []


def test_trickling_api_answer_is_cut_by_the_rate_floor(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.add_file("doc", "documents/a.txt", b"a")
    body = '{"ok":true,"result":{"file_id":"doc","file_path":"documents/a.txt"}}'
    fakes.telegram.answer_slowly_next("getFile", body, chunk_size=1, chunk_delay=1.0)
    fakes.telegram.push_message("slow getFile", document="doc")

    # The cut getFile is repeated (it changes nothing), and the repeat brings the file.
    line = bridge.wait_for_line(r"\[Bridge\] getFile to Telegram failed: .*repeating in")
    assert "fewer than 1024 bytes moved in 3 s" in line.string
    post = discord_post(fakes, "[TG] Alice alice: slow getFile")
    assert [f.filename for f in post.files] == ["a.txt"]
    assert bridge.returncode is None


@pytest.mark.long(60)
def test_api_answer_that_never_ends_meets_the_total_limit(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.add_file("doc", "documents/a.txt", b"a")
    # 2 KiB a second of white space: above the rate floor, never finished.
    fakes.telegram.answer_slowly_next("getFile", " " * 2048, chunk_size=2048, chunk_delay=1.0, endless=True)
    fakes.telegram.push_message("endless getFile", document="doc")

    bridge.wait_for_line(r"\[Bridge\] getFile to Telegram failed: .*timed out.*repeating in", timeout=90)
    post = discord_post(fakes, "[TG] Alice alice: endless getFile", timeout=30)
    assert [f.filename for f in post.files] == ["a.txt"]
    fakes.telegram.push_message("next")
    discord_post(fakes, "[TG] Alice alice: next")
    assert bridge.returncode is None


def test_endless_upload_answer_is_cut_at_its_memory_cap(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    # The photo is taken, then the answer goes on and on, fast enough for the rate floor.
    fakes.telegram.answer_slowly_next("sendPhoto", " " * 65536, chunk_size=65536, chunk_delay=0.1, endless=True)
    url = fakes.media.add("/attachments/1/2/cat.png", b"\x89PNG\r\n\x1a\n cat", content_type="image/png")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "endless answer", attachments=[url])

    line = bridge.wait_for_line(r"grew past the limit of 262144 bytes", timeout=20)
    assert "sendPhoto" in line.string
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "next")
    telegram_text(fakes, "[DS] carol: next")
    assert bridge.returncode is None


@pytest.mark.long(60)
def test_trickling_upload_answer_meets_a_total_limit(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    # 2 KiB a second passes the rate floor (1 KiB per 3 s) and stays under the memory cap for
    # minutes: only a total limit ends it.
    fakes.telegram.answer_slowly_next("sendPhoto", " " * 2048, chunk_size=2048, chunk_delay=1.0, endless=True)
    url = fakes.media.add("/attachments/1/2/cat.png", b"\x89PNG\r\n\x1a\n cat", content_type="image/png")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "trickling answer", attachments=[url])

    line = bridge.wait_for_line(r"sendPhoto.*[Tt]imed? ?out", timeout=90)
    assert "milliseconds" in line.string or "timed out" in line.string
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "next")
    telegram_text(fakes, "[DS] carol: next")


# ---- size limits -------------------------------------------------------------------------------

# (how the body comes, what the line says)
SIZE_MODES = [
    ("content-length", "(Content-Length), above the limit of 1048576"),
    ("chunked", "grew past the limit of 1048576 bytes"),
    ("gzip", "grew past the limit of 1048576 bytes"),
]


@pytest.mark.parametrize("mode, reason", SIZE_MODES, ids=[m for m, _ in SIZE_MODES])
def test_media_past_the_telegram_upload_limit_go_as_links(fakes, start_bridge, mode, reason):
    bridge = start_bridge({"TELEGRAM_UPLOAD_LIMIT_MB": "1"}, wait_running=True)
    # gzip: 8 MiB of zeros are about 8 KiB on the wire.
    body = bytes(8 * MiB) if mode == "gzip" else b"\x01" * (2 * MiB)
    url = fakes.media.add(
        "/media/big.bin", body, content_type="application/octet-stream",
        gzip="always" if mode == "gzip" else False, chunked=mode == "chunked",
    )
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "too big", attachments=[url])

    fallback = telegram_text(fakes, "[DS] carol: too big")
    assert fallback.fields["text"] == f"[DS] carol: too big\n{url}"
    line = bridge.wait_for_line(DOWNLOAD_FAILED)
    assert url in line.string and reason in line.string
    assert [c for c in fakes.telegram.calls() if c.files] == []

    # A file within the limit still goes as a file.
    small = fakes.media.add("/media/small.txt", b"s" * (512 * 1024), content_type="text/plain")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "fits", attachments=[small])
    upload = fakes.telegram.wait_for_answered("sendDocument", timeout=20)
    assert upload.status == 200 and len(upload.files[0].data) == 512 * 1024


@pytest.mark.parametrize("mode, reason", SIZE_MODES, ids=[m for m, _ in SIZE_MODES])
def test_media_past_the_discord_upload_limit_are_named(fakes, start_bridge, mode, reason):
    bridge = start_bridge({"DISCORD_UPLOAD_LIMIT_MB": "1"}, wait_running=True)
    body = bytes(8 * MiB) if mode == "gzip" else b"\x01" * (2 * MiB)
    url = fakes.telegram.add_file(
        "big", "documents/big.bin", body, gzip=mode == "gzip", chunked=mode == "chunked", chunk_size=64 * 1024
    )
    fakes.telegram.push_message("too big", document="big")

    post = discord_post(fakes, "[TG] Alice alice: too big")
    # Named, not linked (the link would need the token); the size is the one Telegram reported.
    assert post.content == "[TG] Alice alice: too big\n[document, 1000 B: larger than the 1 MiB Discord upload limit]"
    assert post.files == []
    line = bridge.wait_for_line(DOWNLOAD_FAILED)
    assert redacted(url) in line.string and reason in line.string

    fakes.telegram.add_file("small", "documents/small.bin", b"\x02" * 1000)
    fakes.telegram.push_message("fits", document="small")
    post = discord_post(fakes, "[TG] Alice alice: fits")
    assert [len(f.data) for f in post.files] == [1000]


def test_full_disk_is_a_failed_download_and_the_next_goes_through(fakes, start_bridge, tmp_path):
    # A file size limit stands in for a full disk: writes past it fail (EFBIG), as ENOSPC would.
    launcher = limited_binary(tmp_path, RLIMIT_FSIZE=(256 * 1024, 256 * 1024))
    bridge = start_bridge(binary=launcher, wait_running=True)
    url = fakes.media.add("/media/large.bin", b"\x03" * MiB, content_type="application/octet-stream")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "disk full", attachments=[url])

    fallback = telegram_text(fakes, "[DS] carol: disk full")
    assert fallback.fields["text"] == f"[DS] carol: disk full\n{url}"
    line = bridge.wait_for_line(DOWNLOAD_FAILED)
    assert url in line.string and "File too large" in line.string

    small = fakes.media.add("/media/small.bin", b"\x04" * 1000, content_type="application/octet-stream")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "fits", attachments=[small])
    upload = fakes.telegram.wait_for_answered("sendDocument", timeout=20)
    assert upload.status == 200 and upload.files[0].data == b"\x04" * 1000
    assert bridge.returncode is None


def test_stalled_downloads_hold_up_only_their_own_destination(fakes, start_bridge):
    # The Telegram chat's outbox delivers in order: the plain text waits behind the stalled
    # downloads (3 s each), while a Telegram message goes to Discord at once.
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    stalled = 4
    for i in range(stalled):
        url = fakes.media.add(f"/media/stalled{i}.png", b"\x89PNG", content_type="image/png", stall_after=0)
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"stalled {i}", attachments=[url])
    fakes.media.wait_for_request("/media/stalled0.png")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "plain text")
    fakes.telegram.push_message("meanwhile")
    assert discord_post(fakes, "[TG] Alice alice: meanwhile", timeout=3).content == "[TG] Alice alice: meanwhile"

    telegram_text(fakes, "[DS] carol: plain text", timeout=60)
    texts = [c.fields.get("text", "").split("\n", 1)[0] for c in fakes.telegram.calls("sendMessage")]
    assert texts == [f"[DS] carol: stalled {i}" for i in range(stalled)] + ["[DS] carol: plain text"]
    assert bridge.returncode is None


# ---- file descriptors --------------------------------------------------------------------------


def test_soft_descriptor_limit_is_raised_to_the_hard_one(fakes, start_bridge, tmp_path):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard == resource.RLIM_INFINITY or hard <= 64:
        pytest.skip("needs a finite hard descriptor limit above 64")
    launcher = limited_binary(tmp_path, RLIMIT_NOFILE=(64, hard))
    bridge = start_bridge(binary=launcher, wait_running=True)
    limits = Path(f"/proc/{bridge.proc.pid}/limits").read_text()
    soft = next(line for line in limits.splitlines() if line.startswith("Max open files")).split()[3]
    assert int(soft) == hard


def test_running_out_of_descriptors_says_so(fakes, start_bridge, tmp_path):
    skip_under_address_sanitizer("its runtime needs descriptors of its own")
    # Enough to start, hardly more: relays go one at a time per destination, so only a limit
    # this close to what the idle bridge holds runs out.
    launcher = limited_binary(tmp_path, RLIMIT_NOFILE=(16, 16))
    # Stopped mid-burst: the relays still repeating may leave their files behind.
    bridge = start_bridge(binary=launcher, wait_running=True, check_tmpdir=False)
    fakes.discord.gateway.wait_for_identify()
    urls = [fakes.media.add(f"/media/slow{i}.txt", b"x" * 4096, content_type="text/plain", delay=1.0)
            for i in range(40)]
    for i, url in enumerate(urls):
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"burst {i}", attachments=[url])

    line = bridge.wait_for_line(r"Too many open files", timeout=30)
    assert "refused" not in line.string.lower()
    assert bridge.returncode is None
