"""Fake Telegram, Discord and media servers for the black-box tests.

All fakes run on one background thread with its own asyncio loop.  Their state
is touched only on that thread; the public methods are plain synchronous calls
that marshal onto the loop, so tests never deal with asyncio themselves.
Everything a fake receives is recorded in an EventLog that tests can wait on
with a timeout.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import json
import re
import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, Optional

from aiohttp import hdrs, web
from aiohttp.base_protocol import BaseProtocol
from aiohttp.multipart import MultipartReader
from aiohttp.streams import StreamReader

DEFAULT_TIMEOUT = 10.0

# Credentials and identifiers shared by the fakes and the bridge's default environment.
TELEGRAM_TOKEN = "123456:TEST-telegram-token"
DISCORD_TOKEN = "TEST.discord.token"
TELEGRAM_CHAT_ID = -1001234567890
DISCORD_GUILD_ID = "1100000000000000000"
DISCORD_CHANNEL_ID = "1100000000000000001"
DISCORD_REACTION_CHANNEL_ID = "1100000000000000002"

# Uploads of a few megabytes must not be refused by aiohttp's 1 MiB default.
MAX_BODY = 64 * 1024 * 1024


class BackgroundLoop:
    """An asyncio loop running on a daemon thread."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name="fakes-loop", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def run(self, coro, timeout: float = DEFAULT_TIMEOUT):
        """Runs a coroutine on the loop and returns its result."""
        if threading.current_thread() is self._thread:
            raise RuntimeError("BackgroundLoop.run called from the loop thread")
        future = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return future.result(timeout)
        except concurrent.futures.TimeoutError:
            future.cancel()
            raise AssertionError(f"fake server operation did not finish within {timeout}s")

    def call(self, fn: Callable, *args, **kwargs):
        """Runs a plain function on the loop thread and returns its result."""

        async def wrapper():
            return fn(*args, **kwargs)

        return self.run(wrapper())

    def close(self) -> None:
        async def cancel_all():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        if self._thread.is_alive():
            self.run(cancel_all())
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(DEFAULT_TIMEOUT)
        if not self._thread.is_alive():
            self.loop.close()


