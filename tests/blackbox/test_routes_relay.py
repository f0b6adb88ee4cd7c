"""Messages over a table of routes, one Telegram bot and one Discord bot: each message goes
where its routes lead, in order and once, and nowhere else; a channel's outage holds only that
channel; a channel taking in several chats names the chat in the head; a route's trigger
re-posts to its own reaction channel; SIGHUP's new route carries messages without a restart."""

from __future__ import annotations

import re
import signal
import time

import pytest

from fakes.telegram import make_message

CHAT_A, CHAT_B, CHAT_C = -1001, -1002, -1003
X, Y, Z, REACTIONS_B = "2001", "2002", "2003", "2004"
ROUTES = f"{CHAT_A}<>{X}; {CHAT_B}>{Y} reactions={REACTIONS_B}; {CHAT_C}<{Z}"
WITHOUT_PAIR = {"TELEGRAM_CHAT_ID": None, "DISCORD_CHANNEL_ID": None,
                "DISCORD_REACTION_CHANNEL_ID": None}
TRIGGER = "\u270d\ufe0f"


def chat(chat_id: int, title: str) -> dict:
    return {"id": chat_id, "type": "supergroup", "title": title}


def make(chat_id: int, text: str, title: str = "Velmora") -> dict:
    return make_message(text, chat_id=chat_id, chat=chat(chat_id, title))


def posts(fakes, channel: str) -> list[str]:
    return [m.content for m in fakes.discord.created(channel)]


def telegram_texts(fakes, chat_id: int) -> list[str]:
    return [r.fields.get("text", "") for r in fakes.telegram.calls("sendMessage")
            if r.fields.get("chat_id") == str(chat_id) and r.status == 200]


@pytest.fixture(autouse=True)
def channels(fakes):
    for channel in (X, Y, Z, REACTIONS_B):
        fakes.discord.add_channel(channel)


def start_routed(start_bridge, routes: str = ROUTES, **extra):
    return start_bridge({**WITHOUT_PAIR, "ROUTES": routes, **extra}, wait_running=True)


def test_each_message_goes_where_its_routes_lead_in_order_and_once(fakes, start_bridge):
    bridge = start_routed(start_bridge)
    fakes.discord.gateway.wait_for_identify()
    # Telegram: A to X, B to Y, C (towards Telegram only) nowhere, with a line.
    fakes.telegram.push_updates([
        {"message": m} for m in (
            make(CHAT_A, "a1"), make(CHAT_B, "b1"), make(CHAT_C, "c1"),
            make(CHAT_A, "a2"), make(CHAT_B, "b2"), make(CHAT_C, "c2"), make(CHAT_A, "a3"))
    ])
    # Discord: X to A, Y (towards Discord only) nowhere, Z to C.
    for i in (1, 2):
        for channel in (X, Y, Z):
            fakes.discord.gateway.dispatch_message(channel, f"{channel}-{i}")

    fakes.discord.wait_for_messages(X, 3)
    fakes.discord.wait_for_messages(Y, 2)
    fakes.telegram.wait_for_requests("sendMessage", 4, where=lambda r: r.status == 200)
    head = "[TG] Alice alice: "
    assert posts(fakes, X) == [head + "a1", head + "a2", head + "a3"]
    assert posts(fakes, Y) == [head + "b1", head + "b2"]
    assert telegram_texts(fakes, CHAT_A) == [f"[DS] carol: {X}-1", f"[DS] carol: {X}-2"]
    assert telegram_texts(fakes, CHAT_C) == [f"[DS] carol: {Z}-1", f"[DS] carol: {Z}-2"]
    # Nothing anywhere else: C's messages and Y's went nowhere, B's chat and Z got nothing.
    assert posts(fakes, Z) == [] and posts(fakes, REACTIONS_B) == []
    assert telegram_texts(fakes, CHAT_B) == []
    assert len(fakes.telegram.calls("sendMessage")) == 4
    assert bridge.count(re.escape(f"[Telegram] chat {CHAT_C} has no route; not relayed")) == 1


