"""The read-only endpoints `velmora --check` asks: who the bots are, the chat, the channels,
the server's roles and the bot's membership, answered the way the services answer them.

Each fake holds one of these as `.check`; tests change the state through its methods.
"""

from __future__ import annotations

import json
from typing import Optional

from aiohttp import web

from . import (
    DISCORD_GUILD_ID,
    TELEGRAM_CHAT_ID,
    json_response,
    raw_response,
    record_request,
)

# Discord permission bits (the documented values).
VIEW_CHANNEL = 1 << 10
SEND_MESSAGES = 1 << 11
EMBED_LINKS = 1 << 14
ATTACH_FILES = 1 << 15
READ_MESSAGE_HISTORY = 1 << 16
ADD_REACTIONS = 1 << 6
ADMINISTRATOR = 1 << 3
# Application flags.
GATEWAY_MESSAGE_CONTENT = 1 << 18
GATEWAY_MESSAGE_CONTENT_LIMITED = 1 << 19

BOT_ROLE_ID = "1100000000000000900"
OWNER_ID = "1300000000000000009"
EVERYONE_DEFAULT = VIEW_CHANNEL | SEND_MESSAGES | EMBED_LINKS | ATTACH_FILES | READ_MESSAGE_HISTORY | ADD_REACTIONS


def _tg_error(code: int, description: str) -> web.Response:
    return raw_response(code, {"ok": False, "error_code": code, "description": description})


def _tg_ok(result) -> web.Response:
    return raw_response(200, {"ok": True, "result": result})


class TelegramCheckState:
    """getChat and getChatMember of the fake Bot API."""

    def __init__(self, fake) -> None:
        self._fake = fake
        self._chats = {TELEGRAM_CHAT_ID: {"id": TELEGRAM_CHAT_ID, "title": "Velmora", "type": "supergroup"}}
        self._statuses = {TELEGRAM_CHAT_ID: "administrator"}
        self._rights: dict = {}

    # ---- test controls -------------------------------------------------------------------

    def set_privacy_mode(self, on: bool) -> None:
        """Privacy mode on: getMe says can_read_all_group_messages false."""
        self._fake._loop.call(self._fake.bot_user.__setitem__, "can_read_all_group_messages", not on)

    def set_bot_status(self, status: str, chat_id: int = TELEGRAM_CHAT_ID) -> None:
        """The bot's status in the chat: "administrator", "member", "left", ..."""
        self._fake._loop.call(self._statuses.__setitem__, int(chat_id), status)

    def set_bot_rights(self, chat_id: int = TELEGRAM_CHAT_ID, **rights) -> None:
        """An administrator's rights as getChatMember reports them (can_delete_messages=True)."""
        self._fake._loop.call(self._rights.__setitem__, int(chat_id), rights)

    def add_chat(self, chat_id: int, title: str, chat_type: str = "supergroup",
                 status: str = "administrator") -> None:
        """A further chat the bot is in, with its status there."""
        def add():
            self._chats[int(chat_id)] = {"id": int(chat_id), "title": title, "type": chat_type}
            self._statuses[int(chat_id)] = status
        self._fake._loop.call(add)

    def remove_chat(self, chat_id: int = TELEGRAM_CHAT_ID) -> None:
        """getChat answers "chat not found", as for a chat the bot is not in."""
        self._fake._loop.call(self._chats.pop, int(chat_id), None)

    # ---- handlers ------------------------------------------------------------------------------

    def _chat(self, recorded):
        try:
            chat_id = int(recorded.fields.get("chat_id", ""))
        except ValueError:
            return None, _tg_error(400, "Bad Request: chat not found")
        chat = self._chats.get(chat_id)
        if chat is None:
            return None, _tg_error(400, "Bad Request: chat not found")
        return chat, None

    async def get_chat(self, recorded, key):
        chat, problem = self._chat(recorded)
        if problem is not None:
            return problem
        return _tg_ok(dict(chat, accent_color_id=0, max_reaction_count=11))

    async def get_chat_member(self, recorded, key):
        chat, problem = self._chat(recorded)
        if problem is not None:
            return problem
        try:
            user_id = int(recorded.fields.get("user_id", ""))
        except ValueError:
            return _tg_error(400, "Bad Request: invalid user_id specified")
        bot = self._fake.bot_user
        if user_id != bot["id"]:
            return _tg_error(400, "Bad Request: user not found")
        status = self._statuses.get(chat["id"], "member")
        member = {"user": bot, "status": status}
        if status == "administrator":
            member.update(can_be_edited=False, can_manage_chat=True, can_delete_messages=False,
                          can_restrict_members=False, can_promote_members=False, can_change_info=False,
                          can_invite_users=True, can_pin_messages=False, is_anonymous=False)
            member.update(self._rights.get(chat["id"], {}))
        return _tg_ok(member)


class AsNumber(int):
    """A permission set sent as a JSON number, as no v9 answer has it."""


def _permission_json(value):
    """Discord sends permission sets as decimal strings; tests hand in ints, or another value
    (a str, an AsNumber) to send a malformed one as it stands."""
    return str(value) if type(value) is int else value


def _dc_error(status: int, message: str, code: int) -> web.Response:
    return json_response(status, {"message": message, "code": code})


