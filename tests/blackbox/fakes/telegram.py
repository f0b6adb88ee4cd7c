"""A fake Telegram Bot API: method calls, long-polled updates and file downloads."""

from __future__ import annotations

import asyncio
import dataclasses
import gzip as gzip_module
import hashlib
import itertools
import json
import math
import time
from dataclasses import dataclass
from typing import Any, Optional, Union

from aiohttp import web

from .check_endpoints import TelegramCheckState

from . import (
    DEFAULT_TIMEOUT,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
    BackgroundLoop,
    EventLog,
    FakeServer,
    RecordedRequest,
    find_secret,
    raw_response,
    record_request,
    request_parts,
)

# Kinds the Bot API leaves out unless allowed_updates names them.
_NOT_DELIVERED_BY_DEFAULT = {"chat_member", "message_reaction", "message_reaction_count"}
_UPLOAD_FIELDS = {"sendphoto": "photo", "sendvideo": "video", "senddocument": "document"}
# The emoji a bot may set as a reaction (ReactionTypeEmoji), as Telegram spells them.
REACTION_EMOJI = frozenset(
    "👍 👎 ❤ 🔥 🥰 👏 😁 🤔 🤯 😱 🤬 😢 🎉 🤩 🤮 💩 🙏 👌 🕊 🤡 🥱 🥴 😍 🐳 ❤\u200d🔥 🌚 🌭 💯 🤣 ⚡ "
    "🍌 🏆 💔 🤨 😐 🍓 🍾 💋 🖕 😈 😴 😭 🤓 👻 👨\u200d💻 👀 🎃 🙈 😇 😨 🤝 ✍ 🤗 🫡 🎅 🎄 ☃ 💅 "
    "🤪 🗿 🆒 💘 🙉 🦄 😘 💊 🙊 😎 👾 🤷\u200d♂ 🤷 🤷\u200d♀ 😡".split())
# Signatures of the image formats Telegram accepts for sendPhoto.
_IMAGE_MAGIC = (b"\xff\xd8\xff", b"\x89PNG\r\n\x1a\n", b"GIF87a", b"GIF89a", b"BM")


def _error(code: int, description: str, **extra) -> web.Response:
    body = {"ok": False, "error_code": code, "description": description}
    if extra:
        body["parameters"] = extra
    return raw_response(code, body)


def _ok(result: Any) -> web.Response:
    return raw_response(200, {"ok": True, "result": result})


_SENDING_METHODS = {"sendmessage", "sendphoto", "sendvideo", "senddocument"}


@dataclass
class _ChatLimit:
    """A fixed window of messages per chat, the way Telegram's flood control answers."""

    limit: int
    window: float
    started: float = 0.0
    used: int = 0

    def take(self, now: float) -> Optional[int]:
        """None when the message may go; else the whole seconds until the window ends."""
        if now >= self.started + self.window:
            self.started, self.used = now, 0
        if self.used < self.limit:
            self.used += 1
            return None
        return max(1, math.ceil(self.started + self.window - now))


@dataclass
class _Update:
    update_id: int
    raw: str
    kinds: Optional[set]  # None when the raw text is not a JSON object
    # Handed out this many more times whatever the offset (ids chosen anew below it).
    sticky: int = 0


@dataclass
class _File:
    file_id: str
    path: Optional[str]
    data: bytes
    content_type: Optional[str]
    stall_after: Optional[int] = None
    chunk_delay: Optional[float] = None
    chunk_size: int = 1024
    download_status: Optional[int] = None
    gzip: bool = False
    chunked: bool = False
    linked: int = 0  # the link generation of its last getFile


