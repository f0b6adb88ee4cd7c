"""Edits, deletions and replies (RELAY_EDITS, RELAY_REPLIES): each message relayed is mapped to
what it became on the other side, so that its edits change those copies, a Discord deletion
removes its Telegram copies, and a reply answers the copy; off, nothing of it is asked for or
sent."""

from __future__ import annotations

import json
import re
import time

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID
from fakes.discord import make_message_create
from fakes.telegram import make_message

HEAD = "[TG] Alice alice: "
EDITS = {"RELAY_EDITS": "true"}
REPLIES = {"RELAY_REPLIES": "true"}
BOTH = {**EDITS, **REPLIES}


def relay_from_telegram(fakes, text, **kwargs):
    """Pushes a Telegram message; returns it and the Discord post it became."""
    message = make_message(text, **kwargs)
    fakes.telegram.push_update({"message": message})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID,
                                          where=lambda m: m.content.endswith(": " + text))
    return message, post


def edit_on_telegram(fakes, message, text):
    fakes.telegram.push_update({"edited_message": dict(message, text=text, edit_date=1)})


def sent_id(fakes, text):
    """The id of the Telegram message the bot sent with this text."""
    for (chat, message_id), message in fakes.telegram.sent.items():
        if message.get("text", message.get("caption")) == text:
            return message_id
    raise AssertionError(f"no Telegram message {text!r} in {fakes.telegram.sent}")


def discord_reply(original: dict, content: str, **kwargs) -> dict:
    """A MESSAGE_CREATE of a reply to `original`, as Discord sends it."""
    reply = make_message_create(DISCORD_CHANNEL_ID, content, **kwargs)
    reply.update(type=19, referenced_message=original, message_reference={
        "type": 0, "message_id": original["id"], "channel_id": DISCORD_CHANNEL_ID,
        "guild_id": original.get("guild_id")})
    return reply


def test_off_nothing_is_asked_for_or_sent_differently(fakes, bridge):
    poll = fakes.telegram.wait_for_request("getUpdates")
    assert poll.fields["allowed_updates"] == '["message","message_reaction"]'
    original, post = relay_from_telegram(fakes, "first")
    reply = make_message("answer", reply_to_message=original)
    fakes.telegram.push_update({"message": reply})
    answer = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("answer"))
    assert answer.content == HEAD + "answer"
    assert "message_reference" not in answer.request.json
    # Discord's changes are read past.
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(post.message, content="changed"))
    fakes.discord.gateway.dispatch("MESSAGE_DELETE", {"id": post.message["id"],
                                                      "channel_id": DISCORD_CHANNEL_ID})
    ds = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "from discord")
    fakes.telegram.wait_for_request("sendMessage", where=lambda r: r.fields.get("text", "").endswith("from discord"))
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(ds, content="from discord, edited"))
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "barrier")
    fakes.telegram.wait_for_request("sendMessage", where=lambda r: r.fields.get("text", "").endswith("barrier"))
    methods = {r.extra["api_method"] for r in fakes.telegram.calls()}
    assert methods <= {"getMe", "getUpdates", "sendMessage"}, methods
    assert all("reply_parameters" not in r.fields for r in fakes.telegram.calls("sendMessage"))
    assert len(fakes.discord.changes) == 0


