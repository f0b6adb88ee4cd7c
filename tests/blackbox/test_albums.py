"""Telegram albums (messages of one media_group_id, each within a second of the one before):
one Discord post with every member's files, a trigger reaction on any member re-posting it all."""

from __future__ import annotations

import re
import time

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID, TELEGRAM_CHAT_ID
from fakes.telegram import make_message

HEAD = "[TG] Alice alice: "
TRIGGER = "\u270d\ufe0f"
NOTICE = "реакция поставлена"
PHOTOS = {f"p{i}": (f"photos/file_{i}.jpg", b"\xff\xd8\xff photo %d" % i) for i in range(1, 6)}
PLAN = ("documents/plan.pdf", b"%PDF-1.4 the plan")


def add_files(fakes) -> None:
    for file_id, (path, data) in PHOTOS.items():
        fakes.telegram.add_file(file_id, path, data)
    fakes.telegram.add_file("plan", *PLAN)


def files_of(message) -> list[tuple[str, bytes]]:
    return [(f.filename, f.data) for f in message.files]


def push_album(fakes, group: str, members: list[dict], gap: float = 0.2) -> list[int]:
    """Each member (make_message's arguments) as a message of the group, `gap` seconds apart;
    their message ids."""
    ids = []
    for i, member in enumerate(members):
        if i:
            time.sleep(gap)  # the album's pace is what is tested: there is no event to wait on
        update = fakes.telegram.push_message(media_group_id=group, **member)
        ids.append(update["message"]["message_id"])
    return ids


FIRST_ALBUM = [
    {"photo": ["p1"], "caption": "Holiday"},
    {"photo": ["p2"]},
    {"photo": ["p3"]},
    {"document": "plan", "caption": "the itinerary", "file_names": {"document": "plan.pdf"}},
]
FIRST_FILES = [("file_1.jpg", PHOTOS["p1"][1]), ("file_2.jpg", PHOTOS["p2"][1]),
               ("file_3.jpg", PHOTOS["p3"][1]), ("plan.pdf", PLAN[1])]


@pytest.mark.parametrize("second_group", ["g2", "g1"], ids=["another-album", "same-group-after-the-window"])
def test_an_album_is_one_post_and_a_trigger_on_any_member_reposts_it(fakes, start_bridge, second_group):
    bridge = start_bridge(wait_running=True)
    add_files(fakes)
    first = push_album(fakes, "g1", FIRST_ALBUM)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == HEAD + "Holiday\nthe itinerary"
    assert files_of(post) == FIRST_FILES

    time.sleep(2)
    push_album(fakes, second_group, [{"photo": ["p4"]}, {"photo": ["p5"], "caption": "later"}])
    second = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=1)
    assert second.content == HEAD + "later"
    assert files_of(second) == [("file_4.jpg", PHOTOS["p4"][1]), ("file_5.jpg", PHOTOS["p5"][1])]

    fakes.telegram.push_reaction(first[1], old=[], new=[TRIGGER])
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == HEAD + "Holiday\nthe itinerary"
    assert files_of(duplicate) == FIRST_FILES
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == NOTICE)
    bridge.wait_for_line(re.escape(f"[Bridge] duplicated message {first[1]} from chat {TELEGRAM_CHAT_ID} "
                                   f"to reaction channel by reaction \"{TRIGGER}\""))
    assert [m.content for m in fakes.discord.created(DISCORD_CHANNEL_ID)] == [
        post.content, second.content, NOTICE]
    # One nonce per post, none shared with a single message's.
    nonces = [m.request.json.get("nonce") for m in fakes.discord.created(DISCORD_CHANNEL_ID)[:2]]
    assert all(nonces) and len(set(nonces)) == 2
    assert bridge.wait_tmpdir_empty() == []


def test_what_follows_an_album_in_its_chat_never_overtakes_it(fakes, start_bridge):
    # Another chat's album goes on gathering meanwhile.
    start_bridge(wait_running=True)
    add_files(fakes)
    fakes.telegram.push_message(media_group_id="elsewhere", photo=["p5"], chat_id=-4242)
    push_album(fakes, "g1", [{"photo": ["p1"]}, {"photo": ["p2"]}], gap=0.1)
    fakes.telegram.push_message("right after")
    fakes.telegram.push_message(media_group_id="elsewhere", photo=["p4"], chat_id=-4242)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=2)
    posts = fakes.discord.created(DISCORD_CHANNEL_ID)
    assert [(m.content, len(m.files)) for m in posts][:2] == [(HEAD, 2), (HEAD + "right after", 0)]
    assert files_of(posts[2]) == [("file_5.jpg", PHOTOS["p5"][1]), ("file_4.jpg", PHOTOS["p4"][1])]