class EventLog:
    """A thread-safe list of recorded items that tests can wait on."""

    def __init__(self, name: str) -> None:
        self._name = name
        self._cond = threading.Condition()
        self._items: list = []

    def append(self, item) -> None:
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()

    def changed(self) -> None:
        """Wakes waiters after an item was updated in place (for example its status)."""
        with self._cond:
            self._cond.notify_all()

    def items(self, where: Optional[Callable[[Any], bool]] = None) -> list:
        with self._cond:
            return [i for i in self._items if where is None or where(i)]

    def __len__(self) -> int:
        with self._cond:
            return len(self._items)

    def wait(self, where=None, count: int = 1, timeout: float = DEFAULT_TIMEOUT) -> list:
        """Returns the first `count` matching items, waiting for them up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [i for i in self._items if where is None or where(i)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    recent = "\n  ".join(repr(i) for i in self._items[-20:]) or "(nothing)"
                    raise AssertionError(
                        f"timed out after {timeout}s waiting for {count} matching {self._name}, "
                        f"found {len(found)}; last recorded:\n  {recent}"
                    )
                self._cond.wait(left)

    def wait_one(self, where=None, timeout: float = DEFAULT_TIMEOUT, index: int = 0):
        """Returns the index-th matching item (0 = first), waiting for it."""
        return self.wait(where, index + 1, timeout)[index]


@dataclass
class RecordedFile:
    """One file part of a multipart request."""

    field: Optional[str]
    filename: Optional[str]  # unescaped from the quoted-string (or filename*) as sent
    raw_disposition: str  # the Content-Disposition header exactly as received
    content_type: Optional[str]  # the part's declared Content-Type, None when absent
    data: bytes

    def __repr__(self) -> str:
        return f"<file {self.field}={self.filename!r} {self.content_type} {len(self.data)}B>"


@dataclass
class RecordedRequest:
    """One HTTP request as a fake received it."""

    method: str
    path: str
    query: dict
    headers: dict  # case-preserving copy; use header() for lookups
    body: bytes
    time: float  # time.monotonic() at arrival
    completed: float = 0.0  # time.monotonic() once the whole body was read
    content_type: str = ""
    fields: dict = field(default_factory=dict)  # text fields (form or multipart), first wins
    field_list: list = field(default_factory=list)  # (name, value) in order of arrival
    files: list = field(default_factory=list)  # RecordedFile, in order of arrival
    part_order: list = field(default_factory=list)  # names of all multipart parts in order
    json: Any = None  # decoded JSON body or payload_json part
    parse_error: Optional[str] = None
    status: Optional[int] = None  # the status the fake answered with, once answered
    extra: dict = field(default_factory=dict)  # fake-specific details

    def header(self, name: str, default=None):
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return default

    def __repr__(self) -> str:
        shown = self.fields or self.json
        return f"<{self.method} {self.path} status={self.status} {shown!r} files={self.files}>"


async def record_request(request: web.Request) -> RecordedRequest:
    """Reads the whole request and parses its form, multipart or JSON body."""
    arrival = time.monotonic()
    body = await request.read()
    recorded = RecordedRequest(
        method=request.method,
        path=request.path,
        query=dict(request.query),
        headers={k: v for k, v in request.headers.items()},
        body=body,
        time=arrival,
        completed=time.monotonic(),
        content_type=request.content_type if body or hdrs.CONTENT_TYPE in request.headers else "",
    )
    try:
        if recorded.content_type == "multipart/form-data":
            await _parse_multipart(request, body, recorded)
        elif recorded.content_type == "application/x-www-form-urlencoded":
            pairs = urllib.parse.parse_qsl(
                body.decode("utf-8", "replace"), keep_blank_values=True, strict_parsing=bool(body)
            )
            for name, value in pairs:
                _add_field(recorded, name, value)
        elif recorded.content_type == "application/json" and body:
            recorded.json = json.loads(body)
    except Exception as exc:  # the fakes answer malformed bodies the way the services do
        recorded.parse_error = f"{type(exc).__name__}: {exc}"
    return recorded


def _add_field(recorded: RecordedRequest, name: str, value: str) -> None:
    recorded.field_list.append((name, value))
    recorded.fields.setdefault(name, value)


async def _parse_multipart(request: web.Request, body: bytes, recorded: RecordedRequest) -> None:
    # The body was read already (it is recorded whole), so feed it to a fresh stream.
    stream = StreamReader(BaseProtocol(asyncio.get_running_loop()), 2**16)
    stream.feed_data(body, len(body))
    stream.feed_eof()
    reader = MultipartReader(request.headers, stream)
    while True:
        part = await reader.next()
        if part is None:
            break
        raw = part.headers.get(hdrs.CONTENT_DISPOSITION, "")
        _, params = parse_disposition(raw)
        name = params.get("name")
        data = bytes(await part.read(decode=False))
        recorded.part_order.append(name)
        if "filename" in params or "filename*" in params:
            recorded.files.append(
                RecordedFile(
                    field=name,
                    filename=params.get("filename*", params.get("filename")),
                    raw_disposition=raw,
                    content_type=part.headers.get(hdrs.CONTENT_TYPE),
                    data=data,
                )
            )
        else:
            _add_field(recorded, name, data.decode("utf-8", "replace"))


_PARAM_NAME = re.compile(r"\s*([^=;\s]+)\s*=\s*")
_TOKEN_VALUE = re.compile(r"[^;]*")
_SEPARATOR = re.compile(r"\s*;?")


def parse_disposition(header: str) -> tuple[str, dict]:
    """Parses a Content-Disposition value.

    Quoted-string values are unescaped (a backslash quotes the next character), and
    `name*` values are decoded as RFC 5987 extended values.
    """
    disposition, _, rest = header.partition(";")
    params: dict = {}
    i = 0
    while i < len(rest):
        match = _PARAM_NAME.match(rest, i)
        if not match:
            break
        key = match.group(1).lower()
        i = match.end()
        if rest.startswith('"', i):
            i += 1
            chars = []
            while i < len(rest) and rest[i] != '"':
                if rest[i] == "\\" and i + 1 < len(rest):
                    i += 1
                chars.append(rest[i])
                i += 1
            i += 1
            value = "".join(chars)
        else:
            token = _TOKEN_VALUE.match(rest, i)
            value = token.group(0).strip()
            i = token.end()
        if key.endswith("*") and value.count("'") >= 2:
            charset, _, encoded = value.split("'", 2)
            value = urllib.parse.unquote(encoded, encoding=charset or "utf-8", errors="replace")
        params.setdefault(key, value)
        i = _SEPARATOR.match(rest, i).end()
    return disposition.strip().lower(), params


def closed_port_url(path: str = "/", scheme: str = "http") -> str:
    """A URL on 127.0.0.1 whose port refuses connections."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"{scheme}://127.0.0.1:{port}{path}"