def test_a_telegram_edit_edits_the_post_adding_and_dropping_pieces(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    poll = fakes.telegram.wait_for_request("getUpdates")
    assert poll.fields["allowed_updates"] == '["message","edited_message","message_reaction"]'
    message, post = relay_from_telegram(fakes, "helo")

    edit_on_telegram(fakes, message, "hello")
    patch = fakes.discord.changes.wait(lambda r: r.method == "PATCH")[0]
    assert patch.extra["message_id"] == post.message["id"]
    assert fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"] == HEAD + "hello"

    # Longer than one post: the first is edited, the rest is posted after it.
    long_text = "word " * 700
    edit_on_telegram(fakes, message, long_text.strip())
    added = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.message["id"] != post.message["id"] and m.content.startswith("word"))
    first = fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"]
    assert first.startswith(HEAD + "word") and len(first) <= 2000
    assert (first[len(HEAD):] + " " + added.content).split() == long_text.split()

    # Short again: the added post goes.
    edit_on_telegram(fakes, message, "short")
    delete = fakes.discord.changes.wait(lambda r: r.method == "DELETE")[0]
    assert delete.extra["message_id"] == added.message["id"]
    # Discord tells the gateway of the deletion, as of any: the bridge's own is not news.
    fakes.discord.gateway.dispatch("MESSAGE_DELETE", {"id": added.message["id"],
                                                      "channel_id": DISCORD_CHANNEL_ID})
    fakes.discord.changes.wait(lambda r: r.method == "PATCH", count=3)
    assert fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"] == HEAD + "short"
    assert fakes.discord.find(DISCORD_CHANNEL_ID, added.message["id"]) is None

    # An edit of a message relayed before the map knew it: one line, nothing sent.
    unknown = make_message("never seen", message_id=77777)
    fakes.telegram.push_update({"edited_message": unknown})
    bridge.wait_for_line(re.escape("[Bridge] edit of Telegram message 77777 from Alice alice in chat "
                                   f"{TELEGRAM_CHAT_ID} skipped: it is not in the message map"))
    assert len(fakes.discord.changes) == 4
    # A deletion that is not the bridge's is still said, after the echo (events go in order).
    fakes.discord.gateway.dispatch("MESSAGE_DELETE", {"id": "2", "channel_id": DISCORD_CHANNEL_ID})
    bridge.wait_for_line(re.escape("[Discord] message 2 deleted"))
    bridge.wait_for_line(re.escape("[Bridge] deletion of Discord message 2 skipped: it is not in the message map"))
    assert bridge.count(rf"message {added.message['id']} deleted|deletion of Discord message "
                        rf"{added.message['id']}") == 0


def test_discord_edits_and_deletions_reach_the_telegram_copies(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    first = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "typo")
    second = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "second")
    third = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "third")
    fakes.telegram.wait_for_requests("sendMessage", 3)
    first_id = sent_id(fakes, "[DS] carol: typo")

    # A partial update without content (an embed unfurled) changes nothing.
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", {"id": first["id"], "channel_id": DISCORD_CHANNEL_ID,
                                                      "embeds": [], "author": first["author"]})
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(first, content="fixed"))
    edit = fakes.telegram.wait_for_answered("editMessageText")
    assert edit.fields["message_id"] == str(first_id) and edit.status == 200
    assert fakes.telegram.sent_text(TELEGRAM_CHAT_ID, first_id) == "[DS] carol: fixed"

    fakes.discord.gateway.dispatch("MESSAGE_DELETE", {"id": first["id"], "channel_id": DISCORD_CHANNEL_ID,
                                                      "guild_id": first["guild_id"]})
    fakes.discord.gateway.dispatch("MESSAGE_DELETE_BULK", {"ids": [second["id"], third["id"], "1"],
                                                           "channel_id": DISCORD_CHANNEL_ID})
    fakes.telegram.wait_for_requests("deleteMessage", 3)
    assert fakes.telegram.sent == {}
    bridge.wait_for_line(re.escape("[Bridge] deletion of 3 Discord messages at once: 1 of them skipped: "
                                   "not in the message map"))
    assert len(fakes.telegram.calls("editMessageText")) == 1

    # Without the right to delete: said once, not repeated.
    fakes.telegram.refuse_deletes()
    kept = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "kept")
    fakes.telegram.wait_for_request("sendMessage", where=lambda r: r.fields.get("text") == "[DS] carol: kept")
    fakes.discord.gateway.dispatch("MESSAGE_DELETE", {"id": kept["id"], "channel_id": DISCORD_CHANNEL_ID})
    bridge.wait_for_line(r"cannot be deleted \(past 48 hours the bot needs the administrator right")
    assert len(fakes.telegram.calls("deleteMessage")) == 4


def test_a_bulk_deletion_of_unknown_ids_is_one_line(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    known = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "known")
    fakes.telegram.wait_for_answered("sendMessage")
    ids = [str(1_000_000 + i) for i in range(50_000)] + [known["id"]]
    fakes.discord.gateway.dispatch("MESSAGE_DELETE_BULK", {"ids": ids, "channel_id": DISCORD_CHANNEL_ID})

    bridge.wait_for_line(re.escape("[Bridge] deletion of 50001 Discord messages at once: 50000 of them "
                                   "skipped: not in the message map"), timeout=30)
    assert fakes.telegram.wait_for_answered("deleteMessage").status == 200
    assert bridge.count("not in the message map") == 1
    assert len(bridge.lines) < 100