@pytest.mark.long
def test_an_outage_of_one_channel_holds_only_that_channel(fakes, start_bridge):
    start_routed(start_bridge)
    fakes.discord.gateway.wait_for_identify()
    outage = 20
    fakes.discord.fail_channel_for(X, 503, outage)
    started = time.monotonic()
    for i in range(1, 4):
        fakes.telegram.push_updates([{"message": make(CHAT_A, f"a{i}")},
                                     {"message": make(CHAT_B, f"b{i}")}])
        fakes.discord.gateway.dispatch_message(Z, f"z{i}")
    # Y and the Telegram chats go on while X refuses.
    fakes.discord.wait_for_messages(Y, 3, timeout=outage / 2)
    fakes.telegram.wait_for_requests("sendMessage", 3, timeout=outage / 2,
                                     where=lambda r: r.status == 200)
    if time.monotonic() - started < outage:
        assert posts(fakes, X) == []
    # After it, X has its messages in order, each once.
    fakes.discord.wait_for_messages(X, 3, timeout=outage + 60)
    head = "[TG] Alice alice: "
    assert posts(fakes, X) == [head + f"a{i}" for i in range(1, 4)]
    assert posts(fakes, Y) == [head + f"b{i}" for i in range(1, 4)]
    assert telegram_texts(fakes, CHAT_C) == [f"[DS] carol: z{i}" for i in range(1, 4)]


def test_a_channel_taking_in_two_chats_names_the_chat_in_each_head(fakes, start_bridge):
    start_routed(start_bridge, f"{CHAT_A}>{X}; {CHAT_B}>{X}; {CHAT_C}>{Y}")
    fakes.telegram.push_updates([{"message": make(CHAT_A, "from a", "Alpha")},
                                 {"message": make(CHAT_B, "from b", "Beta")},
                                 {"message": make(CHAT_C, "from c", "Gamma")}])
    fakes.discord.wait_for_messages(X, 2)
    fakes.discord.wait_for_messages(Y, 1)
    assert posts(fakes, X) == ["[TG] Alpha · Alice alice: from a", "[TG] Beta · Alice alice: from b"]
    # A channel of one chat: the head as with one pair.
    assert posts(fakes, Y) == ["[TG] Alice alice: from c"]


def test_the_trigger_reposts_to_the_routes_own_reaction_channel(fakes, start_bridge):
    start_routed(start_bridge, TELEGRAM_DUPLICATE_REACTION=TRIGGER)
    message = make(CHAT_B, "worth keeping")
    fakes.telegram.push_updates([{"message": message}])
    fakes.discord.wait_for_message(Y)
    fakes.telegram.push_reaction(message["message_id"], old=[], new=[TRIGGER], chat_id=CHAT_B)
    repost = fakes.discord.wait_for_message(REACTIONS_B)
    assert repost.content == "[TG] Alice alice: worth keeping"
    # The notice goes to the channel the message went to, and nowhere else.
    fakes.discord.wait_for_message(Y, where=lambda m: m.content == "реакция поставлена")
    assert posts(fakes, X) == [] and posts(fakes, Z) == []


