"""Files fetched ahead of an ordered delivery: while one relay is delivered, the files of those
behind it are already being fetched, several at once, so a slow file holds up its chat about once,
not once per message; delivery stays in the order received, each relay once."""

from __future__ import annotations

import re
import time

import pytest

from fakes import DISCORD_CHANNEL_ID

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02" + bytes(range(200))
DELIVERIES = {"sendmessage", "sendphoto"}
# Said when the descriptors run short: by the window, or by a download that found none.
SHORTAGE = re.compile(r"fewer files are fetched ahead|Too many open files")


def deliveries(fakes) -> list:
    """(method, caption or text) of what reached the chat, in order of arrival."""
    out = []
    for r in fakes.telegram.requests.items():
        name = r.extra["api_method"].lower()
        if name in DELIVERIES and r.status == 200:
            out.append((name, r.fields.get("caption", r.fields.get("text"))))
    return out


def photos(fakes, count: int, delay: float) -> list[str]:
    """`count` attachments whose answers wait `delay` seconds before the headers."""
    return [fakes.media.add(f"/attachments/1/{i}/p{i:02d}.png", PNG, content_type="image/png",
                            delay=delay)
            for i in range(count)]


def post_all(fakes, urls: list[str]) -> None:
    for i, url in enumerate(urls):
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"photo {i}", attachments=[url])
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "the text after them")


def wait_delivered(fakes, count: int, timeout: float) -> list:
    fakes.telegram.requests.wait(
        lambda r: r.extra["api_method"].lower() in DELIVERIES and r.status == 200, count, timeout)
    return deliveries(fakes)


@pytest.mark.long(70)
def test_stalled_downloads_are_waited_for_together_and_delivered_in_order(fakes, start_bridge):
    # Each download stalls 15 s before its answer starts: within the stall limit.
    start_bridge({"HTTP_STALL_TIMEOUT": "30"}, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    urls = photos(fakes, 30, delay=15)
    started = time.monotonic()
    post_all(fakes, urls)

    # The downloads of the relays waiting behind the first start at once, not one per stall.
    fakes.media.requests.wait(None, 8, timeout=5)
    arrived = wait_delivered(fakes, 31, timeout=max(1.0, started + 75 - time.monotonic()))
    expected = [("sendphoto", f"[DS] carol: photo {i}") for i in range(30)]
    assert arrived == expected + [("sendmessage", "[DS] carol: the text after them")]
    # Each fetched once.
    assert sorted(r.path for r in fakes.media.requests.items()) == sorted(
        f"/attachments/1/{i}/p{i:02d}.png" for i in range(30))


@pytest.mark.long(45)
def test_under_a_small_descriptor_limit_every_photo_arrives(fakes, start_bridge):
    bridge = start_bridge(wait_running=True, open_files=32)
    fakes.discord.gateway.wait_for_identify()
    urls = photos(fakes, 60, delay=2)
    started = time.monotonic()
    post_all(fakes, urls)

    arrived = wait_delivered(fakes, 61, timeout=max(1.0, started + 75 - time.monotonic()))
    assert len(arrived) == 61
    # In order, each once: as a photo, or, when a download found no descriptor, as its link
    # with the shortage said in the log.
    for i, (name, text) in enumerate(arrived[:60]):
        if name == "sendphoto":
            assert text == f"[DS] carol: photo {i}"
        else:
            assert text == f"[DS] carol: photo {i}\n{urls[i]}"
            assert bridge.count(SHORTAGE) > 0
    assert arrived[60] == ("sendmessage", "[DS] carol: the text after them")
    assert bridge.returncode is None