def test_a_discord_edit_of_a_file_edits_its_caption(fakes, start_bridge):
    start_bridge(EDITS, wait_running=True)
    url = fakes.media.add("/photo.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 64, content_type="image/png")
    message = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "look", attachments=[url])
    fakes.telegram.wait_for_answered("sendPhoto")
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(message, content="look at this"))
    edit = fakes.telegram.wait_for_answered("editMessageCaption")
    assert edit.status == 200 and edit.fields["caption"] == "[DS] carol: look at this"


def test_a_refused_caption_edit_is_logged_as_refused_and_tried_again(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    url = fakes.media.add("/photo.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 64, content_type="image/png")
    message = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "look", attachments=[url])
    fakes.telegram.wait_for_answered("sendPhoto")
    fakes.telegram.fail_next("editMessageCaption", 400, {
        "ok": False, "error_code": 400, "description": "Bad Request: message to edit not found"})
    edited = dict(message, content="look at this")
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", edited)
    bridge.wait_for_line(r"caption not edited: Bad Request: message to edit not found")
    assert bridge.count(r"caption edited") == 0
    # Not taken as relayed: the same edit coming again is made.
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", edited)
    edit = fakes.telegram.wait_for_answered("editMessageCaption", index=1)
    assert edit.status == 200 and edit.fields["caption"] == "[DS] carol: look at this"
    bridge.wait_for_line(r"caption edited$")


def test_replies_answer_the_copies_in_both_directions(fakes, start_bridge):
    start_bridge(REPLIES, wait_running=True)
    # Telegram to Discord: the reply answers the post its original became.
    original, post = relay_from_telegram(fakes, "question")
    fakes.telegram.push_update({"message": make_message("answer", first_name="Bob", username="bob",
                                                        reply_to_message=original)})
    answer = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("answer"))
    assert answer.content == "[TG] Bob bob: answer"
    assert answer.request.json["message_reference"] == {"message_id": post.message["id"],
                                                         "fail_if_not_exists": False}
    assert answer.message["type"] == 19

    # Discord to Telegram: a reply to a Discord message answers its Telegram copy, and a reply
    # to a bridge post answers the Telegram original.
    ds = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "from discord")
    fakes.telegram.wait_for_answered("sendMessage", where=lambda r: r.fields.get("text") == "[DS] carol: from discord")
    copy_id = sent_id(fakes, "[DS] carol: from discord")
    fakes.discord.gateway.dispatch("MESSAGE_CREATE", discord_reply(ds, "agreed", username="dave"))
    sent = fakes.telegram.wait_for_answered("sendMessage", where=lambda r: r.fields.get("text") == "[DS] dave: agreed")
    assert json.loads(sent.fields["reply_parameters"]) == {"message_id": copy_id,
                                                          "allow_sending_without_reply": True}
    fakes.discord.gateway.dispatch("MESSAGE_CREATE", discord_reply(post.message, "to alice"))
    sent = fakes.telegram.wait_for_answered("sendMessage", where=lambda r: r.fields.get("text") == "[DS] carol: to alice")
    assert json.loads(sent.fields["reply_parameters"])["message_id"] == original["message_id"]


def test_a_reply_to_a_message_the_map_does_not_know_quotes_it(fakes, start_bridge):
    start_bridge(REPLIES, wait_running=True)
    long_text = "x" * 79 + "yz and more"
    unknown = make_message(long_text, message_id=424242, first_name="Bob", username="bob")
    fakes.telegram.push_update({"message": make_message("ok", reply_to_message=unknown)})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "> Bob bob: " + "x" * 79 + "y\u2026\n" + HEAD + "ok"
    assert "message_reference" not in post.request.json

    old = make_message_create(DISCORD_CHANNEL_ID, "short one", username="erin")
    fakes.discord.gateway.dispatch("MESSAGE_CREATE", discord_reply(old, "indeed"))
    sent = fakes.telegram.wait_for_answered("sendMessage")
    assert sent.fields["text"] == "> erin: short one\n[DS] carol: indeed"
    assert "reply_parameters" not in sent.fields

    # In a forum topic every message answers the topic's first one: no quote for that.
    topic = make_message("topic opened", message_id=5000)
    fakes.telegram.push_update({"message": make_message("in the topic", is_topic_message=True,
                                                        message_thread_id=5000, reply_to_message=topic)})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("in the topic"))
    assert post.content == HEAD + "in the topic"