class DiscordCheckState:
    """GET /users/@me, /applications/@me, /channels/{id}, /guilds/{id}, its roles and members."""

    def __init__(self, fake) -> None:
        self._fake = fake
        self.application_flags = GATEWAY_MESSAGE_CONTENT_LIMITED
        self._roles = {DISCORD_GUILD_ID: EVERYONE_DEFAULT, BOT_ROLE_ID: 0}
        self._overwrites: dict[str, list] = {}
        self._hidden: set[str] = set()
        self._member_roles: list[str] = [BOT_ROLE_ID]

    # ---- test controls -------------------------------------------------------------------

    def set_application_flags(self, flags: int) -> None:
        self._fake._loop.call(setattr, self, "application_flags", flags)

    def set_role_permissions(self, role_id: str, permissions) -> None:
        """A role's permissions (see set_overwrites for how a value goes out); the @everyone
        role's ID is the server's."""
        self._fake._loop.call(self._roles.__setitem__, str(role_id), permissions)

    def set_member_roles(self, role_ids: list) -> None:
        """The roles of the bot's member (BOT_ROLE_ID alone by default)."""
        self._fake._loop.call(setattr, self, "_member_roles", [str(r) for r in role_ids])

    def set_overwrites(self, channel_id: str, overwrites: list) -> None:
        """The channel's permission overwrites: dicts with id, type (0 role, 1 member), allow, deny.
        An int goes out as Discord sends it, a decimal string; any other value (a str, say) as
        it stands."""
        self._fake._loop.call(self._overwrites.__setitem__, str(channel_id), list(overwrites))

    def hide_channel(self, channel_id: str) -> None:
        """GET /channels/{id} answers 403 Missing Access, as for a channel the bot cannot view."""
        self._fake._loop.call(self._hidden.add, str(channel_id))

    # ---- server --------------------------------------------------------------------------------

    def add_routes(self, app: web.Application, api: str) -> None:
        app.router.add_get(api + "/users/@me", self._answer(self._user))
        app.router.add_get(api + "/applications/@me", self._answer(self._application))
        app.router.add_get(api + "/channels/{channel_id}", self._answer(self._channel))
        app.router.add_get(api + "/guilds/{guild_id}", self._answer(self._guild))
        app.router.add_get(api + "/guilds/{guild_id}/roles", self._answer(self._guild_roles))
        app.router.add_get(api + "/guilds/{guild_id}/members/{user_id}", self._answer(self._member))

    def _answer(self, handler):
        async def handle(request: web.Request) -> web.Response:
            recorded = await record_request(request)
            self._fake.requests.append(recorded)
            if not self._fake._authorized(recorded):
                response = _dc_error(401, "401: Unauthorized", 0)
            else:
                response = handler(request.match_info)
            recorded.status = response.status
            self._fake.requests.changed()
            return response

        return handle

    def _bot(self) -> dict:
        from .discord import BOT_USER

        return BOT_USER

    def _user(self, match) -> web.Response:
        return json_response(200, dict(self._bot(), flags=0, mfa_enabled=False, verified=True))

    def _application(self, match) -> web.Response:
        bot = self._bot()
        return json_response(200, {
            "id": bot["id"], "name": "Velmora Test", "icon": None, "description": "",
            "bot_public": True, "bot_require_code_grant": False, "flags": self.application_flags,
            "bot": bot, "owner": {"id": OWNER_ID, "username": "owner"},
        })

    def _channel(self, match) -> web.Response:
        channel_id = match["channel_id"]
        channel = self._fake._channels.get(channel_id)
        if channel is None:
            return _dc_error(404, "Unknown Channel", 10003)
        if channel_id in self._hidden:
            return _dc_error(403, "Missing Access", 50001)
        body = {"id": channel_id, "type": 0, "name": f"channel-{channel_id[-4:]}", "position": 0,
                "nsfw": False, "topic": None, "last_message_id": None, "parent_id": None,
                "rate_limit_per_user": 0, "flags": 0,
                "permission_overwrites": [
                    {"id": o["id"], "type": o.get("type", 0),
                     "allow": _permission_json(o.get("allow", 0)), "deny": _permission_json(o.get("deny", 0))}
                    for o in self._overwrites.get(channel_id, [])]}
        if channel.get("guild_id"):
            body["guild_id"] = channel["guild_id"]
        return json_response(200, body)

    def _roles_json(self) -> list:
        return [{"id": role_id, "name": "@everyone" if role_id == DISCORD_GUILD_ID else "Velmora",
                 "permissions": _permission_json(perms), "position": 0 if role_id == DISCORD_GUILD_ID else 1,
                 "color": 0, "hoist": False, "managed": role_id == BOT_ROLE_ID, "mentionable": False}
                for role_id, perms in self._roles.items()]

    def _guild(self, match) -> web.Response:
        if match["guild_id"] != DISCORD_GUILD_ID:
            return _dc_error(404, "Unknown Guild", 10004)
        return json_response(200, {"id": DISCORD_GUILD_ID, "name": "Velmora Test", "owner_id": OWNER_ID,
                                   "roles": self._roles_json(), "features": []})

    def _guild_roles(self, match) -> web.Response:
        if match["guild_id"] != DISCORD_GUILD_ID:
            return _dc_error(404, "Unknown Guild", 10004)
        return json_response(200, self._roles_json())

    def _member(self, match) -> web.Response:
        if match["guild_id"] != DISCORD_GUILD_ID:
            return _dc_error(404, "Unknown Guild", 10004)
        if match["user_id"] != self._bot()["id"]:
            return _dc_error(404, "Unknown Member", 10007)
        return json_response(200, {"user": self._bot(), "roles": self._member_roles, "nick": None,
                                   "joined_at": "2024-01-01T00:00:00.000000+00:00", "deaf": False,
                                   "mute": False, "flags": 0, "pending": False})