def test_a_file_that_cannot_be_carried_is_named_and_the_others_still_go(fakes, start_bridge):
    start_bridge(wait_running=True)
    add_files(fakes)
    push_album(fakes, "g1", [{"photo": ["p1"]}, {"photo": ["gone"], "caption": "two of three"},
                             {"photo": ["p3"]}])
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert files_of(post) == [("file_1.jpg", PHOTOS["p1"][1]), ("file_3.jpg", PHOTOS["p3"][1])]
    assert post.content.startswith(HEAD + "two of three\n[photo")
    assert len(fakes.discord.created(DISCORD_CHANNEL_ID)) == 1


@pytest.mark.parametrize("how", ["stop", "crash"])
def test_an_album_being_gathered_is_not_lost_by_a_stop_or_a_crash(fakes, start_bridge, tmp_path, how):
    env = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(env, wait_running=True)
    add_files(fakes)
    push_album(fakes, "g1", [{"photo": ["p1"]}, {"photo": ["p2"], "caption": "both"}], gap=0.05)
    first.wait_for_lines(re.escape("[Telegram] Alice alice: "), count=2)
    if how == "stop":
        # The stop relays the album it was gathering, and confirms its updates with it.
        first.stop()
        assert first.returncode == 0, first.log
        assert fakes.telegram.pending_updates() == []
    else:
        first.proc.kill()
        first.wait_exit()
        start_bridge(env, wait_running=True)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=15)
    assert post.content == HEAD + "both"
    assert files_of(post) == [("file_1.jpg", PHOTOS["p1"][1]), ("file_2.jpg", PHOTOS["p2"][1])]
    fakes.telegram.push_message("barrier")
    if how == "crash":
        fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "barrier")
        assert len(fakes.discord.created(DISCORD_CHANNEL_ID)) == 2


def test_replies_and_edits_of_album_members(fakes, start_bridge):
    bridge = start_bridge({"RELAY_EDITS": "true", "RELAY_REPLIES": "true"}, wait_running=True)
    add_files(fakes)
    members = [make_message(media_group_id="g1", photo=["p1"], caption="Holiday"),
               make_message(media_group_id="g1", photo=["p2"])]
    for member in members:
        fakes.telegram.push_update({"message": member})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert len(post.files) == 2

    # A reply to the second member answers the album's post.
    fakes.telegram.push_update({"message": make_message("nice one", reply_to_message=members[1])})
    answer = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=1)
    assert answer.content == HEAD + "nice one"
    assert answer.request.json["message_reference"]["message_id"] == post.message["id"]

    # One member's caption edited cannot tell the post the others': the post stays.
    fakes.telegram.push_update({"edited_message": dict(members[0], caption="Holidays", edit_date=1)})
    bridge.wait_for_line(re.escape(f"[Bridge] edit of Telegram message {members[0]['message_id']} "
                                   f"from Alice alice in chat {TELEGRAM_CHAT_ID} not relayed: the "
                                   "message went as part of an album"))
    assert len(fakes.discord.changes) == 0


def test_files_past_the_upload_limit_of_one_post_follow_in_posts_of_their_own(fakes, start_bridge):
    # Discord counts its upload limit over all the files of one post.
    fakes.discord.upload_limit = 1 << 20
    start_bridge({"DISCORD_UPLOAD_LIMIT_MB": "1"}, wait_running=True)
    scans = {f"s{i}": bytes([i]) * (400 << 10) for i in range(1, 4)}
    for file_id, data in scans.items():
        fakes.telegram.add_file(file_id, f"documents/{file_id}.pdf", data)
    push_album(fakes, "g1", [{"document": "s1", "caption": "scans"}, {"document": "s2"},
                             {"document": "s3"}], gap=0.05)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=1)
    fakes.telegram.push_message("barrier")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "barrier")
    posts = fakes.discord.created(DISCORD_CHANNEL_ID)
    assert [(m.content, [f.data for f in m.files]) for m in posts] == [
        (HEAD + "scans", [scans["s1"], scans["s2"]]), (HEAD, [scans["s3"]]), (HEAD + "barrier", [])]
    assert len({m.request.json["nonce"] for m in posts}) == 3
