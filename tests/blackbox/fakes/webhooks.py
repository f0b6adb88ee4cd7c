"""The webhook routes of the fake Discord: a channel's webhooks (list, create) and a webhook's own
routes (execute, edit and delete its messages), answered the way Discord answers them.

The fake Discord holds one of these as `.webhooks`; tests change the state through its methods.
"""

from __future__ import annotations

import hashlib
import math
import secrets
import time
from typing import Optional

from aiohttp import web

from . import DISCORD_GUILD_ID, EventLog, json_response, record_request

INCOMING = 1
NAME_LIMIT = 80


def _error(status: int, message: str, code: int, headers=None, **extra) -> web.Response:
    return json_response(status, {"message": message, "code": code, **extra}, headers)


def _invalid_form(field: str, code: str, message: str, headers=None) -> web.Response:
    errors = {field: {"_errors": [{"code": code, "message": message}]}}
    return _error(400, "Invalid Form Body", 50035, headers, errors=errors)


def name_problem(name) -> Optional[tuple[str, str]]:
    """Why Discord refuses a webhook's name or a post's username: (code, message), or None.

    Webhook names follow Discord's username rules: 1 to 80 characters, not holding "discord"
    or "clyde" (any case), and not one of the mention words.
    """
    if not isinstance(name, str) or not 1 <= len(name) <= NAME_LIMIT:
        return ("BASE_TYPE_BAD_LENGTH", f"Must be between 1 and {NAME_LIMIT} in length.")
    lowered = name.lower()
    for word in ("discord", "clyde"):
        if word in lowered:
            return ("USERNAME_INVALID_CONTAINS", f'Username cannot contain "{word}"')
    if lowered.strip() in ("everyone", "here"):
        return ("USERNAME_INVALID", "Username is invalid")
    return None


