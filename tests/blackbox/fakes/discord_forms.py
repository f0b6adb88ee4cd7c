"""The parts of a Discord message object beyond its text and files, shaped as the gateway and the
channel history send them: sticker items, embeds, polls, forwards and the notices Discord writes
itself. Each returns the fields to set on a message (make_message_create's `fields`)."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone
from typing import Optional

from .discord import DISCORD_GUILD_ID, _attachment, _iso_now, snowflake

# Sticker format types.
PNG, APNG, LOTTIE, GIF = 1, 2, 3, 4
# Message types of the notices used by the tests.
CALL, PIN, MEMBER_JOIN = 3, 6, 7


def stickers(*items: tuple[str, str, int]) -> dict:
    """sticker_items of (id, name, format_type)."""
    return {"sticker_items": [{"id": i, "name": n, "format_type": f} for i, n, f in items]}


def embed(kind: str = "rich", *, title: Optional[str] = None, description: Optional[str] = None,
          url: Optional[str] = None, image: Optional[str] = None) -> dict:
    """One embed object; only what is given is set, as Discord leaves out what is empty."""
    obj: dict = {"type": kind, "content_scan_version": 0}
    if title is not None:
        obj["title"] = title
    if description is not None:
        obj["description"] = description
    if url is not None:
        obj["url"] = url
    if image is not None:
        obj["image"] = {"url": image, "proxy_url": image + "?proxy", "width": 400, "height": 300,
                        "flags": 0}
    if kind == "rich":
        obj["color"] = 5814783
    return obj


def embeds(*items: dict) -> dict:
    return {"embeds": list(items)}


def poll(question: str, answers: list, multiselect: bool = False) -> dict:
    """A poll as a message carries it; an answer is its text, or (emoji name, text)."""
    def media(answer):
        if isinstance(answer, tuple):
            name, text = answer
            return {"text": text, "emoji": {"id": None, "name": name}}
        return {"text": answer}

    expiry = (datetime.now(timezone.utc) + timedelta(hours=24)).isoformat(timespec="microseconds")
    return {"poll": {
        "question": {"text": question},
        "answers": [{"answer_id": i + 1, "poll_media": media(a)} for i, a in enumerate(answers)],
        "expiry": expiry,
        "allow_multiselect": multiselect,
        "layout_type": 1,
        "results": {"is_finalized": False, "answer_counts": []},
    }}


def forward(content: str = "", attachments=(), *, channel_id: Optional[str] = None,
            **snapshot_fields) -> dict:
    """A forward: a reference of type 1 and the snapshot of the message forwarded."""
    snapshot = {
        "type": 0,
        "content": content,
        "embeds": [],
        "attachments": [a if isinstance(a, dict) else _attachment(a) for a in attachments],
        "timestamp": _iso_now(),
        "edited_timestamp": None,
        "flags": 0,
        "mentions": [],
        "mention_roles": [],
        "components": [],
    }
    snapshot.update(snapshot_fields)
    return {
        "message_reference": {"type": 1, "channel_id": channel_id or snowflake(),
                              "message_id": snowflake(), "guild_id": DISCORD_GUILD_ID},
        "message_snapshots": [{"message": snapshot}],
        "flags": 16384,  # HAS_SNAPSHOT
    }


def notice(message_type: int) -> dict:
    """A message Discord writes itself: a call, a pin notice, a member joining."""
    fields: dict = {"type": message_type, "content": ""}
    if message_type == PIN:
        fields["message_reference"] = {"type": 0, "channel_id": snowflake(), "message_id": snowflake(),
                                       "guild_id": DISCORD_GUILD_ID}
    if message_type == CALL:
        fields["call"] = {"participants": [snowflake()], "ended_timestamp": None}
    return fields