def test_with_a_state_file_edits_and_replies_find_their_originals_after_a_restart(
        fakes, start_bridge, tmp_path):
    state = {**BOTH, "STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True)
    message, post = relay_from_telegram(fakes, "before the restart")
    ds = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "discord before")
    fakes.telegram.wait_for_answered("sendMessage", where=lambda r: r.fields.get("text") == "[DS] carol: discord before")
    copy_id = sent_id(fakes, "[DS] carol: discord before")
    first.stop()
    assert first.returncode == 0

    start_bridge(state, wait_running=True)
    edit_on_telegram(fakes, message, "edited after the restart")
    fakes.discord.changes.wait(lambda r: r.method == "PATCH")
    assert fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"] == HEAD + "edited after the restart"
    fakes.telegram.push_update({"message": make_message("late answer", reply_to_message=message)})
    answer = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("late answer"))
    assert answer.request.json["message_reference"]["message_id"] == post.message["id"]
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(ds, content="discord edited"))
    fakes.telegram.wait_for_answered("editMessageText")
    assert fakes.telegram.sent_text(TELEGRAM_CHAT_ID, copy_id) == "[DS] carol: discord edited"


def test_check_says_whether_the_bot_may_delete_telegram_copies(fakes, tmp_path):
    from velmora_cli import default_env, run, with_changes

    def check():
        return run(["--check"], with_changes(default_env(fakes, tmp_path), EDITS))

    # Telegram lets a bot delete its own messages for 48 hours: a note, not a failure.
    done = check()
    assert done.returncode == 0, done.stdout
    assert (f"note  RELAY_EDITS: TELEGRAM_CHAT_ID {TELEGRAM_CHAT_ID}: the bot of TELEGRAM_TOKEN may "
            'not delete messages in "Velmora": Discord deletions remove their Telegram copies only '
            "within 48 hours of sending. Fix: in the chat's settings, Administrators, choose "
            "@velmora_test_bot, and turn on Delete Messages.") in done.lines
    fakes.telegram.check.set_bot_rights(can_delete_messages=True)
    done = check()
    assert done.returncode == 0, done.stdout
    assert 'ok    RELAY_EDITS: the bot may delete messages in "Velmora": Discord deletions reach Telegram.' in done.lines
    # Without RELAY_EDITS the right is not asked about.
    plain = run(["--check"], default_env(fakes, tmp_path))
    assert not any("RELAY_EDITS" in line for line in plain.lines)


def test_an_edit_waiting_on_disk_goes_after_its_message_once_restarted(fakes, start_bridge, tmp_path):
    state = {**EDITS, "STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    message = make_message("first words")
    fakes.telegram.push_update({"message": message})
    edit_on_telegram(fakes, message, "second thoughts")
    first.wait_for_line(re.escape(f"[Telegram] Alice alice edited message {message['message_id']}: "
                                  "second thoughts"))
    first.wait_for_line(r"repeating in")
    first.proc.kill()
    first.wait_exit()

    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 0)
    start_bridge(state, wait_running=True)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=30)
    fakes.discord.changes.wait(lambda r: r.method == "PATCH", timeout=30)
    assert fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"] == HEAD + "second thoughts"
    assert len(fakes.discord.created(DISCORD_CHANNEL_ID)) == 1


def test_a_caption_edit_leaves_the_post_of_a_photo_alone(fakes, start_bridge):
    # Captions are not relayed: an edit of one changes nothing relayed, so the post (its file,
    # and any note naming a file it could not carry) stays as it is, and no file is fetched again.
    bridge = start_bridge(EDITS, wait_running=True)
    fakes.telegram.add_file("p1", "photos/file_1.jpg", b"\xff\xd8\xff photo")
    message = make_message(photo=["p1"], caption="before")
    fakes.telegram.push_update({"message": message})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == HEAD and len(post.files) == 1
    fakes.telegram.push_update({"edited_message": dict(message, caption="after", edit_date=1)})
    bridge.wait_for_line(r"skipped: its text is as relayed")
    assert len(fakes.discord.changes) == 0
    assert len(fakes.telegram.calls("getFile")) == 1


