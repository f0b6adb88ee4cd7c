"""The reaction routes of the fake Discord: the bot's own reaction on a message added
(PUT .../reactions/{emoji}/@me) or removed (DELETE of the same), answered the way Discord
answers them, with the gateway event each change causes (the bot's own events included, as
Discord sends them); and the reactions other users add and remove, for tests to script.

The fake Discord holds one of these as `.reactions`.
"""

from __future__ import annotations

import time
from typing import Optional
from urllib.parse import unquote

from aiohttp import web

from . import DISCORD_GUILD_ID, EventLog, json_response, record_request

# The one intent the reaction events need (GUILD_MESSAGE_REACTIONS).
REACTION_INTENT = 1 << 10
# Discord allows about one reaction change per quarter second per channel.
RESET_AFTER = 0.25
DISCORD_USER_ID = "1300000000000000002"


def _error(status: int, message: str, code: int, headers=None) -> web.Response:
    return json_response(status, {"message": message, "code": code}, headers)


def emoji_object(name: str, emoji_id: Optional[str] = None) -> dict:
    """The emoji of a reaction event: a Unicode one by name, a custom one by id and name."""
    return {"id": emoji_id, "name": name} if emoji_id else {"id": None, "name": name}


def _plausible_unicode_emoji(value: str) -> bool:
    # Discord knows its emoji by name; the tests use real ones, so anything with a letter, a digit
    # or punctuation of ASCII is unknown.
    return bool(value) and all(ord(c) > 0x7F for c in value)


