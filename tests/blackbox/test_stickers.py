"""RELAY_STICKERS: Telegram stickers and video notes as files in Discord, and the post of today
when it is off."""

from __future__ import annotations

import pytest

from fakes import DISCORD_CHANNEL_ID

QUIET_DEFAULTS = {"tts": False, "allowed_mentions": {"parse": []}}


def sticker(file_id: str, *, animated=False, video=False, thumbnail=None) -> dict:
    """A Bot API Sticker object."""
    obj = {
        "file_id": file_id, "file_unique_id": "u" + file_id, "type": "regular",
        "width": 512, "height": 512, "is_animated": animated, "is_video": video,
        "emoji": "\U0001F600", "set_name": "velmora_pack", "file_size": 1000,
    }
    if thumbnail:
        obj["thumbnail"] = {"file_id": thumbnail, "file_unique_id": "u" + thumbnail,
                            "width": 128, "height": 128, "file_size": 300}
    return obj


def without_nonce(body: dict) -> dict:
    body = dict(body)
    body.pop("nonce", None)
    body.pop("enforce_nonce", None)
    return body


def add_sticker_files(fakes) -> None:
    fakes.telegram.add_file("static", "stickers/file_1.webp", b"RIFF\x10\x00\x00\x00WEBPVP8 static")
    fakes.telegram.add_file("lottie", "stickers/file_2.tgs", b"\x1f\x8b\x08 lottie")
    fakes.telegram.add_file("clip", "stickers/file_3.webm", b"\x1a\x45\xdf\xa3 clip")
    fakes.telegram.add_file("thumb", "thumbnails/file_4.webp", b"RIFF\x10\x00\x00\x00WEBPVP8 thumb")
    fakes.telegram.add_file("round", "video_notes/file_5.mp4", b"\x00\x00\x00\x18ftypmp42 round")


@pytest.mark.parametrize(
    "extra, fetched, filename",
    [
        ({"sticker": sticker("static", thumbnail="thumb")}, "static", "file_1.webp"),
        ({"sticker": sticker("lottie", animated=True, thumbnail="thumb")}, "thumb", "file_4.webp"),
        ({"sticker": sticker("clip", video=True, thumbnail="thumb")}, "thumb", "file_4.webp"),
        ({"sticker": sticker("clip", video=True)}, "clip", "file_3.webm"),
        ({"sticker": sticker("lottie", animated=True)}, "lottie", "file_2.tgs"),
        ({"video_note": {"file_id": "round", "file_unique_id": "uround", "length": 240,
                         "duration": 3, "file_size": 1000}}, "round", "file_5.mp4"),
    ],
    ids=["static", "animated-thumbnail", "video-thumbnail", "video-bare", "animated-bare",
         "video-note"],
)
def test_sticker_goes_as_its_picture(fakes, start_bridge, extra, fetched, filename):
    start_bridge({"RELAY_STICKERS": "true"})
    add_sticker_files(fakes)
    fakes.telegram.push_message(**extra)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert [r.fields.get("file_id") for r in fakes.telegram.calls("getFile")] == [fetched]
    assert post.request.part_order == ["payload_json", "files[0]"]
    assert without_nonce(post.request.json) == {"content": "[TG] Alice alice: ", **QUIET_DEFAULTS}
    [upload] = post.files
    assert upload.filename == filename
    assert upload.data == fakes.telegram._files[fetched].data


@pytest.mark.parametrize("env", [{}, {"RELAY_STICKERS": "false"}], ids=["unset", "false"])
def test_off_a_sticker_and_a_video_note_are_named_not_fetched(fakes, start_bridge, env):
    start_bridge(env)
    add_sticker_files(fakes)
    fakes.telegram.push_message(sticker=sticker("static", thumbnail="thumb"))
    fakes.telegram.push_message(video_note={"file_id": "round", "file_unique_id": "uround",
                                            "length": 240, "duration": 3})

    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    shown = []
    for post in posts:
        assert post.request.content_type == "application/json"
        shown.append(without_nonce(post.request.json))
    assert shown == [{"content": "[TG] Alice alice: [sticker \U0001F600]", **QUIET_DEFAULTS},
                     {"content": "[TG] Alice alice: [video note]", **QUIET_DEFAULTS}]
    assert fakes.telegram.calls("getFile") == []


def test_a_malformed_sticker_costs_only_itself(fakes, start_bridge):
    # A sticker object Telegram never sends: the message still goes, as text.
    bridge = start_bridge({"RELAY_STICKERS": "true"})
    fakes.telegram.push_message("still here", sticker={"file_id": 42, "is_animated": "yes"})

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "[TG] Alice alice: still here"
    assert post.files == []
    assert fakes.telegram.calls("getFile") == []
    assert "cannot decode" not in bridge.log


def test_sticker_that_cannot_be_fetched_is_named(fakes, start_bridge):
    start_bridge({"RELAY_STICKERS": "true"})
    fakes.telegram.add_file("static", "stickers/file_1.webp", b"", download_status=404)
    fakes.telegram.push_message(sticker=sticker("static"))

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "[TG] Alice alice: [sticker, 1000 B: download failed: HTTP 404 Not Found]"
    assert post.files == []
