"""A fake Discord API: REST message creation with rate limits, and the gateway."""

from __future__ import annotations

import asyncio
import hashlib
import itertools
import json
import math
import time
import uuid
import zlib
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Optional
from urllib.parse import urlsplit

from aiohttp import WSMsgType, web

from .check_endpoints import DiscordCheckState
from .discord_reactions import REACTION_INTENT, DiscordReactionState
from .webhooks import DiscordWebhookState

from . import (
    DEFAULT_TIMEOUT,
    DISCORD_GUILD_ID,
    DISCORD_TOKEN,
    BackgroundLoop,
    EventLog,
    FakeServer,
    RecordedRequest,
    find_secret,
    json_response,
    raw_response,
    record_request,
    request_parts,
)

API = "/api/v9"
BOT_USER = {
    "id": "1200000000000000001",
    "username": "velmora-test",
    "discriminator": "0",
    "global_name": None,
    "avatar": None,
    "bot": True,
}
BAD_GATEWAY_HTML = (
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>cloudflare</center>\r\n"
    "</body>\r\n</html>\r\n"
)
_DISCORD_EPOCH_MS = 1420070400000
# How long Discord remembers an enforced nonce (a few minutes).
NONCE_WINDOW = 300.0
_snowflake_seq = itertools.count()


def snowflake() -> str:
    return str(((int(time.time() * 1000) - _DISCORD_EPOCH_MS) << 22) | (next(_snowflake_seq) & 0xFFF))


def _iso_now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="microseconds")


def _error(status: int, message: str, code: int, headers=None, **extra) -> web.Response:
    return json_response(status, {"message": message, "code": code, **extra}, headers)


@dataclass
class _Bucket:
    """A fixed window per channel, the way Discord announces per-route limits."""

    limit: int = 50
    window: float = 5.0
    started: float = 0.0
    used: int = 0
    name: str = ""

    def take(self, now: float) -> tuple[bool, dict]:
        if now >= self.started + self.window:
            self.started, self.used = now, 0
        allowed = self.used < self.limit
        if allowed:
            self.used += 1
        reset_after = max(self.started + self.window - now, 0.0)
        headers = {
            "X-RateLimit-Limit": str(self.limit),
            "X-RateLimit-Remaining": str(self.limit - self.used),
            "X-RateLimit-Reset": f"{time.time() + reset_after:.3f}",
            "X-RateLimit-Reset-After": f"{reset_after:.3f}",
            "X-RateLimit-Bucket": self.name,
        }
        return allowed, headers


@dataclass
class CreatedMessage:
    channel_id: str
    content: str
    files: list  # RecordedFile
    request: RecordedRequest
    message: dict  # the Message object the fake answered with

    def __repr__(self) -> str:
        return f"<message {self.channel_id} {self.content!r} files={self.files}>"


