"""Minimal relays that stand in for the bridge, to show what the fakes cost on their own.

Run as a child process of run_bench.py (its own interpreter, so it never competes with the
fakes for the GIL):

    relay_clients.py floor|ceiling TELEGRAM_URL DISCORD_URL CHANNEL_ID CHAT_ID WORKERS

Both relay Telegram updates to Discord posts and gateway MESSAGE_CREATE events to Telegram
sendMessage calls, with the texts the bridge would send, until they are terminated.

- floor: blocking raw sockets with hand-built requests, one relay at a time. It reports on
  standard error how long its own work took for each message; what remains of its latency
  is what the fakes and the loopback take.
- ceiling: aiohttp, sequential towards Discord (as the bridge's poller) and WORKERS concurrent
  requests towards Telegram (as the bridge's gateway workers), for the throughput ceiling.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "blackbox"))

from fakes import DISCORD_TOKEN, TELEGRAM_TOKEN  # noqa: E402

ALLOWED_UPDATES = '["message","message_reaction"]'
INTENTS = 3243773
IDENTIFY = {
    "op": 2,
    "d": {
        "token": "Bot " + DISCORD_TOKEN,
        "intents": INTENTS,
        "compress": True,
        "large_threshold": 250,
        "properties": {"os": "linux", "browser": "velmora-bench", "device": "velmora-bench"},
    },
}


def sender_label(message: dict) -> str:
    sender = message.get("from") or {}
    return " ".join(p for p in (sender.get("first_name"), sender.get("username")) if p)


def discord_post(message: dict) -> dict:
    return {"content": f"[TG] {sender_label(message)}: {message.get('text', '')}",
            "allowed_mentions": {"parse": []}}


def telegram_form(chat_id: str, event: dict) -> dict:
    author = event.get("author") or {}
    text = f"[DS] {author.get('username', '')}: {event.get('content', '')}"
    return {"chat_id": chat_id, "text": text}


# ---- floor: raw sockets ----------------------------------------------------------------------


def report_work(text: str, received: float) -> None:
    """Tells the driver how long this relay's own work took (clock shared by all processes).

    One line per message: the message's first word, when its update or frame had been read
    in full, and when its relayed request had been written.
    """
    word = text.split(maxsplit=1)[0] if text.strip() else "-"
    sys.stderr.write(f"work {word} {received:.9f} {time.monotonic():.9f}\n")
    sys.stderr.flush()


class RawHttp:
    """One keep-alive HTTP/1.1 connection; requests are written as prepared bytes."""

    def __init__(self, base_url: str) -> None:
        parts = urllib.parse.urlsplit(base_url)
        self.host = f"{parts.hostname}:{parts.port}"
        self.sock = socket.create_connection((parts.hostname, parts.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def post(self, path: str, body: bytes, content_type: str, extra: str = "") -> bytes:
        self.send(path, body, content_type, extra)
        return self.response()

    def send(self, path: str, body: bytes, content_type: str, extra: str = "") -> None:
        head = (f"POST {path} HTTP/1.1\r\nHost: {self.host}\r\nContent-Type: {content_type}\r\n"
                f"{extra}Content-Length: {len(body)}\r\n\r\n")
        self.sock.sendall(head.encode() + body)

    def response(self) -> bytes:
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return body

    def _fill(self) -> None:
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buf += chunk


class RawWebSocket:
    """A client WebSocket: masked text frames out, unmasked frames in."""

    def __init__(self, url: str) -> None:
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {parts.path}?v=9&encoding=json HTTP/1.1\r\n"
                           f"Host: {parts.hostname}:{parts.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"upgrade refused: {head[:80]!r}")

    def send_text(self, text: str) -> None:
        self._send(0x1, text.encode())

    def _send(self, opcode: int, data: bytes) -> None:
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + masked)

    def receive(self) -> tuple[int, bytes]:
        while True:
            opcode, data = self._frame()
            if opcode == 0x9:
                self._send(0xA, data)
            elif opcode == 0x8:
                raise ConnectionError("closed by the server")
            elif opcode in (0x1, 0x2):
                return opcode, data

    def _frame(self) -> tuple[int, bytes]:
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        data, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return b0 & 0x0F, data

    def _need(self, count: int) -> None:
        while len(self.buf) < count:
            self._fill()

    def _fill(self) -> None:
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buf += chunk


def floor_telegram_to_discord(telegram_url: str, discord_url: str, channel_id: str) -> None:
    telegram, discord = RawHttp(telegram_url), RawHttp(discord_url)
    updates_path = f"/bot{TELEGRAM_TOKEN}/getUpdates"
    post_path = f"/api/v9/channels/{channel_id}/messages"
    auth = f"Authorization: Bot {DISCORD_TOKEN}\r\n"
    offset = 0
    while True:
        form = {"timeout": "60", "allowed_updates": ALLOWED_UPDATES}
        if offset:
            form["offset"] = str(offset)
        raw = telegram.post(updates_path, urllib.parse.urlencode(form).encode(),
                            "application/x-www-form-urlencoded")
        received = time.monotonic()
        for update in json.loads(raw).get("result", []):
            offset = update["update_id"] + 1
            if "message" in update:
                body = json.dumps(discord_post(update["message"]), ensure_ascii=False).encode()
                discord.send(post_path, body, "application/json", auth)
                report_work(update["message"].get("text", ""), received)
                discord.response()


def floor_discord_to_telegram(telegram_url: str, gateway_url: str, chat_id: str) -> None:
    telegram = RawHttp(telegram_url)
    send_path = f"/bot{TELEGRAM_TOKEN}/sendMessage"
    ws = RawWebSocket(gateway_url)
    ws.receive()  # Hello
    ws.send_text(json.dumps(IDENTIFY))
    while True:
        _, data = ws.receive()
        received = time.monotonic()
        payload = json.loads(data)
        if payload.get("t") == "MESSAGE_CREATE":
            form = urllib.parse.urlencode(telegram_form(chat_id, payload["d"])).encode()
            telegram.send(send_path, form, "application/x-www-form-urlencoded")
            report_work(payload["d"].get("content", ""), received)
            telegram.response()


def run_floor(telegram_url: str, discord_url: str, channel_id: str, chat_id: str) -> None:
    gateway_url = discord_url.replace("http://", "ws://", 1) + "/gateway"
    threads = [
        threading.Thread(target=floor_telegram_to_discord,
                         args=(telegram_url, discord_url, channel_id), daemon=True),
        threading.Thread(target=floor_discord_to_telegram,
                         args=(telegram_url, gateway_url, chat_id), daemon=True),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


# ---- ceiling: aiohttp ------------------------------------------------------------------------


async def ceiling_telegram_to_discord(http, telegram_url: str, discord_url: str, channel_id: str):
    updates_url = f"{telegram_url}/bot{TELEGRAM_TOKEN}/getUpdates"
    post_url = f"{discord_url}/api/v9/channels/{channel_id}/messages"
    headers = {"Authorization": "Bot " + DISCORD_TOKEN}
    offset = 0
    while True:
        form = {"timeout": "60", "allowed_updates": ALLOWED_UPDATES}
        if offset:
            form["offset"] = str(offset)
        async with http.post(updates_url, data=form) as response:
            answer = await response.json()
        for update in answer.get("result", []):
            offset = update["update_id"] + 1
            if "message" in update:
                async with http.post(post_url, json=discord_post(update["message"]),
                                     headers=headers) as response:
                    await response.read()


async def ceiling_discord_to_telegram(http, telegram_url: str, gateway_url: str, chat_id: str,
                                      workers: int):
    send_url = f"{telegram_url}/bot{TELEGRAM_TOKEN}/sendMessage"
    queue: asyncio.Queue = asyncio.Queue()

    async def worker():
        while True:
            event = await queue.get()
            async with http.post(send_url, data=telegram_form(chat_id, event)) as response:
                await response.read()

    tasks = [asyncio.create_task(worker()) for _ in range(workers)]
    async with http.ws_connect(gateway_url + "?v=9&encoding=json", max_msg_size=0) as ws:
        await ws.receive()  # Hello
        await ws.send_str(json.dumps(IDENTIFY))
        async for msg in ws:
            payload = json.loads(msg.data)
            if payload.get("t") == "MESSAGE_CREATE":
                queue.put_nowait(payload["d"])
    for task in tasks:
        task.cancel()


async def run_ceiling(telegram_url: str, discord_url: str, channel_id: str, chat_id: str,
                      workers: int) -> None:
    import aiohttp

    gateway_url = discord_url.replace("http://", "ws://", 1) + "/gateway"
    timeout = aiohttp.ClientTimeout(total=None, sock_read=120)
    # Separate pools: the sequential Discord side, and as many Telegram connections as workers.
    async with aiohttp.ClientSession(timeout=timeout) as to_discord, \
            aiohttp.ClientSession(timeout=timeout,
                                  connector=aiohttp.TCPConnector(limit=workers + 1)) as to_telegram:
        await asyncio.gather(
            ceiling_telegram_to_discord(to_discord, telegram_url, discord_url, channel_id),
            ceiling_discord_to_telegram(to_telegram, telegram_url, gateway_url, chat_id, workers),
        )


def main(argv: list[str]) -> int:
    if len(argv) != 6 or argv[0] not in ("floor", "ceiling"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, telegram_url, discord_url, channel_id, chat_id, workers = argv
    if mode == "floor":
        run_floor(telegram_url, discord_url, channel_id, chat_id)
    else:
        asyncio.run(run_ceiling(telegram_url, discord_url, channel_id, chat_id, int(workers)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