class FakeTelegram(FakeServer):
    """Bot API at `url` + "/bot<token>/<method>", files at `url` + "/file/bot<token>/<path>".

    `requests` records every method call (RecordedRequest with extra["api_method"]);
    `file_requests` records every file download.
    """

    def __init__(
        self,
        loop: BackgroundLoop,
        token: str = TELEGRAM_TOKEN,
        ssl_context=None,
    ) -> None:
        super().__init__(loop, ssl_context)
        self.token = token
        self.requests = EventLog("Telegram API calls")
        self.file_requests = EventLog("Telegram file downloads")
        self._updates: list[_Update] = []
        self._next_update_id = 100000
        self._allowed: Optional[set] = None
        self._poll_waiter: Optional[asyncio.Future] = None
        self._poll_cap: Optional[float] = None
        self._faults: dict[str, list] = {}
        self._outages: dict[str, tuple] = {}
        self._slow: dict[str, list] = {}
        self._files: dict[str, _File] = {}
        self._link_generation = 0  # links of an older generation have expired
        self._rejected_chats: dict[str, tuple[int, str]] = {}
        self._chat_limits: dict[str, "_ChatLimit"] = {}
        # Apart from the ids of the messages pushed (make_message), as one chat never repeats one.
        self._message_ids = itertools.count(900001)
        # (chat_id, message_id) -> the messages pushed as received, which a reply may answer
        self._received: dict[tuple[int, int], dict] = {}
        # (chat_id, message_id) -> every message the bot sent and has not deleted, as edited
        self.sent: dict[tuple[int, int], dict] = {}
        self._undeletable = False
        # (chat_id, message_id) -> the bot's reactions on it, as setMessageReaction left them
        self.reactions: dict[tuple[int, int], list] = {}
        # chat_id -> the emoji its administrators allow as reactions (absent: all of them)
        self._chat_reactions: dict[int, frozenset] = {}
        self.check = TelegramCheckState(self)  # getChat, getChatMember
        bot_id = token.split(":", 1)[0]
        self.bot_user = {
            "id": int(bot_id) if bot_id.isdigit() else 123456,
            "is_bot": True,
            "first_name": "Velmora Test",
            "username": "velmora_test_bot",
            "can_join_groups": True,
            "can_read_all_group_messages": True,
            "supports_inline_queries": False,
        }

    # ---- test controls -------------------------------------------------------------------

    def push_update(self, update: Union[dict, str], update_id: Optional[int] = None) -> int:
        """Queues an update for getUpdates and returns its update_id.

        A dict gets the next update_id unless it has one.  A str is sent verbatim as one
        element of the result array (for undecodable updates); its update_id is read from
        it when possible, else taken from `update_id` or assigned.
        """
        return self._loop.call(self._push, update, update_id)

    def push_below_offset(self, update: dict, update_id: int, times: int = 1) -> int:
        """Queues an update numbered below the offset already confirmed, as after a quiet week
        when Telegram picks the next id at random: it is handed out `times` times whatever the
        offset, then forgotten."""
        def push():
            uid = self._push(dict(update, update_id=update_id), None)
            self._updates[-1].sticky = times
            return uid

        return self._loop.call(push)

    def fail_for(self, method: str, status: int, seconds: float, body: Any = None) -> None:
        """Every call of `method` gets this answer for `seconds` (a 502 from a proxy, say)."""
        until = time.monotonic() + seconds
        self._loop.call(self._outages.__setitem__, method.lower(), (until, status, body))

    def push_updates(self, updates: list) -> list[int]:
        """Queues several updates in one step, so a waiting poll sees them all; their update_ids."""
        return self._loop.call(lambda: [self._push(update, None) for update in updates])

    def push_message(self, text: Optional[str] = None, **kwargs) -> dict:
        """Queues a message update (see make_message) and returns the update."""
        update = make_message_update(text, **kwargs)
        update["update_id"] = self.push_update(update)
        return update

    def push_reaction(self, message_id: int, old=(), new=(), **kwargs) -> dict:
        """Queues a message_reaction update (see make_reaction_update) and returns it."""
        update = make_reaction_update(message_id, old, new, **kwargs)
        update["update_id"] = self.push_update(update)
        return update

    def pending_updates(self) -> list[int]:
        """update_ids not yet confirmed by an offset."""
        return self._loop.call(lambda: [u.update_id for u in self._updates])

    def cap_poll_timeout(self, seconds: Optional[float]) -> None:
        """Answers long polls after at most `seconds`, whatever timeout they ask for."""
        self._loop.call(setattr, self, "_poll_cap", seconds)

    def add_file(
        self,
        file_id: str,
        path: Optional[str],
        data: bytes = b"",
        content_type: Optional[str] = None,
        stall_after: Optional[int] = None,
        chunk_delay: Optional[float] = None,
        chunk_size: int = 1024,
        download_status: Optional[int] = None,
        gzip: bool = False,
        chunked: bool = False,
    ) -> Optional[str]:
        """Registers a file for getFile and download; returns its download URL.

        `path` None makes getFile answer without file_path; any other text is answered as
        given, hostile ones included.  `content_type` None serves "application/octet-stream"
        (what the file server usually sends); "" sends no Content-Type at all.  stall_after
        sends the headers and that many bytes of the download, then hangs; chunk_delay pauses
        between chunks of chunk_size bytes.  download_status answers the download with that
        error instead (getFile still works, as when a file expired in between).  gzip
        compresses the download when the request accepts it; chunked leaves out
        Content-Length.
        """
        entry = _File(file_id, path, data, content_type, stall_after, chunk_delay, chunk_size,
                      download_status, gzip, chunked)
        self._loop.call(self._files.__setitem__, file_id, entry)
        return None if path is None else self.file_url(path)

    def expire_file_links(self) -> None:
        """The links getFile gave so far expire, as Telegram's do after about an hour: their
        downloads answer 404 Not Found until getFile is asked again for that file."""
        self._loop.call(setattr, self, "_link_generation", self._link_generation + 1)

    def file_url(self, path: str) -> str:
        return f"{self.url}/file/bot{self.token}/{path}"

    def fail_next(
        self,
        method: str,
        status: int,
        body: Any = None,
        count: int = 1,
        content_type: Optional[str] = None,
        headers: Optional[dict] = None,
    ) -> None:
        """The next `count` calls of `method` get this answer instead of the normal one.

        `body` may be a dict (sent as JSON) or text/bytes sent as they are (malformed
        JSON, an HTML error page).  status 0 closes the connection without an answer.
        """
        fault = (status, body, content_type, headers)
        self._loop.call(lambda: self._faults.setdefault(method.lower(), []).extend([fault] * count))

    def answer_slowly_next(
        self, method: str, body: Union[str, bytes], chunk_size: int, chunk_delay: float, endless: bool = False
    ) -> None:
        """The next call of `method` is answered 200 with `body` sent chunk_size bytes every
        chunk_delay seconds (no Content-Length); endless repeats its last chunk forever."""
        data = body.encode() if isinstance(body, str) else body
        answer = (data, chunk_size, chunk_delay, endless)
        self._loop.call(lambda: self._slow.setdefault(method.lower(), []).append(answer))

    def rate_limit_next(self, method: str, retry_after: int = 1, count: int = 1) -> None:
        """The next calls of `method` are refused with 429 Too Many Requests."""
        body = {
            "ok": False,
            "error_code": 429,
            "description": f"Too Many Requests: retry after {retry_after}",
            "parameters": {"retry_after": retry_after},
        }
        self.fail_next(method, 429, body, count)

    def set_rate_limit(self, chat_id: Union[int, str], limit: int = 20, window: float = 60.0) -> None:
        """At most `limit` messages to the chat per `window` seconds (a group's 20 a minute);
        beyond it, 429 with parameters.retry_after until the window ends."""
        self._loop.call(self._chat_limits.__setitem__, str(chat_id), _ChatLimit(limit, window))

    def reject_chat(
        self, chat_id: Union[int, str], code: int = 400, description: str = "Bad Request: chat not found"
    ) -> None:
        """Sending to `chat_id` fails, e.g. 403 "Forbidden: bot was kicked from the group chat"."""
        self._loop.call(self._rejected_chats.__setitem__, str(chat_id), (code, description))

    # ---- waiting and inspection ------------------------------------------------------------

    def refuse_deletes(self, refuse: bool = True) -> None:
        """deleteMessage answers "message can't be deleted", as without the admin right."""
        self._loop.call(setattr, self, "_undeletable", refuse)

    def limit_reactions(self, chat_id: int, emoji) -> None:
        """The chat allows only these reactions: setMessageReaction refuses others."""
        self._loop.call(self._chat_reactions.__setitem__, int(chat_id), frozenset(emoji))

    def bot_reactions(self, chat_id: int, message_id: int) -> list:
        """The bot's reactions on a message now (empty when it set none or took them away)."""
        return list(self.reactions.get((int(chat_id), int(message_id)), []))

    def sent_text(self, chat_id: int, message_id: int) -> Optional[str]:
        """The text (or caption) a sent message shows now; None once deleted."""
        message = self.sent.get((int(chat_id), int(message_id)))
        return None if message is None else message.get("text", message.get("caption"))

    def calls(self, method: Optional[str] = None) -> list[RecordedRequest]:
        return self.requests.items(None if method is None else _is_method(method))

    def wait_for_request(
        self, method: str, timeout: float = DEFAULT_TIMEOUT, where=None, index: int = 0
    ) -> RecordedRequest:
        """The index-th call of `method` (matching `where`), waiting for it."""
        return self.requests.wait_one(_is_method(method, where), timeout, index)

    def wait_for_requests(
        self, method: str, count: int, timeout: float = DEFAULT_TIMEOUT, where=None
    ) -> list[RecordedRequest]:
        return self.requests.wait(_is_method(method, where), count, timeout)

    def wait_for_answered(self, method: str, timeout: float = DEFAULT_TIMEOUT, where=None, index=0):
        """Like wait_for_request, but only calls the fake has already answered."""
        pred = _is_method(method, lambda r: r.status is not None and (where is None or where(r)))
        return self.requests.wait_one(pred, timeout, index)

    def received(self, include_credentials: bool = True):
        """(place, value) pairs of everything received, for secret checks."""
        for req in self.requests.items() + self.file_requests.items():
            if not include_credentials:
                req = _without_token(req, self.token)
            yield from request_parts("Telegram", req)

    def leaks(self, secret: str, include_credentials: bool = True) -> list[str]:
        return find_secret(self.received(include_credentials), secret)

    # ---- server ------------------------------------------------------------------------------

    def _setup(self, app: web.Application) -> None:
        app.router.add_route("*", "/{tail:.*}", self._handle)

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        path = request.path
        if path.startswith("/file/bot"):
            return await self._download(request, path[len("/file/bot") :])
        recorded = await record_request(request)
        token, method = path[4:].split("/", 1) if path.startswith("/bot") and "/" in path[4:] else ("", "")
        # The Bot API takes parameters from the query string and from JSON bodies too.
        for name, value in recorded.query.items():
            recorded.fields.setdefault(name, value)
        if isinstance(recorded.json, dict):
            for name, value in recorded.json.items():
                recorded.fields.setdefault(name, value if isinstance(value, str) else json.dumps(value))
        recorded.extra.update(api_method=method, token=token)
        self.requests.append(recorded)
        slow = self._slow.get(method.lower())
        if slow and token == self.token:
            recorded.status = 200
            self.requests.changed()
            return await self._answer_slowly(request, *slow.pop(0))
        response = await self._answer(recorded, token, method)
        recorded.status = response.status if response is not None else 0
        recorded.extra["answered_at"] = time.monotonic()  # handed to aiohttp to be written
        self.requests.changed()
        if response is None:
            # A transport failure for the client: the connection dies without an answer.
            request.transport.abort()
            return web.Response()
        return response

    async def _answer(self, recorded, token, method) -> Optional[web.Response]:
        if not method:
            return _error(404, "Not Found")
        if token != self.token:
            return _error(401, "Unauthorized")
        key = method.lower()  # Bot API method names are case-insensitive
        outage = self._outages.get(key)
        if outage is not None and time.monotonic() < outage[0]:
            status, body = outage[1], outage[2]
            if body is None:
                body = "<html><body><h1>502 Bad Gateway</h1></body></html>" if status == 502 else {
                    "ok": False, "error_code": status, "description": web.Response(status=status).reason}
            return raw_response(status, body, "text/html" if isinstance(body, str) else None, None)
        faults = self._faults.get(key)
        if faults:
            status, body, content_type, headers = faults.pop(0)
            if status == 0:
                return None
            return raw_response(status, body, content_type, headers)
        if recorded.parse_error:
            return _error(400, "Bad Request: can't parse request body")
        limit = self._chat_limits.get(recorded.fields.get("chat_id", ""))
        if limit is not None and key in _SENDING_METHODS:
            retry_after = limit.take(time.monotonic())
            if retry_after is not None:
                return _error(429, f"Too Many Requests: retry after {retry_after}", retry_after=retry_after)
        handler = {
            "getme": self._get_me,
            "getupdates": self._get_updates,
            "sendmessage": self._send_message,
            "sendphoto": self._send_upload,
            "sendvideo": self._send_upload,
            "senddocument": self._send_upload,
            "getfile": self._get_file,
            "editmessagetext": self._edit_message,
            "editmessagecaption": self._edit_message,
            "deletemessage": self._delete_message,
            "setmessagereaction": self._set_message_reaction,
            "getchat": self.check.get_chat,
            "getchatmember": self.check.get_chat_member,
        }.get(key)
        if handler is None:
            return _error(404, "Not Found")
        return await handler(recorded, key)

    async def _get_me(self, recorded, key):
        return _ok(self.bot_user)

    async def _get_updates(self, recorded: RecordedRequest, key):
        params = recorded.fields
        try:
            offset = int(params.get("offset") or 0)
            timeout = float(params.get("timeout") or 0)
            limit = min(max(int(params.get("limit") or 100), 1), 100)
            if "allowed_updates" in params:
                # Telegram remembers the last list it was given.
                self._allowed = set(json.loads(params["allowed_updates"]) or []) or None
        except ValueError as exc:
            return _error(400, f"Bad Request: {exc}")
        if offset > 0:
            self._updates = [u for u in self._updates if u.update_id >= offset or u.sticky > 0]
        if self._poll_cap is not None:
            timeout = min(timeout, self._poll_cap)
        if self._poll_waiter is not None and not self._poll_waiter.done():
            self._poll_waiter.set_result("conflict")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            batch = self._deliverable(offset)[:limit]
            left = deadline - loop.time()
            if batch or left <= 0:
                break
            self._poll_waiter = waiter = loop.create_future()
            try:
                outcome = await asyncio.wait_for(asyncio.shield(waiter), left)
            except asyncio.TimeoutError:
                continue
            finally:
                if self._poll_waiter is waiter:
                    self._poll_waiter = None
            if outcome == "conflict":
                return _error(
                    409,
                    "Conflict: terminated by other getUpdates request; "
                    "make sure that only one bot instance is running",
                )
        recorded.extra["update_ids"] = [u.update_id for u in batch]
        for update in batch:
            if update.sticky > 0:
                update.sticky -= 1
        text = '{"ok":true,"result":[' + ",".join(u.raw for u in batch) + "]}"
        return web.Response(text=text, content_type="application/json")

    async def _answer_slowly(self, request, data: bytes, chunk_size: int, chunk_delay: float, endless: bool):
        response = web.StreamResponse()
        response.content_type = "application/json"
        response.enable_chunked_encoding()
        await response.prepare(request)
        chunks = [data[i : i + chunk_size] for i in range(0, len(data), chunk_size)] or [b" "]
        try:
            for chunk in chunks:
                await response.write(chunk)
                await asyncio.sleep(chunk_delay)
            while endless:
                await response.write(chunks[-1])
                await asyncio.sleep(chunk_delay)
            await response.write_eof()
        except (ConnectionError, RuntimeError):
            pass  # the client gave up
        return response

    def _deliverable(self, offset: int) -> list[_Update]:
        allowed = self._allowed
        kept = []
        for update in self._updates:
            if update.kinds is not None and update.kinds:
                wanted = update.kinds & allowed if allowed else update.kinds - _NOT_DELIVERED_BY_DEFAULT
                if not wanted:
                    continue  # Telegram never produces updates of kinds it was not asked for
            kept.append(update)
        self._updates = kept
        # Without an offset, every update not yet confirmed (whatever its id).
        return [u for u in kept if offset == 0 or u.update_id >= offset or u.sticky > 0]

    def _push(self, update, update_id):
        if isinstance(update, dict):
            update = dict(update)
            update.setdefault("update_id", update_id if update_id is not None else self._next_update_id)
            uid = update["update_id"]
            raw = json.dumps(update, ensure_ascii=False, separators=(",", ":"))
            kinds = set(update) - {"update_id"}
            message = update.get("message")
            if isinstance(message, dict) and isinstance(message.get("chat"), dict):
                self._received[(message["chat"].get("id"), message.get("message_id"))] = message
        else:
            raw = update
            kinds = None
            uid = update_id
            try:
                decoded = json.loads(raw)
                if isinstance(decoded, dict):
                    kinds = set(decoded) - {"update_id"}
                    if uid is None and isinstance(decoded.get("update_id"), int):
                        uid = decoded["update_id"]
            except (ValueError, RecursionError):  # nesting too deep for Python's decoder
                pass
            if uid is None:
                uid = self._next_update_id
        self._next_update_id = max(self._next_update_id, uid + 1)
        self._updates.append(_Update(uid, raw, kinds))
        if self._poll_waiter is not None and not self._poll_waiter.done():
            self._poll_waiter.set_result("update")
        return uid

    def _chat_problem(self, params) -> Optional[web.Response]:
        chat_id = params.get("chat_id", "")
        if chat_id == "":
            return _error(400, "Bad Request: chat_id is empty")
        if chat_id in self._rejected_chats:
            return _error(*self._rejected_chats[chat_id])
        try:
            int(chat_id)
        except ValueError:
            return _error(400, "Bad Request: chat not found")
        return None

    @staticmethod
    def _entities(params, field: str):
        """The `entities` (or `caption_entities`) parameter as Telegram reads it: None when
        absent, a 400 response when it is not a JSON list of entities, else the list."""
        raw = params.get(field)
        if raw is None:
            return None
        try:
            entities = json.loads(raw)
        except ValueError:
            return _error(400, "Bad Request: can't parse entities JSON object")
        ok = isinstance(entities, list) and all(
            isinstance(e, dict)
            and isinstance(e.get("type"), str)
            and isinstance(e.get("offset"), int)
            and isinstance(e.get("length"), int)
            for e in entities
        )
        if not ok:
            return _error(400, "Bad Request: can't parse entities JSON object")
        return entities

    def _sent_message(self, chat_id: str, **content) -> dict:
        chat = int(chat_id)
        message = {
            "message_id": next(self._message_ids),
            "from": self.bot_user,
            "chat": {"id": chat, "type": "supergroup" if chat < 0 else "private"},
            "date": int(time.time()),
            **content,
        }
        self.sent[(chat, message["message_id"])] = message
        return message

    def _reply_problem(self, params) -> tuple[Optional[web.Response], dict]:
        """reply_parameters as the Bot API reads them: the message answered in this chat, or
        (allow_sending_without_reply) a plain message when it is gone."""
        raw = params.get("reply_parameters")
        if raw is None:
            return None, {}
        try:
            reply = json.loads(raw)
            message_id = int(reply["message_id"])
        except (ValueError, KeyError, TypeError):
            return _error(400, "Bad Request: can't parse reply parameters JSON object"), {}
        original = self.sent.get((int(params["chat_id"]), message_id)) or self._received.get(
            (int(params["chat_id"]), message_id))
        if original is None:
            if reply.get("allow_sending_without_reply") is True:
                return None, {}
            return _error(400, "Bad Request: message to be replied not found"), {}
        return None, {"reply_to_message": original}

    def _target_message(self, params):
        """The message_id an edit or deletion names, or the answer refusing the request."""
        problem = self._chat_problem(params)
        if problem is not None:
            return problem
        try:
            return int(params.get("message_id", ""))
        except ValueError:
            return _error(400, "Bad Request: message identifier is not specified")

    async def _edit_message(self, recorded: RecordedRequest, key):
        params = recorded.fields
        message_id = self._target_message(params)
        if isinstance(message_id, web.Response):
            return message_id
        message = self.sent.get((int(params["chat_id"]), message_id))
        if message is None:
            return _error(400, "Bad Request: message to edit not found")
        field = "text" if key == "editmessagetext" else "caption"
        if field == "text" and "text" not in message:
            return _error(400, "Bad Request: there is no text in the message to edit")
        if field == "caption" and "text" in message:
            return _error(400, "Bad Request: there is no caption in the message to edit")
        new = params.get(field, "")
        if field == "text" and new == "":
            return _error(400, "Bad Request: message text is empty")
        if len(new) > (4096 if field == "text" else 1024):
            return _error(400, "Bad Request: MESSAGE_TOO_LONG")
        entity_field = "entities" if field == "text" else "caption_entities"
        entities = self._entities(params, entity_field)
        if isinstance(entities, web.Response):
            return entities
        if message.get(field, "") == new and message.get(entity_field) == (entities or None):
            return _error(400, "Bad Request: message is not modified: specified new message content "
                               "and reply markup are exactly the same as a current content and reply "
                               "markup of the message")
        message[field] = new
        if entities:
            message[entity_field] = entities
        else:
            message.pop(entity_field, None)
        message["edit_date"] = int(time.time())
        return _ok(message)

    async def _delete_message(self, recorded: RecordedRequest, key):
        params = recorded.fields
        message_id = self._target_message(params)
        if isinstance(message_id, web.Response):
            return message_id
        if (int(params["chat_id"]), message_id) not in self.sent:
            return _error(400, "Bad Request: message to delete not found")
        if self._undeletable:
            return _error(400, "Bad Request: message can't be deleted")
        del self.sent[(int(params["chat_id"]), message_id)]
        return _ok(True)

    async def _set_message_reaction(self, recorded: RecordedRequest, key):
        """As the Bot API answers it: a bot sets at most one reaction, an emoji of the list
        the chat allows; the message must be one the chat holds."""
        params = recorded.fields
        message_id = self._target_message(params)
        if isinstance(message_id, web.Response):
            return message_id
        chat_id = int(params["chat_id"])
        if (chat_id, message_id) not in self._received and (chat_id, message_id) not in self.sent:
            return _error(400, "Bad Request: message to react not found")
        try:
            reaction = json.loads(params.get("reaction") or "[]")
        except ValueError:
            return _error(400, "Bad Request: can't parse reaction types JSON object")
        if not isinstance(reaction, list) or not all(isinstance(r, dict) for r in reaction):
            return _error(400, "Bad Request: can't parse reaction types JSON object")
        if len(reaction) > 1:
            return _error(400, "Bad Request: REACTIONS_TOO_MANY")
        allowed = self._chat_reactions.get(chat_id, REACTION_EMOJI)
        for r in reaction:
            if r.get("type") != "emoji" or r.get("emoji") not in allowed:
                return _error(400, "Bad Request: REACTION_INVALID")
        self.reactions[(chat_id, message_id)] = reaction
        return _ok(True)

    async def _send_message(self, recorded: RecordedRequest, key):
        params = recorded.fields
        problem = self._chat_problem(params)
        if problem is not None:
            return problem
        text = params.get("text", "")
        if text == "":
            return _error(400, "Bad Request: message text is empty")
        if len(text) > 4096:
            return _error(400, "Bad Request: message is too long")
        entities = self._entities(params, "entities")
        if isinstance(entities, web.Response):
            return entities
        content = {"text": text}
        if entities:
            content["entities"] = entities
        problem, reply = self._reply_problem(params)
        if problem is not None:
            return problem
        return _ok(self._sent_message(params["chat_id"], **content, **reply))

    async def _send_upload(self, recorded: RecordedRequest, key):
        params = recorded.fields
        problem = self._chat_problem(params)
        if problem is not None:
            return problem
        field = _UPLOAD_FIELDS[key]
        upload = next((f for f in recorded.files if f.field == field), None)
        if upload is None:
            # A text field may name a file_id or URL; the bridge never does that.
            return _error(400, f"Bad Request: there is no {field} in the request")
        if len(params.get("caption", "")) > 1024:
            return _error(400, "Bad Request: message caption is too long")
        caption_entities = self._entities(params, "caption_entities")
        if isinstance(caption_entities, web.Response):
            return caption_entities
        if field == "photo" and not upload.data.startswith(_IMAGE_MAGIC) and upload.data[8:12] != b"WEBP":
            return _error(400, "Bad Request: IMAGE_PROCESS_FAILED")
        file_id = "sent_" + hashlib.sha1(upload.data).hexdigest()[:16]
        item = {"file_id": file_id, "file_unique_id": file_id[-8:], "file_size": len(upload.data)}
        if field == "photo":
            item = [dict(item, width=90, height=90)]
        else:
            item["file_name"] = upload.filename
        content = {field: item}
        if "caption" in params:
            content["caption"] = params["caption"]
        if caption_entities:
            content["caption_entities"] = caption_entities
        problem, reply = self._reply_problem(params)
        if problem is not None:
            return problem
        return _ok(self._sent_message(params["chat_id"], **content, **reply))

    async def _get_file(self, recorded: RecordedRequest, key):
        file_id = recorded.fields.get("file_id", "")
        if file_id == "":
            return _error(400, "Bad Request: file_id is empty")
        entry = self._files.get(file_id)
        if entry is None:
            return _error(400, "Bad Request: invalid file_id")
        result = {
            "file_id": file_id,
            "file_unique_id": hashlib.sha1(file_id.encode()).hexdigest()[:12],
            "file_size": len(entry.data),
        }
        if entry.path is not None:
            result["file_path"] = entry.path
        entry.linked = self._link_generation
        return _ok(result)

    async def _download(self, request: web.Request, rest: str) -> web.StreamResponse:
        recorded = await record_request(request)
        self.file_requests.append(recorded)
        token, _, path = rest.partition("/")
        entry = next((f for f in self._files.values() if f.path == path), None)
        if token != self.token:
            response = _error(401, "Unauthorized")
        elif entry is None or not path or entry.linked < self._link_generation:
            response = _error(404, "Not Found")
        elif entry.download_status is not None:
            response = _error(entry.download_status, "Not Found" if entry.download_status == 404 else "Error")
        elif entry.stall_after is not None or entry.chunk_delay or entry.gzip or entry.chunked:
            recorded.status = 200
            self.file_requests.changed()
            return await self._stream_download(request, entry)
        else:
            response = web.Response(body=entry.data)
            if entry.content_type == "":
                response["omit_content_type"] = True
            else:
                response.content_type = entry.content_type or "application/octet-stream"
        recorded.status = response.status
        self.file_requests.changed()
        return response

    async def _stream_download(self, request: web.Request, entry: _File) -> web.StreamResponse:
        response = web.StreamResponse()
        if entry.content_type == "":
            response["omit_content_type"] = True
        else:
            response.content_type = entry.content_type or "application/octet-stream"
        data = entry.data
        if entry.gzip and "gzip" in request.headers.get("Accept-Encoding", "").lower():
            data = gzip_module.compress(data)
            response.headers["Content-Encoding"] = "gzip"
        if entry.chunked:
            response.enable_chunked_encoding()
        else:
            response.content_length = len(data)
        await response.prepare(request)
        if entry.stall_after is not None:
            await response.write(data[: entry.stall_after])
            await self._stall_until_stopped()
        for start in range(0, len(data), entry.chunk_size):
            await response.write(data[start : start + entry.chunk_size])
            if entry.chunk_delay:
                await asyncio.sleep(entry.chunk_delay)
        await response.write_eof()
        return response


