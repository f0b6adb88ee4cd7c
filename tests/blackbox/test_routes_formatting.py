"""formatting= per route: one Telegram message reaches each channel in its route's form, Discord
markdown where the route formats, plain (the head as written) where it does not, whichever way
RELAY_FORMATTING goes; its album captions, its edit and its trigger re-post alike."""

from __future__ import annotations

import re
import signal

import pytest

from fakes.telegram import make_message

CHAT = -1001
MARKED, PLAIN, REPOSTS = "2001", "2002", "2003"
WITHOUT_PAIR = {"TELEGRAM_CHAT_ID": None, "DISCORD_CHANNEL_ID": None,
                "DISCORD_REACTION_CHANNEL_ID": None}
TRIGGER = "\u270d\ufe0f"
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(64))


def units(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def entity(text: str, part: str, kind: str, **extra) -> dict:
    return {"type": kind, "offset": units(text[: text.index(part)]), "length": units(part), **extra}


TEXT = "bold italic read docs 2*3 snake_case"
ENTITIES = [entity(TEXT, "bold", "bold"), entity(TEXT, "italic", "italic"),
            entity(TEXT, "docs", "text_link", url="https://docs.example.org/x")]
MARKDOWN_HEAD = "[TG] \\*bob\\* alice: "
MARKDOWN = "**bold** *italic* read [docs](https://docs.example.org/x) 2\\*3 snake\\_case"
PLAIN_HEAD = "[TG] *bob* alice: "

# Both ways round: a route that formats while the global setting is off, and one that does not
# while it is on. The trigger's re-post goes by the route named with reactions=; with a state
# file its message is cached there in both forms.
CASES = {
    "on-route-global-off": ({}, f"{CHAT}>{MARKED} formatting=on reactions={REPOSTS}; {CHAT}>{PLAIN}",
                            True),
    "off-route-global-on": ({"RELAY_FORMATTING": "true"},
                            f"{CHAT}>{MARKED}; {CHAT}>{PLAIN} formatting=off reactions={REPOSTS}",
                            False),
    "off-route-global-on-state-file": (
        {"RELAY_FORMATTING": "true", "STATE_FILE": "state.db"},
        f"{CHAT}>{MARKED}; {CHAT}>{PLAIN} formatting=off reactions={REPOSTS}", False),
}


@pytest.fixture(params=list(CASES), ids=list(CASES))
def routed(request, fakes, start_bridge, tmp_path):
    env, routes, repost_marked = CASES[request.param]
    if "STATE_FILE" in env:
        env = {**env, "STATE_FILE": str(tmp_path / env["STATE_FILE"])}
    for channel in (MARKED, PLAIN, REPOSTS):
        fakes.discord.add_channel(channel)
    start_bridge({**WITHOUT_PAIR, **env, "ROUTES": routes, "RELAY_EDITS": "true",
                  "TELEGRAM_DUPLICATE_REACTION": TRIGGER}, wait_running=True)
    return repost_marked


def message(text: str, entities: list, **extra) -> dict:
    return make_message(text, chat_id=CHAT, first_name="*bob*", entities=entities, **extra)


def test_each_channel_gets_the_text_in_its_routes_form(fakes, routed):
    original = message(TEXT, ENTITIES)
    fakes.telegram.push_update({"message": original})
    marked = fakes.discord.wait_for_message(MARKED)
    plain = fakes.discord.wait_for_message(PLAIN)
    assert marked.content == MARKDOWN_HEAD + MARKDOWN
    assert plain.content == PLAIN_HEAD + TEXT

    # The edit takes each route's form too.
    edited = "now bold_ish"
    fakes.telegram.push_update({"edited_message": dict(
        original, text=edited, edit_date=1, entities=[entity(edited, "bold", "bold")])})
    fakes.discord.changes.wait(lambda r: r.method == "PATCH", 2)
    assert fakes.discord.find(MARKED, marked.message["id"])["content"] == (
        MARKDOWN_HEAD + "now **bold**\\_ish")
    assert fakes.discord.find(PLAIN, plain.message["id"])["content"] == PLAIN_HEAD + edited

    # The re-post shows its route's form.
    fakes.telegram.push_reaction(original["message_id"], old=[], new=[TRIGGER], chat_id=CHAT)
    repost = fakes.discord.wait_for_message(REPOSTS)
    assert repost.content == (MARKDOWN_HEAD + MARKDOWN if routed else PLAIN_HEAD + TEXT)


def test_an_albums_captions_merge_in_each_routes_form(fakes, routed):
    for file_id in ("p1", "p2"):
        fakes.telegram.add_file(file_id, f"photos/{file_id}.png", PNG)
    first, second = "the *first* one", "a_b **second**"
    for photo, caption, entities in (
            ("p1", first, [entity(first, "first", "italic")]),
            ("p2", second, [entity(second, "second", "bold")])):
        fakes.telegram.push_update({"message": make_message(
            chat_id=CHAT, first_name="*bob*", photo=[photo], caption=caption,
            caption_entities=entities, media_group_id="g1")})
    marked = fakes.discord.wait_for_message(MARKED)
    plain = fakes.discord.wait_for_message(PLAIN)
    assert marked.content == MARKDOWN_HEAD + "the \\**first*\\* one\na\\_b \\*\\***second**\\*\\*"
    assert plain.content == PLAIN_HEAD + first + "\n" + second
    assert len(marked.files) == len(plain.files) == 2


def test_a_long_text_is_cut_as_its_routes_form_wants(fakes, routed):
    # Past one post's 2,000 characters, bold throughout, with asterisks of its own.
    words = " ".join(f"w{i}*2" for i in range(400))
    fakes.telegram.push_update({"message": message(words, [entity(words, words, "bold")])})
    first, second = fakes.discord.wait_for_messages(MARKED, 2)
    # Each markdown piece opens and closes its bold; the text's asterisks stay escaped.
    marked = [first.content, second.content]
    assert marked[0].startswith(MARKDOWN_HEAD + "**w0\\*2 ") and marked[0].endswith("**")
    assert marked[1].startswith("**") and marked[1].endswith("\\*2**")
    assert all(piece.count("**") == 2 for piece in marked)
    one, two = (m.content for m in fakes.discord.wait_for_messages(PLAIN, 2))
    assert one + " " + two == PLAIN_HEAD + words


def test_a_reload_that_makes_routes_differ_takes_effect_at_once(fakes, start_bridge, tmp_path):
    for channel in (MARKED, PLAIN):
        fakes.discord.add_channel(channel)
    routes = tmp_path / "routes.toml"
    route = '[[route]]\ntelegram_chat = {}\ndiscord_channel = "{}"\ndirection = "to_discord"\n'
    routes.write_text(route.format(CHAT, MARKED))
    bridge = start_bridge({**WITHOUT_PAIR, "ROUTES_FILE": str(routes)}, wait_running=True)
    routes.write_text(route.format(CHAT, MARKED) + "formatting = true\n" + route.format(CHAT, PLAIN))
    since = len(bridge.lines)
    bridge.proc.send_signal(signal.SIGHUP)
    bridge.wait_for_line(re.escape("formatting off to on"), since=since)
    fakes.telegram.push_update({"message": message(TEXT, ENTITIES)})
    assert fakes.discord.wait_for_message(MARKED).content == MARKDOWN_HEAD + MARKDOWN
    assert fakes.discord.wait_for_message(PLAIN).content == PLAIN_HEAD + TEXT