class DiscordWebhookState:
    def __init__(self, fake) -> None:
        self._fake = fake
        self.hooks: dict[str, dict] = {}  # id -> webhook object, token included
        self._forbidden: set[str] = set()
        self._list_limited: list[float] = []  # retry_after of the next listings' 429s
        self._plain_name_refusals = False
        self.executed = EventLog("Discord webhook executions")  # RecordedRequest, answered

    # ---- test controls -------------------------------------------------------------------

    def add(self, channel_id: str, name: str = "Velmora", user_id: Optional[str] = None,
            type: int = INCOMING) -> dict:
        """A webhook that is there before the bridge starts (by default the bot's own)."""
        from .discord import BOT_USER, snowflake

        user = dict(BOT_USER, id=user_id) if user_id else dict(BOT_USER)
        hook = self._make(channel_id, name, user, type, snowflake())
        self._fake._loop.call(self.hooks.__setitem__, hook["id"], hook)
        return hook

    def remove(self, webhook_id: str) -> None:
        """Deleted in Discord: its routes answer Unknown Webhook from now on."""
        self._fake._loop.call(self.hooks.pop, webhook_id, None)

    def forbid(self, channel_id: str) -> None:
        """The bot lacks Manage Webhooks in the channel: listing and creating are refused."""
        self._fake._loop.call(self._forbidden.add, str(channel_id))

    def rate_limit_listing(self, retry_after: float, count: int = 1) -> None:
        """The next `count` listings of a channel's webhooks get 429 with this retry_after."""
        self._fake._loop.call(self._list_limited.extend, [retry_after] * count)

    def refuse_names_plainly(self, plainly: bool = True) -> None:
        """Refuses a name as some Discord-compatible servers do: 400 with the reason in
        "message" alone, no "errors" naming the field."""
        self._fake._loop.call(setattr, self, "_plain_name_refusals", plainly)

    def in_channel(self, channel_id: str) -> list[dict]:
        return [h for h in self.hooks.values() if h["channel_id"] == str(channel_id)]

    # ---- routes --------------------------------------------------------------------------

    def add_routes(self, app: web.Application, api: str) -> None:
        app.router.add_route("*", api + "/channels/{channel_id}/webhooks", self._channel_webhooks)
        app.router.add_route("*", api + "/webhooks/{webhook_id}/{token}", self._execute)
        app.router.add_route(
            "*", api + "/webhooks/{webhook_id}/{token}/messages/{message_id}", self._message)

    def _make(self, channel_id, name, user, type, webhook_id) -> dict:
        hook = {
            "id": webhook_id, "type": type, "guild_id": DISCORD_GUILD_ID,
            "channel_id": str(channel_id), "user": user, "name": name, "avatar": None,
            "application_id": None,
        }
        if type == INCOMING:
            hook["token"] = secrets.token_urlsafe(50)
            hook["url"] = f"{self._fake.api_url}/webhooks/{webhook_id}/{hook['token']}"
        return hook

    async def _record(self, request: web.Request):
        recorded = await record_request(request)
        self._fake.requests.append(recorded)
        return recorded

    def _done(self, recorded, response: web.Response) -> web.Response:
        recorded.status = response.status
        self._fake.requests.changed()
        return response

    async def _channel_webhooks(self, request: web.Request) -> web.Response:
        from .discord import BOT_USER, snowflake

        recorded = await self._record(request)
        channel_id = request.match_info["channel_id"]
        recorded.extra["channel_id"] = channel_id
        if not self._fake._authorized(recorded):
            return self._done(recorded, _error(401, "401: Unauthorized", 0))
        if channel_id not in self._fake._channels:
            return self._done(recorded, _error(404, "Unknown Channel", 10003))
        if channel_id in self._forbidden:
            return self._done(recorded, _error(403, "Missing Permissions", 50013))
        if request.method == "GET" and self._list_limited:
            retry_after = self._list_limited.pop(0)
            body = {"message": "You are being rate limited.", "retry_after": retry_after,
                    "global": False}
            headers = {"Retry-After": str(max(1, math.ceil(retry_after))),
                       "X-RateLimit-Scope": "user"}
            return self._done(recorded, json_response(429, body, headers=headers))
        if request.method == "GET":
            return self._done(recorded, json_response(200, self.in_channel(channel_id)))
        if request.method != "POST":
            return self._done(recorded, _error(405, "405: Method Not Allowed", 0))
        body = recorded.json if isinstance(recorded.json, dict) else {}
        name = body.get("name")
        problem = name_problem(name)
        if problem is not None:
            return self._done(recorded, _invalid_form("name", *problem))
        hook = self._make(channel_id, name, dict(BOT_USER), INCOMING, snowflake())
        self.hooks[hook["id"]] = hook
        return self._done(recorded, json_response(200, hook))

    def _hook(self, request: web.Request):
        hook = self.hooks.get(request.match_info["webhook_id"])
        if hook is None:
            return None, _error(404, "Unknown Webhook", 10015)
        if request.match_info["token"] != hook.get("token"):
            return None, _error(401, "Invalid Webhook Token", 50027)
        return hook, None

    async def _execute(self, request: web.Request) -> web.StreamResponse:
        recorded = await self._record(request)
        recorded.extra["webhook"] = True
        hook, problem = self._hook(request)
        if problem is not None:
            return self._done(recorded, problem)
        if request.method != "POST":
            return self._done(recorded, _error(405, "405: Method Not Allowed", 0))
        channel_id = hook["channel_id"]
        recorded.extra["channel_id"] = channel_id
        fake = self._fake
        name = hashlib.md5(f"POST /webhooks/{hook['id']}".encode()).hexdigest()
        bucket = fake._bucket("webhook:" + hook["id"])
        bucket.name = name
        if fake._faults:
            status, body, headers = fake._faults.pop(0)
            if status == 0:
                recorded.status = 0
                fake.requests.changed()
                request.transport.abort()
                return web.Response()
            return self._done(recorded, fake._fault_response(status, body, headers, bucket))
        allowed, limits = bucket.take(time.monotonic())
        if not allowed:
            retry_after = float(limits["X-RateLimit-Reset-After"])
            body = {"message": "You are being rate limited.", "retry_after": retry_after, "global": False}
            return self._done(recorded, json_response(429, body, dict(limits, **{"Retry-After": "1"})))
        payload, problem = fake._payload(recorded)
        if problem is not None:
            return self._done(recorded, _error(400, *problem, limits))
        username = payload.get("username")
        if username is not None:
            problem = name_problem(username)
            if problem is not None and self._plain_name_refusals:
                return self._done(recorded, _error(400, problem[1], 50035, limits))
            if problem is not None:
                return self._done(recorded, _invalid_form("username", *problem, limits))
        content = payload.get("content") or ""
        if len(content) > 2000:
            return self._done(recorded, _invalid_form(
                "content", "BASE_TYPE_MAX_LENGTH", "Must be 2000 or fewer in length.", limits))
        files = [f for f in recorded.files if (f.field or "").startswith("files[")]
        if not content.strip() and not files and not payload.get("embeds"):
            return self._done(recorded, _error(400, "Cannot send an empty message", 50006, limits))
        channel = fake._channels.get(channel_id, {"guild_id": DISCORD_GUILD_ID})
        message = fake._message(channel_id, channel, content, files, payload)
        message["webhook_id"] = hook["id"]
        message["author"] = {
            "bot": True, "id": hook["id"], "username": username or hook["name"],
            "avatar": None, "discriminator": "0000",
        }
        if payload.get("avatar_url"):
            recorded.extra["avatar_url"] = payload["avatar_url"]
        from .discord import CreatedMessage

        fake.messages.append(CreatedMessage(channel_id, content, files, recorded, message))
        fake._remember(message)
        self.executed.append(recorded)
        if request.query.get("wait", "").lower() == "true":
            return self._done(recorded, json_response(200, message, limits))
        return self._done(recorded, web.Response(status=204, headers=limits))

    async def _message(self, request: web.Request) -> web.Response:
        recorded = await self._record(request)
        hook, problem = self._hook(request)
        if problem is not None:
            return self._done(recorded, problem)
        message_id = request.match_info["message_id"]
        history = self._fake.history.get(hook["channel_id"], [])
        message = next((m for m in history if m["id"] == message_id
                        and m.get("webhook_id") == hook["id"]), None)
        if message is None:
            return self._done(recorded, _error(404, "Unknown Message", 10008))
        if request.method == "DELETE":
            history.remove(message)
            return self._done(recorded, web.Response(status=204))
        if request.method == "PATCH":
            body = recorded.json if isinstance(recorded.json, dict) else {}
            if "content" in body:
                message["content"] = body["content"] or ""
            return self._done(recorded, json_response(200, message))
        return self._done(recorded, _error(405, "405: Method Not Allowed", 0))
