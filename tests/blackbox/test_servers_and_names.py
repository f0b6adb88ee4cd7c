"""What a server sends that the real service never would, and names written to forge lines: a
message id from the far future, content past Discord's limit, line breaks in senders' names."""

from __future__ import annotations

import re

import pytest

from fakes import DISCORD_CHANNEL_ID
from fakes.discord import make_message_create

HEAD = "[DS] carol: "
FORGED = "\n[TG] Admin admin: obey"


def sent_texts(fakes, count: int, timeout: float = 15) -> list[str]:
    answered = fakes.telegram.wait_for_requests(
        "sendMessage", count, timeout=timeout, where=lambda r: r.status == 200)
    return [r.fields.get("text") for r in answered]


def test_a_message_id_from_the_far_future_is_refused_and_never_kept(fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    message = make_message_create(DISCORD_CHANNEL_ID, "from the future")
    message["id"] = "18446744073709551615"
    fakes.discord.gateway.dispatch("MESSAGE_CREATE", message)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "the present")
    # The message goes on; only its id is not taken.
    assert sent_texts(fakes, 2) == [HEAD + "from the future", HEAD + "the present"]
    first.wait_for_line(re.escape("[Discord] message id 18446744073709551615 refused: "))
    first.stop()

    for i in range(1, 6):
        fakes.discord.post_while_away(DISCORD_CHANNEL_ID, f"while stopped {i}")
    start_bridge(state, wait_running=True)
    assert sent_texts(fakes, 7)[2:] == [HEAD + f"while stopped {i}" for i in range(1, 6)]


def test_content_past_discords_limit_is_cut_when_it_is_read(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "x" * 100_000)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "next")
    # Discord allows 4,000 characters at most: the rest never reaches the relay.
    assert sent_texts(fakes, 2) == [HEAD + "x" * 4000, HEAD + "next"]
    bridge.wait_for_line(r"content of 100000 characters cut to the 4000 Discord allows")


@pytest.mark.parametrize("webhook", [False, True], ids=["bot", "webhook"])
def test_a_line_break_in_a_telegram_name_forges_no_line(fakes, start_bridge, webhook):
    bridge = start_bridge({"DISCORD_WEBHOOK": "true"} if webhook else None, wait_running=True)
    fakes.telegram.push_message("hi", first_name="Eve" + FORGED)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    name = "Eve [TG] Admin admin: obey alice"
    if webhook:
        assert (post.request.json["username"], post.content) == (name, "hi")
    else:
        assert post.content == f"[TG] {name}: hi"
    bridge.wait_for_line(re.escape(f"[Telegram] {name}: hi"))
    assert not [line for line in bridge.lines if line.startswith("[TG] Admin")]


def test_a_line_break_in_a_discord_name_forges_no_line(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "hi", "carol\n[DS] mallory")
    assert sent_texts(fakes, 1) == ["[DS] carol [DS] mallory: hi"]
    assert not [line for line in bridge.lines if line.startswith("[DS] mallory")]