class FakeDiscord(FakeServer):
    """REST under `api_url` (= url + "/api"), gateway at `gateway_url`.

    `requests` records every REST request (RecordedRequest with extra["channel_id"]),
    answered or refused; `messages` records the messages actually created.
    """

    def __init__(self, loop: BackgroundLoop, token: str = DISCORD_TOKEN, ssl_context=None) -> None:
        super().__init__(loop, ssl_context)
        self.token = token
        self.requests = EventLog("Discord REST requests")
        self.messages = EventLog("Discord messages created")
        self.gateway = FakeGateway(self)
        self._channels: dict[str, dict] = {}
        self._guild_roles: list[dict] = []  # besides @everyone
        self._buckets: dict[str, _Bucket] = {}
        self._faults: list = []
        self._channel_faults: dict[str, list] = {}
        self._channel_outages: dict[str, tuple[float, int]] = {}
        self._after_create: list = []
        self._history_faults: list = []  # (status, body, headers) for the next history reads
        self._attachments: dict[str, tuple[bytes, str]] = {}
        self.check = DiscordCheckState(self)  # the read-only endpoints of --check
        self.webhooks = DiscordWebhookState(self)  # a channel's webhooks and their own routes
        self.reactions = DiscordReactionState(self)  # reactions on messages and their routes
        # (channel_id, nonce) -> (time created, message) for enforce_nonce
        self._nonces: dict[tuple[str, str], tuple[float, dict]] = {}
        self.nonce_window = NONCE_WINDOW
        # channel_id -> every message in it (dispatched, posted while away, created), as
        # GET /channels/{id}/messages reads them back
        self.history: dict[str, list[dict]] = {}
        # PATCH and DELETE of single messages, answered or refused
        self.changes = EventLog("Discord message edits and deletions")
        # The server's upload limit, counted over all the files of one message; None: none.
        self.upload_limit: Optional[int] = None

    @property
    def api_url(self) -> str:
        """The value for DISCORD_API_URL."""
        return self.url + "/api"

    @property
    def gateway_url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}/gateway"

    # ---- test controls -------------------------------------------------------------------

    def add_channel(self, channel_id: str, guild_id: Optional[str] = DISCORD_GUILD_ID,
                    name: Optional[str] = None) -> None:
        """`name` is the one GUILD_CREATE gives (default "channel-" and the id's last digits)."""
        channel = {"guild_id": guild_id, "forbidden": False}
        if name is not None:
            channel["name"] = name
        self._loop.call(self._channels.__setitem__, str(channel_id), channel)

    def add_role(self, role_id: str, name: str) -> None:
        """A role of the guild, listed in the next GUILD_CREATE after @everyone."""
        self._loop.call(self._guild_roles.append, _role(str(role_id), name, len(self._guild_roles) + 1))

    def forbid(self, channel_id: str) -> None:
        """The bot can see the channel but may not post: 403 Missing Access."""
        def apply():
            self._channels.setdefault(str(channel_id), {"guild_id": DISCORD_GUILD_ID})["forbidden"] = True

        self._loop.call(apply)

    def set_rate_limit(self, channel_id: str, limit: int, window: float) -> None:
        """`limit` message creations per `window` seconds on this channel, announced in headers."""

        def apply():
            bucket = self._bucket(str(channel_id))
            bucket.limit, bucket.window = limit, window

        self._loop.call(apply)

    def fail_next(
        self, status: int, body: Any = None, count: int = 1, headers: Optional[dict] = None
    ) -> None:
        """The next `count` message creations get this answer instead of the normal one.

        Without a body: 429 sends Discord's rate-limit JSON (retry_after 0.5), 502 a
        Cloudflare HTML page, other statuses {"message": "<status>: <reason>", "code": 0}.
        """
        fault = (status, body, dict(headers or {}))
        self._loop.call(self._faults.extend, [fault] * count)

    def fail_channel(self, channel_id: str, status: int, body: Any = None, count: int = 1) -> None:
        """Like fail_next, for message creations in one channel only (checked first)."""
        fault = (status, body, {})
        self._loop.call(lambda: self._channel_faults.setdefault(str(channel_id), []).extend([fault] * count))

    def fail_channel_for(self, channel_id: str, status: int, seconds: float) -> None:
        """Every message creation in the channel gets `status` (as fail_next) for `seconds`."""
        until = time.monotonic() + seconds
        self._loop.call(self._channel_outages.__setitem__, str(channel_id), (until, status))

    def fail_after_create(self, fault: str, count: int = 1) -> None:
        """The next `count` creations succeed on Discord's side but the answer never arrives.

        "reset" cuts the connection right after creating; "hang" never answers (the client
        gives up on its own). A repeat with the same nonce then finds the message created.
        A status of 0 in fail_next instead cuts the connection before anything is created.
        """
        assert fault in ("reset", "hang"), fault
        self._loop.call(self._after_create.extend, [fault] * count)

    def rate_limit_next(self, retry_after: float = 0.5, is_global: bool = False, count: int = 1) -> None:
        """The next creations get 429 with Retry-After, per-route ("user") or global scope."""
        headers = {
            "Retry-After": str(max(1, math.ceil(retry_after))),
            "X-RateLimit-Scope": "global" if is_global else "user",
        }
        if is_global:
            headers["X-RateLimit-Global"] = "true"
        body = {"message": "You are being rate limited.", "retry_after": retry_after, "global": is_global}
        self.fail_next(429, body, count, headers)

    # ---- waiting and inspection ------------------------------------------------------------

    def wait_for_message(
        self, channel_id: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT, where=None, index: int = 0
    ) -> CreatedMessage:
        """The index-th message created (in `channel_id`, matching `where`), waiting for it."""
        return self.messages.wait_one(_in_channel(channel_id, where), timeout, index)

    def wait_for_messages(
        self, channel_id: Optional[str], count: int, timeout: float = DEFAULT_TIMEOUT, where=None
    ) -> list[CreatedMessage]:
        return self.messages.wait(_in_channel(channel_id, where), count, timeout)

    def post_while_away(self, channel_id: str, content: str, *args,
                        message_id: Optional[str] = None, **kwargs) -> dict:
        """A message posted in the channel that no gateway session will ever deliver (a server
        that does not replay past a new session): only a read of the channel's history finds it."""
        message = make_message_create(channel_id, content, *args, **kwargs)
        if message_id is not None:
            message["id"] = message_id
        self._loop.call(self._remember, message)
        return message

    def fail_history(self, status: int, body: Any = None, count: int = 1,
                     headers: Optional[dict] = None) -> None:
        """The next `count` reads of a channel's messages get this answer (as fail_next); a
        200 with a body answers with that body as it stands (a hostile page)."""
        fault = (status, body, dict(headers or {}))
        self._loop.call(self._history_faults.extend, [fault] * count)

    def rate_limit_history(self, retry_after: float, count: int = 1) -> None:
        """The next history reads get 429 as Discord sends it for that route."""
        headers = {"Retry-After": str(max(1, math.ceil(retry_after))), "X-RateLimit-Scope": "user"}
        body = {"message": "You are being rate limited.", "retry_after": retry_after, "global": False}
        self.fail_history(429, body, count, headers)

    def edit_while_away(self, channel_id: str, message_id: str, content: str) -> None:
        """A message of the channel edited where no gateway session sees it."""
        def apply():
            message = self.find(channel_id, message_id)
            assert message is not None, message_id
            message["content"] = content
            message["edited_timestamp"] = _iso_now()

        self._loop.call(apply)

    def delete_while_away(self, channel_id: str, message_id: str) -> None:
        """A message of the channel deleted where no gateway session sees it."""
        def apply():
            message = self.find(channel_id, message_id)
            assert message is not None, message_id
            self.history[str(channel_id)].remove(message)

        self._loop.call(apply)

    def history_reads(self) -> list[RecordedRequest]:
        return self.requests.items(lambda r: r.method == "GET" and "/messages" in r.path)

    def find(self, channel_id: str, message_id: str) -> Optional[dict]:
        """A message of the channel as it stands now (edited), None once deleted or unknown."""
        return next((m for m in self.history.get(str(channel_id), []) if m["id"] == message_id), None)

    async def _change_message(self, request: web.Request):
        """PATCH (content) or DELETE of one message, as Discord answers them: 404 Unknown Message
        for one that is not there, 403 for another author's message on an edit."""
        recorded = await record_request(request)
        channel_id = request.match_info["channel_id"]
        message_id = request.match_info["message_id"]
        recorded.extra.update(channel_id=channel_id, message_id=message_id)
        response = self._answer_change(recorded, channel_id, message_id)
        recorded.status = response.status
        self.changes.append(recorded)
        return response

    def _answer_change(self, req: RecordedRequest, channel_id: str, message_id: str) -> web.Response:
        if req.method not in ("PATCH", "DELETE"):
            return _error(405, "405: Method Not Allowed", 0)
        if not self._authorized(req):
            return _error(401, "401: Unauthorized", 0)
        if channel_id not in self._channels:
            return _error(404, "Unknown Channel", 10003)
        message = self.find(channel_id, message_id)
        if message is None:
            return _error(404, "Unknown Message", 10008)
        if req.method == "DELETE":
            self.history[channel_id].remove(message)
            return web.Response(status=204)
        if message["author"].get("id") != BOT_USER["id"]:
            return _error(403, "Cannot edit a message authored by another user", 50005)
        payload = req.json if isinstance(req.json, dict) else None
        if payload is None:
            return _error(400, "The request body contains invalid JSON.", 50109)
        if "content" in payload:
            content = payload["content"] or ""
            if len(content) > 2000:
                too_long = {"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 2000 or fewer in length."}
                return _error(400, "Invalid Form Body", 50035, errors={"content": {"_errors": [too_long]}})
            if not content.strip() and not message["attachments"]:
                return _error(400, "Cannot send an empty message", 50006)
            message["content"] = content
        message["edited_timestamp"] = _iso_now()
        return json_response(200, message)

    def _remember(self, message: dict) -> None:
        self.history.setdefault(str(message.get("channel_id")), []).append(message)

    def created(self, channel_id: Optional[str] = None) -> list[CreatedMessage]:
        return self.messages.items(_in_channel(channel_id, None))

    def wait_for_request(
        self, timeout: float = DEFAULT_TIMEOUT, where=None, index: int = 0
    ) -> RecordedRequest:
        """The index-th answered REST request matching `where`."""
        pred = lambda r: r.status is not None and (where is None or where(r))  # noqa: E731
        return self.requests.wait_one(pred, timeout, index)

    def received(self, include_credentials: bool = True):
        """(place, value) pairs of everything received, for secret checks.

        Without credentials, the Authorization header and the token of Identify and
        Resume are left out: they are where the Discord token belongs.
        """
        skip = () if include_credentials else ("authorization",)
        for req in self.requests.items():
            yield from request_parts("Discord", req, skip)
        for conn in self.gateway.connections.items():
            yield f"Discord gateway connection {conn.index} URL", conn.path_qs
            for name, value in conn.headers.items():
                if include_credentials or name.lower() != "authorization":
                    yield f"Discord gateway connection {conn.index} header {name}", value
        for frame in self.gateway.frames.items():
            text = frame.raw
            if not include_credentials and frame.op in (2, 6) and isinstance(frame.d, dict):
                text = json.dumps(dict(frame.d, token=None), ensure_ascii=False)
            yield f"Discord gateway frame op {frame.op}", text

    def leaks(self, secret: str, include_credentials: bool = True) -> list[str]:
        return find_secret(self.received(include_credentials), secret)

    # ---- server ------------------------------------------------------------------------------

    def _bucket(self, channel_id: str) -> _Bucket:
        if channel_id not in self._buckets:
            name = hashlib.md5(f"POST /channels/{channel_id}/messages".encode()).hexdigest()
            self._buckets[channel_id] = _Bucket(name=name)
        return self._buckets[channel_id]

    def _setup(self, app: web.Application) -> None:
        app.router.add_get(API + "/gateway", self._get_gateway)
        app.router.add_get(API + "/gateway/bot", self._get_gateway)
        app.router.add_get("/gateway", self.gateway.handle)
        app.router.add_get("/gateway/", self.gateway.handle)
        app.router.add_get("/attachments/{key:.*}", self._get_attachment)
        app.router.add_route("*", API + "/channels/{channel_id}/messages", self._create_message)
        app.router.add_route("*", API + "/channels/{channel_id}/messages/{message_id}", self._change_message)
        self.check.add_routes(app, API)
        self.webhooks.add_routes(app, API)
        self.reactions.add_routes(app, API)
        app.router.add_route("*", "/{tail:.*}", self._not_found)

    async def _before_stop(self) -> None:
        await self.gateway.close_all()
        await super()._before_stop()

    def _authorized(self, req: RecordedRequest) -> bool:
        return req.header("Authorization") == "Bot " + self.token

    async def _not_found(self, request: web.Request):
        recorded = await record_request(request)
        self.requests.append(recorded)
        recorded.status = 404
        self.requests.changed()
        return _error(404, "404: Not Found", 0)

    async def _get_gateway(self, request: web.Request):
        recorded = await record_request(request)
        self.requests.append(recorded)
        if self.gateway.refusing:
            response = raw_response(502, BAD_GATEWAY_HTML, "text/html")
        elif request.path.endswith("/bot") and not self._authorized(recorded):
            response = _error(401, "401: Unauthorized", 0)
        else:
            body = {"url": self.gateway_url}
            if request.path.endswith("/bot"):
                body["shards"] = 1
                body["session_start_limit"] = {
                    "total": 1000, "remaining": 999, "reset_after": 14400000, "max_concurrency": 1,
                }
            response = json_response(200, body)
        recorded.status = response.status
        self.requests.changed()
        return response

    async def _get_attachment(self, request: web.Request):
        entry = self._attachments.get(request.match_info["key"])
        if entry is None:
            return web.Response(status=404, text="Not Found")
        data, content_type = entry
        return web.Response(body=data, content_type=content_type)

    async def _create_message(self, request: web.Request):
        recorded = await record_request(request)
        channel_id = request.match_info["channel_id"]
        recorded.extra["channel_id"] = channel_id
        self.requests.append(recorded)
        if request.method == "GET":
            response = self._answer_history(request, channel_id)
            recorded.status = response.status
            self.requests.changed()
            return response
        response = self._answer_create(recorded, channel_id)
        if response is None:  # cut before anything was created
            recorded.status = 0
            self.requests.changed()
            request.transport.abort()
            return web.Response()
        fault = self._after_create.pop(0) if response.status == 200 and self._after_create else None
        recorded.status = 0 if fault else response.status
        recorded.extra["after_create"] = fault
        self.requests.changed()
        if fault == "hang":
            await self._stall_until_stopped()
        if fault:
            request.transport.abort()
            return web.Response()
        return response

    def _answer_history(self, request: web.Request, channel_id: str) -> web.Response:
        """GET /channels/{id}/messages?after=&limit=: the `limit` messages right after `after`,
        newest first, as Discord answers."""
        if request.headers.get("Authorization") != "Bot " + self.token:
            return _error(401, "401: Unauthorized", 0)
        if channel_id not in self._channels:
            return _error(404, "Unknown Channel", 10003)
        if self._history_faults:
            status, body, headers = self._history_faults.pop(0)
            return self._fault_response(status, body, headers, self._bucket("history:" + channel_id))
        try:
            after = request.query.get("after")
            before = request.query.get("before")
            limit = int(request.query.get("limit", "50"))
        except ValueError:
            return _error(400, "Invalid Form Body", 50035)
        if not 1 <= limit <= 100 or (after is not None and before is not None):
            return _error(400, "Invalid Form Body", 50035)
        every = sorted(self.history.get(channel_id, []), key=lambda m: int(m["id"]))
        if after is not None:  # the oldest ones after it
            newer = [m for m in every if int(m["id"]) > int(after)][:limit]
        elif before is not None:  # the newest ones before it
            newer = [m for m in every if int(m["id"]) < int(before)][-limit:]
        else:  # the channel's newest
            newer = every[-limit:]
        # The member fields come with gateway events only.
        answered = [dict(m, mentions=[{k: v for k, v in u.items() if k != "member"}
                                      for u in m.get("mentions", [])])
                    for m in reversed(newer)]
        for message in answered:
            message.pop("member", None)
        return json_response(200, answered)

    def _answer_create(self, req: RecordedRequest, channel_id: str) -> web.Response:
        if req.method != "POST":
            return _error(405, "405: Method Not Allowed", 0)
        if not self._authorized(req):
            return _error(401, "401: Unauthorized", 0)
        bucket = self._bucket(channel_id)
        outage = self._channel_outages.get(channel_id)
        if outage is not None and time.monotonic() < outage[0]:
            return self._fault_response(outage[1], None, {}, bucket)
        if self._channel_faults.get(channel_id):
            status, body, headers = self._channel_faults[channel_id].pop(0)
            if status == 0:
                return None
            return self._fault_response(status, body, dict(headers), bucket)
        if self._faults:
            status, body, headers = self._faults.pop(0)
            if status == 0:
                return None
            return self._fault_response(status, body, headers, bucket)
        allowed, limits = bucket.take(time.monotonic())
        if not allowed:
            retry_after = float(limits["X-RateLimit-Reset-After"])
            headers = dict(limits, **{
                "Retry-After": str(max(1, math.ceil(retry_after))), "X-RateLimit-Scope": "user",
            })
            body = {"message": "You are being rate limited.", "retry_after": retry_after, "global": False}
            return json_response(429, body, headers)
        channel = self._channels.get(channel_id)
        if channel is None:
            return _error(404, "Unknown Channel", 10003, limits)
        if channel.get("forbidden"):
            return _error(403, "Missing Access", 50001, limits)
        uploaded = sum(len(f.data) for f in req.files if (f.field or "").startswith("files["))
        if self.upload_limit is not None and uploaded > self.upload_limit:
            return _error(413, "Request entity too large", 40005, limits)
        payload, problem = self._payload(req)
        if problem is not None:
            return _error(400, *problem, limits)
        content = payload.get("content") or ""
        if not isinstance(content, str):
            content = str(content)
        if len(content) > 2000:
            too_long = {"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 2000 or fewer in length."}
            errors = {"content": {"_errors": [too_long]}}
            return _error(400, "Invalid Form Body", 50035, limits, errors=errors)
        nonce = payload.get("nonce")
        if nonce is not None:
            if isinstance(nonce, int) and not isinstance(nonce, bool):
                nonce = str(nonce)
            if not isinstance(nonce, str) or len(nonce) > 25:
                too_long = {"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 25 or fewer in length."}
                return _error(400, "Invalid Form Body", 50035, limits, errors={"nonce": {"_errors": [too_long]}})
        files = [f for f in req.files if (f.field or "").startswith("files[")]
        if not content.strip() and not files and not payload.get("embeds") and not payload.get("sticker_ids"):
            return _error(400, "Cannot send an empty message", 50006, limits)
        now = time.monotonic()
        if nonce is not None and payload.get("enforce_nonce") is True:
            # Discord answers a repeat within a few minutes with the message it created then.
            seen = self._nonces.get((channel_id, nonce))
            if seen is not None and now - seen[0] < self.nonce_window:
                req.extra["nonce_repeat"] = True
                return json_response(200, seen[1], limits)
        reference = payload.get("message_reference")
        referenced = None
        if isinstance(reference, dict):
            referenced = self.find(channel_id, str(reference.get("message_id")))
            if referenced is None and reference.get("fail_if_not_exists", True) is not False:
                unknown = {"code": "REPLIES_UNKNOWN_MESSAGE", "message": "Unknown message"}
                return _error(400, "Invalid Form Body", 50035, limits,
                              errors={"message_reference": {"_errors": [unknown]}})
        message = self._message(channel_id, channel, content, files, payload)
        if referenced is not None:
            # A reply: type 19, the reference, and the message answered as it stands.
            message.update(type=19, referenced_message=dict(referenced), message_reference={
                "type": 0, "message_id": referenced["id"], "channel_id": channel_id,
                "guild_id": channel.get("guild_id")})
        if nonce is not None:
            message["nonce"] = nonce
            if payload.get("enforce_nonce") is True:
                self._nonces[(channel_id, nonce)] = (now, message)
        self.messages.append(CreatedMessage(channel_id, content, files, req, message))
        self._remember(message)
        return json_response(200, message, limits)

    @staticmethod
    def _payload(req: RecordedRequest) -> tuple[dict, Optional[tuple]]:
        invalid_json = ("The request body contains invalid JSON.", 50109)
        if req.parse_error:
            return {}, invalid_json
        if req.content_type == "multipart/form-data":
            if "payload_json" in req.fields:
                try:
                    req.json = json.loads(req.fields["payload_json"])
                except ValueError:
                    return {}, invalid_json
                return (req.json, None) if isinstance(req.json, dict) else ({}, invalid_json)
            return {k: v for k, v in req.fields.items()}, None
        if req.content_type == "application/json":
            return (req.json, None) if isinstance(req.json, dict) else ({}, invalid_json)
        return {}, None  # any other body carries no message content

    def _message(self, channel_id, channel, content, files, payload) -> dict:
        message_id = snowflake()
        attachments = []
        for upload in files:
            attachment_id = snowflake()
            key = f"{channel_id}/{attachment_id}/{upload.filename}"
            content_type = upload.content_type or "application/octet-stream"
            self._attachments[key] = (upload.data, content_type)
            attachment = {
                "id": attachment_id,
                "filename": upload.filename,
                "size": len(upload.data),
                "url": f"{self.url}/attachments/{key}",
                "proxy_url": f"{self.url}/attachments/{key}?proxy=1",
            }
            if upload.content_type:
                attachment["content_type"] = upload.content_type
            attachments.append(attachment)
        message = {
            "id": message_id,
            "type": 0,
            "channel_id": channel_id,
            "author": BOT_USER,
            "content": content,
            "attachments": attachments,
            "embeds": [],
            "mentions": [],
            "mention_roles": [],
            "mention_everyone": False,
            "pinned": False,
            "tts": bool(payload.get("tts", False)),
            "timestamp": _iso_now(),
            "edited_timestamp": None,
            "flags": 0,
            "components": [],
        }
        if channel.get("guild_id"):
            message["guild_id"] = channel["guild_id"]
        return message

    @staticmethod
    def _fault_response(status, body, headers, bucket: _Bucket) -> web.Response:
        if headers.get("X-RateLimit-Scope") != "global":
            _, limits = bucket.take(time.monotonic())
            headers = dict(limits, **headers)
        if body is None:
            if status == 429:
                body = {"message": "You are being rate limited.", "retry_after": 0.5, "global": False}
                headers.setdefault("Retry-After", "1")
                headers.setdefault("X-RateLimit-Scope", "user")
            elif status == 502:
                return raw_response(502, BAD_GATEWAY_HTML, "text/html", headers)
            else:
                reason = web.Response(status=status).reason
                body = {"message": f"{status}: {reason}", "code": 0}
        return raw_response(status, body, None, headers)