def test_a_route_added_by_sighup_carries_messages_without_a_restart(fakes, start_bridge, tmp_path):
    routes = tmp_path / "routes.toml"
    routes.write_text(f'[[route]]\ntelegram_chat = {CHAT_A}\ndiscord_channel = "{X}"\n')
    bridge = start_bridge({**WITHOUT_PAIR, "ROUTES_FILE": str(routes)}, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.telegram.push_updates([{"message": make(CHAT_B, "before")}])
    bridge.wait_for_line(re.escape(f"[Telegram] chat {CHAT_B} has no route; not relayed"))
    routes.write_text(routes.read_text() +
                      f'[[route]]\ntelegram_chat = {CHAT_B}\ndiscord_channel = "{Y}"\n')
    since = len(bridge.lines)
    bridge.proc.send_signal(signal.SIGHUP)
    bridge.wait_for_line(re.escape(f"added {CHAT_B}<>{Y}"), since=since)
    fakes.telegram.push_updates([{"message": make(CHAT_B, "after")}])
    fakes.discord.gateway.dispatch_message(Y, "back")
    fakes.discord.wait_for_message(Y)
    assert posts(fakes, Y) == ["[TG] Alice alice: after"]
    fakes.telegram.wait_for_request("sendMessage", where=lambda r: r.fields.get("chat_id") == str(CHAT_B))
    assert telegram_texts(fakes, CHAT_B) == ["[DS] carol: back"]
    assert bridge.returncode is None


def test_reactions_follow_each_route_both_ways(fakes, start_bridge):
    start_routed(start_bridge, f"{CHAT_A}<>{X}; {CHAT_B}<>{Y}", RELAY_REACTIONS="true")
    fakes.discord.gateway.wait_for_identify()
    # A Discord reaction on Y's post of B's message is set on that message in B.
    message = make(CHAT_B, "in b")
    fakes.telegram.push_updates([{"message": message}, {"message": make(CHAT_B, "b barrier")}])
    post = fakes.discord.wait_for_message(Y, where=lambda m: m.content.endswith(": in b"))
    fakes.discord.wait_for_message(Y, where=lambda m: m.content.endswith(": b barrier"))
    fakes.discord.reactions.react(Y, post.message["id"], "👍", user_id="1300000000000000011")
    call = fakes.telegram.wait_for_request("setMessageReaction")
    assert (int(call.fields["chat_id"]), int(call.fields["message_id"])) == (
        CHAT_B, message["message_id"])
    # A Telegram reaction on A's copy of X's message is added to it in X.
    original = fakes.discord.gateway.dispatch_message(X, "in x")
    fakes.discord.gateway.dispatch_message(X, "x barrier")
    fakes.telegram.wait_for_requests("sendMessage", 2, where=lambda r: r.status == 200)
    copy = next(mid for (chat_id, mid), m in fakes.telegram.sent.items()
                if chat_id == CHAT_A and m.get("text", "").endswith(": in x"))
    fakes.telegram.push_reaction(copy, old=[], new=["👍"], chat_id=CHAT_A)
    (change,) = fakes.discord.reactions.requests.wait(count=1)
    assert (change.method, change.extra["channel_id"], change.extra["message_id"]) == (
        "PUT", X, original["id"])


def test_each_routed_channel_is_read_back_after_a_new_session_a_reloaded_one_too(
        fakes, start_bridge, tmp_path):
    routes = tmp_path / "routes.toml"
    routes.write_text(f'[[route]]\ntelegram_chat = {CHAT_A}\ndiscord_channel = "{X}"\n'
                      f'[[route]]\ntelegram_chat = {CHAT_C}\ndiscord_channel = "{Z}"\n'
                      f'direction = "to_telegram"\n')
    bridge = start_bridge({**WITHOUT_PAIR, "ROUTES_FILE": str(routes)}, wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    gateway.dispatch_message(X, "x before")
    gateway.dispatch_message(Z, "z before")
    fakes.telegram.wait_for_requests("sendMessage", 2, where=lambda r: r.status == 200)
    # Y joins by a reload, and has a message taken in before the session ends.
    routes.write_text(routes.read_text() +
                      f'[[route]]\ntelegram_chat = {CHAT_B}\ndiscord_channel = "{Y}"\n'
                      f'direction = "to_telegram"\n')
    since = len(bridge.lines)
    bridge.proc.send_signal(signal.SIGHUP)
    bridge.wait_for_line(re.escape(f"added {CHAT_B}<{Y}"), since=since)
    gateway.dispatch_message(Y, "y before")
    fakes.telegram.wait_for_requests("sendMessage", 3, where=lambda r: r.status == 200)
    # A new session replays nothing: each channel is read back after its own newest message.
    gateway.send_invalid_session(resumable=False)
    for channel in (X, Y, Z):
        for i in (1, 2):
            fakes.discord.post_while_away(channel, f"{channel} away {i}")
    gateway.wait_for_identify(index=1, timeout=15)
    fakes.telegram.wait_for_requests("sendMessage", 9, where=lambda r: r.status == 200)
    assert telegram_texts(fakes, CHAT_A) == ["[DS] carol: x before"] + [
        f"[DS] carol: {X} away {i}" for i in (1, 2)]
    assert telegram_texts(fakes, CHAT_B) == ["[DS] carol: y before"] + [
        f"[DS] carol: {Y} away {i}" for i in (1, 2)]
    assert telegram_texts(fakes, CHAT_C) == ["[DS] carol: z before"] + [
        f"[DS] carol: {Z} away {i}" for i in (1, 2)]