def test_with_the_webhook_edits_go_through_it_and_replies_quote(fakes, start_bridge):
    """A webhook post is edited and shrunk through the webhook's own routes, never the bot's,
    and keeps having no head; a webhook cannot answer a message, so a reply quotes."""
    start_bridge({**BOTH, "DISCORD_WEBHOOK": "true"}, wait_running=True)
    [hook] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    message = make_message("helo")
    fakes.telegram.push_update({"message": message})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == "helo")
    assert post.message["webhook_id"] == hook["id"]

    long_text = "word " * 700
    edit_on_telegram(fakes, message, long_text.strip())
    added = fakes.discord.wait_for_message(
        DISCORD_CHANNEL_ID, where=lambda m: m.message["id"] != post.message["id"])
    assert added.message["webhook_id"] == hook["id"]
    edit_on_telegram(fakes, message, "hello")
    webhook_routes = f"/api/v9/webhooks/{hook['id']}/{hook['token']}/messages/"
    changes = lambda: [(r.method, r.path) for r in fakes.discord.requests.items()
                       if r.path.startswith(webhook_routes)]
    deadline = time.monotonic() + 10
    while ("DELETE", webhook_routes + added.message["id"]) not in changes():
        assert time.monotonic() < deadline, changes()
        time.sleep(0.05)
    assert fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"] == "hello"
    assert fakes.discord.find(DISCORD_CHANNEL_ID, added.message["id"]) is None
    assert len(fakes.discord.changes) == 0  # nothing through the bot's message routes

    reply = make_message("agreed", reply_to_message=message, message_id=message["message_id"] + 1)
    fakes.telegram.push_update({"message": reply})
    answer = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("agreed"))
    assert answer.content == "> Alice alice: helo\nagreed"
    assert "message_reference" not in answer.request.json


def test_edit_summaries_count_what_the_service_accepted(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    # Discord to Telegram: a text of two pieces shrinks to one, and the second piece's deletion
    # is refused. Emoji take two UTF-16 units each: past Telegram's 4,096 within Discord's 4,000
    # characters.
    long_text = " ".join(["😀"] * 1500)
    original = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, long_text)
    fakes.telegram.wait_for_requests("sendMessage", 2)
    fakes.telegram.fail_next("deleteMessage", 500, {"ok": False, "error_code": 500,
                                                    "description": "Internal Server Error"})
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(original, content="short"))
    bridge.wait_for_line(r"message \d+ not deleted: Internal Server Error")
    bridge.wait_for_line(re.escape(f"[Bridge] edit of Discord message {original['id']} from carol: "
                                   "1 message(s) edited, 0 added, 0 deleted"))

    # Telegram to Discord: the post was deleted on Discord meanwhile, so its edit is refused.
    message, post = relay_from_telegram(fakes, "helo")
    fakes.discord.delete_while_away(DISCORD_CHANNEL_ID, post.message["id"])
    edit_on_telegram(fakes, message, "hello")
    bridge.wait_for_line(r"post \d+ not edited: HTTP 404")
    bridge.wait_for_line(r"\[Bridge\] edit of Telegram message \d+ from Alice alice in chat -?\d+: "
                         r"0 post\(s\) edited, 0 added, 0 deleted")


def test_edits_of_one_message_that_wait_together_go_as_the_latest(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    message, post = relay_from_telegram(fakes, "draft 0")
    # The next post is held by a rate limit, so the edits that follow wait behind it.
    fakes.discord.rate_limit_next(retry_after=3)
    fakes.telegram.push_message("held")
    fakes.discord.wait_for_request(where=lambda r: r.method == "POST" and r.status == 429)
    fakes.telegram.push_updates([{"edited_message": dict(message, text=f"draft {i}", edit_date=i)}
                                 for i in range(1, 31)])
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("held"))
    fakes.discord.changes.wait(lambda r: r.method == "PATCH")
    fakes.telegram.push_message("barrier")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("barrier"))
    patches = [r for r in fakes.discord.changes.items() if r.method == "PATCH"]
    assert len(patches) == 1, [p.json for p in patches]
    assert fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"] == HEAD + "draft 30"
    assert bridge.count(r"not sent: a later edit of the message takes its place") == 29