def _in_channel(channel_id, where):
    return lambda m: (channel_id is None or m.channel_id == str(channel_id)) and (where is None or where(m))


# ---- gateway -----------------------------------------------------------------------------------

INTENTS = 3243773
# Closing with these codes ends the session for good on Discord's side.
_SESSION_ENDING_CLIENT_CLOSES = (1000, 1001)


@dataclass
class GatewayConnection:
    index: int
    path_qs: str
    query: dict
    headers: dict
    time: float
    client_close_code: Optional[int] = None
    server_close_code: Optional[int] = None
    closed: bool = False
    closed_at: Optional[float] = None  # time.monotonic() when it ended

    def __repr__(self) -> str:
        return (f"<gateway connection {self.index} {self.path_qs} closed={self.closed} "
                f"client_code={self.client_close_code} server_code={self.server_close_code}>")


@dataclass
class GatewayFrame:
    """A payload the client sent."""

    connection: int
    op: Any
    d: Any
    raw: str
    time: float
    problems: list = field(default_factory=list)  # for Identify: how it deviates from the bridge's

    def __repr__(self) -> str:
        return f"<frame conn={self.connection} op={self.op} d={self.d!r}>"


@dataclass
class SentDispatch:
    """A dispatch the server wrote to a connection, with the time it was written."""

    connection: int
    seq: int
    t: str
    d: Any
    time: float

    def __repr__(self) -> str:
        return f"<dispatch conn={self.connection} s={self.seq} {self.t}>"