def secret_forms(secret: str) -> list[bytes]:
    """The secret as it could appear on the wire: raw or percent-encoded."""
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret)}
    return [f.encode() for f in forms]


def find_secret(received: Iterable[tuple[str, Any]], secret: str) -> list[str]:
    """Descriptions of the recorded places in which `secret` appears."""
    forms = secret_forms(secret)
    places = []
    for where, value in received:
        data = value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")
        if any(f in data for f in forms):
            places.append(where)
    return places


def request_parts(prefix: str, req: RecordedRequest, skip_headers=()) -> Iterator[tuple[str, Any]]:
    """The places of one request in which a secret could leak."""
    target = req.path + ("?" + urllib.parse.urlencode(req.query) if req.query else "")
    yield f"{prefix} {req.method} URL", target
    for name, value in req.headers.items():
        if name.lower() not in skip_headers:
            yield f"{prefix} {req.method} {req.path} header {name}", value
    yield f"{prefix} {req.method} {req.path} body", req.body


async def _omit_content_type(request: web.Request, response: web.StreamResponse) -> None:
    # aiohttp always adds a Content-Type; some tests need an answer without one.
    if response.get("omit_content_type"):
        response.headers.popall(hdrs.CONTENT_TYPE, None)


class FakeServer:
    """An aiohttp server on 127.0.0.1 (port chosen by the system), optionally over TLS."""

    def __init__(self, loop: BackgroundLoop, ssl_context: Optional[ssl.SSLContext] = None):
        self._loop = loop
        self._ssl = ssl_context
        self._runner: Optional[web.AppRunner] = None
        self._site: Optional[web.TCPSite] = None
        self._stalls: set[asyncio.Future] = set()
        self.port = 0

    # Subclasses add their routes here.
    def _setup(self, app: web.Application) -> None:
        raise NotImplementedError

    @property
    def url(self) -> str:
        """Base URL, e.g. http://127.0.0.1:40123 (https when serving TLS)."""
        return f"{'https' if self._ssl else 'http'}://127.0.0.1:{self.port}"

    @property
    def tls(self) -> bool:
        return self._ssl is not None

    def start(self) -> None:
        self._loop.run(self._start())

    def stop(self) -> None:
        self._loop.run(self._stop(), timeout=DEFAULT_TIMEOUT * 2)

    def set_down(self, down: bool) -> None:
        """Down: stop listening and close every open connection; up: listen again on the same port."""
        self._loop.run(self._set_down(down))

    async def _start(self) -> None:
        app = web.Application(client_max_size=MAX_BODY)
        app.on_response_prepare.append(_omit_content_type)
        self._setup(app)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        await self._listen()
        self.port = self._runner.addresses[0][1]

    async def _listen(self) -> None:
        # A short shutdown timeout: held long polls and stalled bodies are simply cut off.
        self._site = web.TCPSite(
            self._runner, "127.0.0.1", self.port, ssl_context=self._ssl, shutdown_timeout=0.5
        )
        await self._site.start()

    async def _before_stop(self) -> None:
        """Hook for closing long-lived connections before the site stops; ends the stalls."""
        for stall in list(self._stalls):
            stall.cancel()

    async def _stall_until_stopped(self) -> None:
        """Hangs a response until the server stops; the set keeps the waiting task referenced."""
        stall = asyncio.get_running_loop().create_future()
        self._stalls.add(stall)
        try:
            await stall
        finally:
            self._stalls.discard(stall)

    async def _set_down(self, down: bool) -> None:
        if down and self._site is not None:
            await self._before_stop()
            await self._site.stop()
            self._site = None
            self._hold_port()
        elif not down and self._site is None:
            self._release_port()
            await self._listen()

    def _hold_port(self) -> None:
        """While down, the port stays bound but not listening: connections are refused as by a
        stopped server, and no other socket (a parallel test's outgoing connection, whose local
        port comes from the same range) can take the port before it listens again."""
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", self.port))
        except OSError:
            holder.close()
            return
        self._port_holder = holder

    def _release_port(self) -> None:
        holder = getattr(self, "_port_holder", None)
        if holder is not None:
            holder.close()
            self._port_holder = None

    async def _stop(self) -> None:
        self._release_port()
        if self._runner is not None:
            await self._before_stop()
            await self._runner.cleanup()
            self._runner = None
            self._site = None