class DiscordReactionState:
    def __init__(self, fake) -> None:
        self._fake = fake
        self.requests = EventLog("Discord reaction requests")  # RecordedRequest, answered
        # (channel id, message id) -> emoji key -> ids of the users who reacted with it
        self._users: dict[tuple[str, str], dict[str, set]] = {}

    # ---- test controls -------------------------------------------------------------------

    def react(self, channel_id: str, message_id: str, name: str, *, user_id: str = DISCORD_USER_ID,
              emoji_id: Optional[str] = None, add: bool = True) -> None:
        """A user's reaction added (or removed) on a message: the message's reactions change and
        the gateway dispatches MESSAGE_REACTION_ADD (or _REMOVE)."""

        async def go():
            await self._change(str(channel_id), str(message_id), emoji_object(name, emoji_id),
                               user_id, add)

        self._fake._loop.run(go())

    def clear(self, channel_id: str, message_id: str, name: Optional[str] = None) -> None:
        """A moderator removes everyone's reactions of one emoji (or all of them): the gateway
        dispatches MESSAGE_REACTION_REMOVE_EMOJI (or MESSAGE_REACTION_REMOVE_ALL)."""

        async def go():
            users = self._users.get((str(channel_id), str(message_id)), {})
            for key in [k for k in users if name is None or k == name]:
                users.pop(key)
            message = self._fake.find(str(channel_id), str(message_id))
            if message is not None:
                message["reactions"] = [r for r in message.get("reactions", [])
                                        if name is not None and r["emoji"]["name"] != name]
            event = {"channel_id": str(channel_id), "message_id": str(message_id),
                     "guild_id": DISCORD_GUILD_ID}
            if name is None:
                await self._fake.gateway._dispatch("MESSAGE_REACTION_REMOVE_ALL", event)
            else:
                await self._fake.gateway._dispatch("MESSAGE_REACTION_REMOVE_EMOJI",
                                                   dict(event, emoji=emoji_object(name)))

        self._fake._loop.run(go())

    def on_message(self, channel_id: str, message_id: str) -> list[dict]:
        """The reactions a message holds now, as Discord returns them on the message."""
        message = self._fake.find(channel_id, message_id)
        return [] if message is None else [dict(r) for r in message.get("reactions", [])]

    # ---- server --------------------------------------------------------------------------

    def add_routes(self, app: web.Application, api: str) -> None:
        app.router.add_route(
            "*", api + "/channels/{channel_id}/messages/{message_id}/reactions/{emoji}/{user}",
            self._handle)

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        recorded = await record_request(request)
        channel_id = request.match_info["channel_id"]
        message_id = request.match_info["message_id"]
        # The emoji as the path carried it, and as Discord reads it.
        raw_emoji = request.raw_path.split("/reactions/", 1)[1].split("/", 1)[0]
        emoji = unquote(raw_emoji)
        recorded.extra.update(channel_id=channel_id, message_id=message_id, emoji=emoji,
                              raw_emoji=raw_emoji, user=request.match_info["user"])
        response = await self._answer(recorded, channel_id, message_id, emoji)
        recorded.status = response.status
        self.requests.append(recorded)
        return response

    async def _answer(self, req, channel_id: str, message_id: str, emoji: str) -> web.Response:
        fake = self._fake
        if req.method not in ("PUT", "DELETE"):
            return _error(405, "405: Method Not Allowed", 0)
        if not fake._authorized(req):
            return _error(401, "401: Unauthorized", 0)
        if req.extra["user"] != "@me":
            return _error(403, "Missing Permissions", 50013)
        channel = fake._channels.get(channel_id)
        if channel is None:
            return _error(404, "Unknown Channel", 10003)
        if channel.get("forbidden"):
            return _error(403, "Missing Access", 50001)
        if fake.find(channel_id, message_id) is None:
            return _error(404, "Unknown Message", 10008)
        name, _, emoji_id = emoji.partition(":")
        if emoji_id:
            return _error(400, "Unknown Emoji", 10014)  # the bridge's bot knows no custom ones
        if not _plausible_unicode_emoji(name):
            return _error(400, "Unknown Emoji", 10014)
        await self._change(channel_id, message_id, emoji_object(name), fake_bot_id(), req.method == "PUT")
        headers = {
            "X-RateLimit-Bucket": "reactions-" + channel_id[-6:],
            "X-RateLimit-Limit": "1",
            "X-RateLimit-Remaining": "0",
            "X-RateLimit-Reset": f"{time.time() + RESET_AFTER:.3f}",
            "X-RateLimit-Reset-After": f"{RESET_AFTER:.3f}",
        }
        return web.Response(status=204, headers=headers)

    async def _change(self, channel_id: str, message_id: str, emoji: dict, user_id: str,
                      add: bool) -> None:
        """One user's reaction on a stored message, and its gateway event when it changed."""
        message = self._fake.find(channel_id, message_id)
        if message is None:
            return
        users = self._users.setdefault((channel_id, message_id), {})
        key = emoji["name"] if not emoji["id"] else f"{emoji['name']}:{emoji['id']}"
        holders = users.setdefault(key, set())
        if (user_id in holders) == add:
            return  # nothing changes, so Discord sends nothing
        (holders.add if add else holders.discard)(user_id)
        bot = fake_bot_id()
        message["reactions"] = [
            {"count": len(ids), "count_details": {"burst": 0, "normal": len(ids)},
             "me": bot in ids, "me_burst": False, "burst_colors": [],
             "emoji": emoji_object(*_split_key(k))}
            for k, ids in users.items() if ids
        ]
        event = {
            "user_id": user_id,
            "type": 0,
            "channel_id": channel_id,
            "message_id": message_id,
            "guild_id": DISCORD_GUILD_ID,
            "emoji": emoji,
            "burst": False,
        }
        if add:
            event["member"] = {"user": {"id": user_id, "username": "someone"}, "roles": [],
                               "joined_at": "2026-01-01T00:00:00+00:00", "deaf": False,
                               "mute": False}
            event["message_author_id"] = message["author"]["id"]
        await self._fake.gateway._dispatch(
            "MESSAGE_REACTION_ADD" if add else "MESSAGE_REACTION_REMOVE", event)


def _split_key(key: str) -> tuple[str, Optional[str]]:
    name, _, emoji_id = key.partition(":")
    return name, emoji_id or None


def fake_bot_id() -> str:
    from .discord import BOT_USER  # the fake's own bot user

    return BOT_USER["id"]