@dataclass
class _Event:
    seq: int
    t: str
    d: Any
    sent: bool = False


class _Session:
    def __init__(self) -> None:
        self.id = uuid.uuid4().hex
        self.seq = 0
        self.events: list[_Event] = []
        self.valid = True
        self.intents = 0

    def add(self, t: str, d: Any) -> _Event:
        self.seq += 1
        event = _Event(self.seq, t, d)
        self.events.append(event)
        return event


class _Conn:
    def __init__(self, ws: web.WebSocketResponse, request: web.Request, record: GatewayConnection):
        self.ws = ws
        self.request = request
        self.record = record
        self.session: Optional[_Session] = None
        self.closing: Optional[asyncio.Future] = None  # a close sent by a test control


class _RawJson(str):
    """JSON text that goes into a payload as it is."""


class FakeGateway:
    """The Discord gateway (JSON encoding), hosted on the FakeDiscord server.

    Client payloads are recorded in `frames`, and by kind in `identifies`, `resumes`
    and `heartbeats` (GatewayFrame); `connections` records each WebSocket accepted and
    `disconnects` each one that ended; `sent` records each dispatch written (SentDispatch).
    """

    def __init__(self, discord: FakeDiscord) -> None:
        self._discord = discord
        self._loop = discord._loop
        self.connections = EventLog("gateway connections")
        self.disconnects = EventLog("gateway disconnects")
        self.frames = EventLog("gateway frames")
        self.identifies = EventLog("gateway Identify payloads")
        self.resumes = EventLog("gateway Resume payloads")
        self.heartbeats = EventLog("gateway heartbeats")
        self.sent = EventLog("gateway dispatches sent")
        self.heartbeat_interval = 41250
        self.refusing = False
        self._withhold = False
        self._withhold_hello = False
        self._compress = False
        self._after_session: Optional[int] = None
        self._guild_delay = 0.0
        self._open: list[_Conn] = []
        self._session: Optional[_Session] = None
        self._pending: list[tuple[str, Any]] = []  # dispatches waiting for a session

    # ---- test controls -------------------------------------------------------------------

    def set_heartbeat_interval(self, milliseconds: int) -> None:
        self._loop.call(setattr, self, "heartbeat_interval", milliseconds)

    def withhold_acks(self, withhold: bool = True) -> None:
        self._loop.call(setattr, self, "_withhold", withhold)

    def withhold_hello(self, withhold: bool = True) -> None:
        """Accepts WebSocket connections but sends no Hello (a server that hangs after the
        upgrade); the client's frames are read and ignored."""
        self._loop.call(setattr, self, "_withhold_hello", withhold)

    def set_compress(self, compress: bool = True) -> None:
        """Sends every payload as a binary frame holding one complete zlib stream."""
        self._loop.call(setattr, self, "_compress", compress)

    def set_after_session(self, op: Optional[int]) -> None:
        """Answers every READY and RESUMED at once with op 7 (Reconnect) or op 9 (Invalid
        Session, not resumable); None stops doing so."""
        self._loop.call(setattr, self, "_after_session", op)

    def set_guild_create_delay(self, seconds: float) -> None:
        """GUILD_CREATE follows READY after `seconds`, as Discord sends a large guild's lazily."""
        self._loop.call(setattr, self, "_guild_delay", seconds)

    def send_raw(self, data) -> None:
        """Writes one WebSocket message as it is (str: text, bytes: binary) to the latest
        connection, for payloads the encoder would not produce (huge ones, say)."""

        async def go():
            conn = self._latest()
            if isinstance(data, bytes):
                await conn.ws.send_bytes(data)
            else:
                await conn.ws.send_str(data)

        self._loop.run(go(), timeout=DEFAULT_TIMEOUT * 3)

    def set_refuse(self, refuse: bool = True) -> None:
        """Refuses WebSocket upgrades, and GET /gateway answers 502."""
        self._loop.call(setattr, self, "refusing", refuse)

    def dispatch(self, event_type: str, data: Any) -> None:
        """Sends a dispatch now, or keeps it for the next session or resume."""
        self._loop.run(self._dispatch(event_type, data))

    def dispatch_raw(self, event_type: str, data_json: str) -> None:
        """Like dispatch, with `d` given as JSON text and sent verbatim (for what json.dumps
        cannot write: lone surrogate escapes, nesting beyond Python's recursion limit)."""
        self._loop.run(self._dispatch(event_type, _RawJson(data_json)))

    def dispatch_message(self, channel_id: str, content: str, *args, **kwargs) -> dict:
        """Dispatches MESSAGE_CREATE (see make_message_create) and returns the message object."""
        message = make_message_create(channel_id, content, *args, **kwargs)
        self.dispatch("MESSAGE_CREATE", message)
        return message

    def dispatch_many(self, event_type: str, items: list) -> None:
        """Dispatches several events of one type back to back, in one step (a burst)."""

        async def go():
            for data in items:
                await self._dispatch(event_type, data)

        self._loop.run(go(), timeout=DEFAULT_TIMEOUT + len(items) / 1000)

    def send_reconnect(self) -> None:
        """Op 7: the client should reconnect and resume."""
        self._loop.run(self._send(self._latest(), {"op": 7, "d": None, "s": None, "t": None}))

    def send_invalid_session(self, resumable: bool) -> None:
        """Op 9; a non-resumable one also ends the session."""
        async def go():
            if not resumable and self._session is not None:
                self._session.valid = False
            await self._send(self._latest(), {"op": 9, "d": resumable, "s": None, "t": None})

        self._loop.run(go())

    def request_heartbeat(self) -> None:
        """Op 1 from the server: the client should heartbeat at once."""
        self._loop.run(self._send(self._latest(), {"op": 1, "d": None, "s": None, "t": None}))

    def close(self, code: int = 4000, message: str = "") -> None:
        """Closes the latest connection with a close frame (4000 Unknown error is resumable)."""
        async def go():
            conn = self._latest()
            conn.record.server_close_code = code
            # The handler must not finish (and close with 1000) before this close is sent.
            conn.closing = asyncio.get_running_loop().create_future()
            try:
                await conn.ws.close(code=code, message=message.encode())
            finally:
                conn.closing.set_result(None)

        self._loop.run(go())

    def drop(self) -> None:
        """Cuts the latest connection's TCP stream without a close frame (recorded as 1006)."""

        def go():
            conn = self._latest()
            conn.record.server_close_code = 1006
            conn.request.transport.abort()

        self._loop.call(go)

    def open_connections(self) -> int:
        return self._loop.call(lambda: len(self._open))

    # ---- waiting -------------------------------------------------------------------------------

    def wait_for_connections(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> list[GatewayConnection]:
        return self.connections.wait(None, count, timeout)

    def wait_for_disconnects(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> list[GatewayConnection]:
        return self.disconnects.wait(None, count, timeout)

    def wait_for_identify(self, timeout: float = DEFAULT_TIMEOUT, index: int = 0) -> GatewayFrame:
        return self.identifies.wait_one(None, timeout, index)

    def wait_for_resume(self, timeout: float = DEFAULT_TIMEOUT, index: int = 0) -> GatewayFrame:
        return self.resumes.wait_one(None, timeout, index)

    def wait_for_heartbeats(
        self, count: int, timeout: float = DEFAULT_TIMEOUT, where=None
    ) -> list[GatewayFrame]:
        return self.heartbeats.wait(where, count, timeout)

    # ---- server side ---------------------------------------------------------------------------

    def _latest(self) -> _Conn:
        if not self._open:
            raise AssertionError("no open gateway connection")
        return self._open[-1]

    def _live(self) -> Optional[_Conn]:
        for conn in reversed(self._open):
            if conn.session is not None and conn.session is self._session:
                return conn
        return None

    async def close_all(self) -> None:
        """Cuts every connection, as an outage would (recorded as 1006)."""
        for conn in list(self._open):
            conn.record.server_close_code = 1006
            conn.request.transport.abort()

    async def handle(self, request: web.Request) -> web.StreamResponse:
        # timeout bounds how long a close waits for the client's close reply.
        ws = web.WebSocketResponse(timeout=2.0, autoping=True, max_msg_size=16 * 1024 * 1024)
        if self.refusing or not ws.can_prepare(request).ok:
            return raw_response(502, BAD_GATEWAY_HTML, "text/html")
        await ws.prepare(request)
        record = GatewayConnection(
            index=len(self.connections), path_qs=request.path_qs, query=dict(request.query),
            headers=dict(request.headers.items()), time=time.monotonic(),
        )
        conn = _Conn(ws, request, record)
        self._open.append(conn)
        self.connections.append(record)
        try:
            if self._withhold_hello:
                async for _ in ws:
                    pass
                return ws
            await self._send(conn, {"op": 10, "d": {"heartbeat_interval": self.heartbeat_interval,
                                                    "_trace": ["[\"velmora-fake-gateway\"]"]},
                                    "s": None, "t": None})
            async for msg in ws:
                if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                    await self._receive(conn, msg.data)
                if ws.closed:
                    break
            if conn.closing is not None:
                await conn.closing
        finally:
            self._open.remove(conn)
            record.closed = True
            record.closed_at = time.monotonic()
            if record.server_close_code is None:
                record.client_close_code = ws.close_code
                if ws.close_code in _SESSION_ENDING_CLIENT_CLOSES and conn.session is not None:
                    conn.session.valid = False
            self.disconnects.append(record)
        return ws

    async def _receive(self, conn: _Conn, data) -> None:
        raw = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
        try:
            payload = json.loads(raw)
            op, d = payload["op"], payload.get("d")
        except (ValueError, TypeError, KeyError):
            self.frames.append(GatewayFrame(conn.record.index, None, None, raw, time.monotonic()))
            return await self._close(conn, 4002, "Decode error.")
        frame = GatewayFrame(conn.record.index, op, d, raw, time.monotonic())
        if op == 2:
            frame.problems = _identify_problems(d, self._discord.token)
        self.frames.append(frame)
        if op == 1:
            self.heartbeats.append(frame)
            if not self._withhold:
                await self._send(conn, {"op": 11, "s": None, "t": None})
        elif op == 2:
            self.identifies.append(frame)
            await self._identify(conn, d if isinstance(d, dict) else {})
        elif op == 6:
            self.resumes.append(frame)
            await self._resume(conn, d if isinstance(d, dict) else {})
        elif op in (3, 4, 8, 31):
            if conn.session is None:
                await self._close(conn, 4003, "Not authenticated.")
        else:
            await self._close(conn, 4001, "Unknown opcode.")

    async def _identify(self, conn: _Conn, d: dict) -> None:
        if conn.session is not None:
            return await self._close(conn, 4005, "Already authenticated.")
        if d.get("token") != "Bot " + self._discord.token:
            return await self._close(conn, 4004, "Authentication failed.")
        if not isinstance(d.get("intents"), int):
            return await self._close(conn, 4013, "Invalid intent(s).")
        old, session = self._session, _Session()
        session.intents = d["intents"]
        self._session = conn.session = session
        ready = {
            "v": 9,
            "user": BOT_USER,
            "guilds": [{"id": DISCORD_GUILD_ID, "unavailable": True}],
            "session_id": session.id,
            "resume_gateway_url": self._discord.gateway_url,
            "session_type": "normal",
            "private_channels": [],
            "relationships": [],
            "application": {"id": BOT_USER["id"], "flags": 0},
            "_trace": ["[\"velmora-fake-gateway\"]"],
        }
        await self._send_event(conn, session.add("READY", ready))
        if await self._end_session_at_once(conn):
            return
        guild = {
            "id": DISCORD_GUILD_ID, "name": "Velmora Test", "unavailable": False, "member_count": 2,
            "channels": [{"id": cid, "type": 0, "name": ch.get("name", f"channel-{cid[-4:]}"),
                          "position": 0, "permission_overwrites": [], "parent_id": None}
                         for cid, ch in self._discord._channels.items() if ch.get("guild_id")],
            "members": [], "emojis": [], "threads": [], "voice_states": [],
            "roles": [_role(DISCORD_GUILD_ID, "@everyone", 0)] + self._discord._guild_roles,
        }
        if self._guild_delay:
            await asyncio.sleep(self._guild_delay)
        await self._send_event(conn, session.add("GUILD_CREATE", guild))
        # Dispatches the client never saw (no session, or the old one was left) arrive now.
        carried = [(e.t, e.d) for e in old.events if not e.sent] if old else []
        waiting, self._pending = carried + self._pending, []
        for event_type, data in waiting:
            await self._send_event(conn, session.add(event_type, data))

    async def _resume(self, conn: _Conn, d: dict) -> None:
        if d.get("token") != "Bot " + self._discord.token:
            return await self._close(conn, 4004, "Authentication failed.")
        session, seq = self._session, d.get("seq")
        if (session is None or not session.valid or d.get("session_id") != session.id
                or not isinstance(seq, int) or seq > session.seq):
            return await self._send(conn, {"op": 9, "d": False, "s": None, "t": None})
        conn.session = session
        for event in session.events:
            if event.seq > seq:
                await self._send_event(conn, event)
        await self._send_event(conn, session.add("RESUMED", {"_trace": ["[\"velmora-fake-gateway\"]"]}))
        await self._end_session_at_once(conn)

    async def _end_session_at_once(self, conn: _Conn) -> bool:
        if self._after_session == 7:
            await self._send(conn, {"op": 7, "d": None, "s": None, "t": None})
        elif self._after_session == 9:
            conn.session.valid = False
            await self._send(conn, {"op": 9, "d": False, "s": None, "t": None})
        return self._after_session is not None

    async def _dispatch(self, event_type: str, data: Any) -> None:
        if event_type == "MESSAGE_CREATE" and isinstance(data, dict) and "id" in data:
            self._discord._remember(data)
        # Reaction events go only to a session that asked for them.
        if (event_type.startswith("MESSAGE_REACTION_") and self._session is not None
                and not self._session.intents & REACTION_INTENT):
            return
        if self._session is None or not self._session.valid:
            self._pending.append((event_type, data))
            return
        event = self._session.add(event_type, data)
        conn = self._live()
        if conn is not None:
            await self._send_event(conn, event)

    async def _send_event(self, conn: _Conn, event: _Event) -> None:
        event.sent = True
        await self._send(conn, {"op": 0, "t": event.t, "s": event.seq, "d": event.d})
        self.sent.append(SentDispatch(conn.record.index, event.seq, event.t, event.d, time.monotonic()))

    async def _send(self, conn: _Conn, payload: dict) -> None:
        if conn.ws.closed:
            return
        raw = payload.get("d")
        if isinstance(raw, _RawJson):
            rest = {k: v for k, v in payload.items() if k != "d"}
            text = json.dumps(rest, ensure_ascii=False, separators=(",", ":"))[:-1] + ',"d":' + raw + "}"
        else:
            text = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
        try:
            if self._compress:
                await conn.ws.send_bytes(zlib.compress(text.encode()))
            else:
                await conn.ws.send_str(text)
        except ConnectionError:
            pass  # the client went away; its handler records the disconnect

    async def _close(self, conn: _Conn, code: int, message: str) -> None:
        conn.record.server_close_code = code
        await conn.ws.close(code=code, message=message.encode())


def make_message_create(
    channel_id: str,
    content: str,
    username: str = "carol",
    bot: bool = False,
    attachments=(),
    *,
    global_name: Optional[str] = None,
    nick: Optional[str] = None,
    guild_id: Optional[str] = DISCORD_GUILD_ID,
    author_id: str = "1300000000000000001",
    mentions=(),
    mention_roles=(),
    fields: Optional[dict] = None,
) -> dict:
    """A MESSAGE_CREATE message object; `fields` are set on it last (a type, stickers, embeds).

    `attachments` are URLs (turned into attachment objects named after the URL path)
    or ready attachment dicts.  guild_id None makes it a direct message.  `mentions` are
    make_user_mention objects (the "member" part is left out of a direct message).
    """
    author = {
        "id": author_id,
        "username": username,
        "global_name": global_name if global_name is not None else f"{username.title()} Display",
        "discriminator": "0",
        "avatar": None,
    }
    if bot:
        author["bot"] = True
    message = {
        "id": snowflake(),
        "type": 0,
        "channel_id": str(channel_id),
        "author": author,
        "content": content,
        "attachments": [a if isinstance(a, dict) else _attachment(a) for a in attachments],
        "embeds": [],
        "mentions": [m if guild_id is not None else {k: v for k, v in m.items() if k != "member"}
                     for m in mentions],
        "mention_roles": [str(r) for r in mention_roles],
        "mention_everyone": False,
        "pinned": False,
        "tts": False,
        "timestamp": _iso_now(),
        "edited_timestamp": None,
        "flags": 0,
        "components": [],
        "nonce": snowflake(),
    }
    if guild_id is not None:
        message["guild_id"] = guild_id
        message["member"] = {
            "nick": nick, "roles": [], "joined_at": _iso_now(), "deaf": False, "mute": False,
        }
    message.update(fields or {})
    return message


def make_user_mention(user_id: str, username: str, global_name: Optional[str] = None,
                      nick: Optional[str] = None) -> dict:
    """A user of a message's "mentions": a user object with the partial member gateway events
    of a guild carry."""
    return {
        "id": str(user_id), "username": username, "global_name": global_name,
        "discriminator": "0", "avatar": None, "public_flags": 0,
        "member": {"nick": nick, "roles": [], "joined_at": _iso_now(), "deaf": False, "mute": False,
                   "flags": 0, "avatar": None, "premium_since": None, "pending": False},
    }


def _role(role_id: str, name: str, position: int) -> dict:
    return {"id": role_id, "name": name, "color": 0, "hoist": False, "icon": None,
            "unicode_emoji": None, "position": position, "permissions": "0", "managed": False,
            "mentionable": True, "flags": 0}


def _attachment(url: str) -> dict:
    parts = urlsplit(url)
    filename = parts.path.rstrip("/").rsplit("/", 1)[-1] or "file"
    proxy = parts._replace(path="/proxy" + parts.path).geturl()
    return {"id": snowflake(), "filename": filename, "size": 1024, "url": url, "proxy_url": proxy}


def _identify_problems(d: Any, token: str) -> list[str]:
    """How an Identify differs from what the bridge must send."""
    if not isinstance(d, dict):
        return ["d is not an object"]
    problems = []
    expected = {"token": "Bot " + token, "compress": True, "large_threshold": 250, "intents": INTENTS}
    for key, value in expected.items():
        if d.get(key) != value:
            problems.append(f"{key}={d.get(key)!r}, expected {value!r}")
    props = d.get("properties")
    named = isinstance(props, dict) and props.get("os") and (props.get("browser") or props.get("device"))
    if not named:
        problems.append(f"properties={props!r} should name the os and the client")
    return problems