def json_response(status: int, payload: Any, headers: Optional[dict] = None) -> web.Response:
    return web.Response(
        status=status,
        text=json.dumps(payload, ensure_ascii=False, separators=(",", ":")),
        content_type="application/json",
        headers=headers,
    )


def raw_response(
    status: int, body: Any, content_type: Optional[str] = None, headers: Optional[dict] = None
) -> web.Response:
    """A scripted answer: a dict/list goes as JSON, text and bytes exactly as given."""
    if isinstance(body, (dict, list)):
        return json_response(status, body, headers)
    if body is None:
        body = b""
    data = body.encode() if isinstance(body, str) else body
    if content_type is None:
        content_type = "text/html" if data.lstrip().startswith(b"<") else "application/json"
    response = web.Response(status=status, body=data, headers=headers)
    response.content_type = content_type
    return response


from .discord import FakeDiscord, FakeGateway, make_message_create, make_user_mention  # noqa: E402
from .media import FakeMedia  # noqa: E402
from .telegram import (  # noqa: E402
    FakeTelegram,
    custom_emoji,
    emoji,
    make_message,
    make_message_update,
    make_reaction_update,
)



def start_services(loop: "BackgroundLoop", servers: list, ssl_context=None):
    """Starts the fake Telegram, Discord and media servers, each appended to `servers` once it
    runs (so that the caller stops those that started, whatever failed), with the main and the
    reaction channel; returns the three."""
    for cls in (FakeTelegram, FakeDiscord, FakeMedia):
        server = cls(loop, ssl_context=ssl_context)
        server.start()
        servers.append(server)
    telegram, discord, media = servers
    discord.add_channel(DISCORD_CHANNEL_ID)
    discord.add_channel(DISCORD_REACTION_CHANNEL_ID)
    return telegram, discord, media


__all__ = [
    "BackgroundLoop",
    "DEFAULT_TIMEOUT",
    "DISCORD_CHANNEL_ID",
    "DISCORD_GUILD_ID",
    "DISCORD_REACTION_CHANNEL_ID",
    "DISCORD_TOKEN",
    "EventLog",
    "FakeDiscord",
    "FakeGateway",
    "FakeMedia",
    "FakeTelegram",
    "RecordedFile",
    "RecordedRequest",
    "TELEGRAM_CHAT_ID",
    "TELEGRAM_TOKEN",
    "closed_port_url",
    "custom_emoji",
    "emoji",
    "find_secret",
    "make_message",
    "make_message_create",
    "make_user_mention",
    "make_message_update",
    "make_reaction_update",
    "parse_disposition",
    "start_services",
]