def _is_method(method: str, where=None):
    lowered = method.lower()
    return lambda r: r.extra.get("api_method", "").lower() == lowered and (where is None or where(r))


def _without_token(req: RecordedRequest, token: str) -> RecordedRequest:
    return dataclasses.replace(req, path=req.path.replace(token, "<token>"))


# ---- update builders ---------------------------------------------------------------------------

_ids = itertools.count(1)


def emoji(value: str) -> dict:
    return {"type": "emoji", "emoji": value}


def custom_emoji(custom_emoji_id: str) -> dict:
    return {"type": "custom_emoji", "custom_emoji_id": custom_emoji_id}


def _reaction(value: Union[str, dict]) -> dict:
    return emoji(value) if isinstance(value, str) else value


def make_message(
    text: Optional[str] = None,
    *,
    chat_id: int = TELEGRAM_CHAT_ID,
    message_id: Optional[int] = None,
    first_name: Optional[str] = "Alice",
    username: Optional[str] = "alice",
    last_name: Optional[str] = None,
    photo: Optional[list] = None,
    document: Optional[str] = None,
    video: Optional[str] = None,
    audio: Optional[str] = None,
    voice: Optional[str] = None,
    animation: Optional[str] = None,
    caption: Optional[str] = None,
    file_names: Optional[dict] = None,
    file_sizes: Optional[dict] = None,
    **extra,
) -> dict:
    """A Bot API Message object.

    `photo` is a list of file_ids from smallest to largest size; the media arguments are
    file_ids.  file_names and file_sizes give a medium ("document", ...) the file_name and
    file_size Telegram reports (file_size 1000 by default).  first_name None leaves out "from"
    entirely.  `extra` keys are added as given (e.g. sticker=..., chat=None).
    """
    message: dict = {
        "message_id": message_id if message_id is not None else next(_ids),
        "date": int(time.time()),
        "chat": {"id": chat_id, "type": "supergroup" if chat_id < 0 else "private", "title": "Velmora"},
    }
    if first_name is not None:
        sender = {"id": 5550001, "is_bot": False, "first_name": first_name}
        if last_name:
            sender["last_name"] = last_name
        if username:
            sender["username"] = username
        message["from"] = sender
    if text is not None:
        message["text"] = text
    if caption is not None:
        message["caption"] = caption
    if photo:
        message["photo"] = [
            {
                "file_id": fid,
                "file_unique_id": f"u{fid}",
                "width": 90 * (i + 1),
                "height": 60 * (i + 1),
                "file_size": 1000 * (i + 1),
            }
            for i, fid in enumerate(photo)
        ]
    for name, fid in (
        ("document", document),
        ("video", video),
        ("audio", audio),
        ("voice", voice),
        ("animation", animation),
    ):
        if fid is not None:
            message[name] = {"file_id": fid, "file_unique_id": f"u{fid}",
                             "file_size": (file_sizes or {}).get(name, 1000)}
            if (file_names or {}).get(name):
                message[name]["file_name"] = file_names[name]
    message.update(extra)
    return message


def make_message_update(text: Optional[str] = None, **kwargs) -> dict:
    """{"message": make_message(...)}, without update_id (push_update assigns one)."""
    return {"message": make_message(text, **kwargs)}


def make_reaction_update(
    message_id: int,
    old=(),
    new=(),
    *,
    chat_id: int = TELEGRAM_CHAT_ID,
    user_id: int = 5550002,
    first_name: str = "Bob",
) -> dict:
    """A message_reaction update; reactions are emoji strings or reaction-type dicts."""
    return {
        "message_reaction": {
            "chat": {"id": chat_id, "type": "supergroup" if chat_id < 0 else "private"},
            "message_id": message_id,
            "user": {"id": user_id, "is_bot": False, "first_name": first_name},
            "date": int(time.time()),
            "old_reaction": [_reaction(r) for r in old],
            "new_reaction": [_reaction(r) for r in new],
        }
    }
