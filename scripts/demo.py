#!/usr/bin/python3
"""A short conversation through the real bridge, against the bundled fake services.

    demo.py --binary PATH

Fake Telegram, Discord and media servers run in this process on 127.0.0.1 with made-up
tokens; the bridge binary runs against them. Alice (Telegram) and carol (Discord) exchange a
text and a photo each way, then Bob adds the trigger reaction to Alice's message. Each step
says what the other side received. Exits 0 when everything arrived, 1 otherwise; the bridge,
the servers and the temporary directory are gone either way.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
sys.path.insert(0, str(ROOT / "bench"))

from bench_procs import BenchError, Process  # noqa: E402

from fakes import (  # noqa: E402
    BackgroundLoop,
    DISCORD_CHANNEL_ID,
    DISCORD_REACTION_CHANNEL_ID,
    DISCORD_TOKEN,
    FakeDiscord,
    FakeMedia,
    FakeTelegram,
    start_services,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
)

RUNNING_LINE = "Velmora запущен и работает"
TRIGGER = "\u270d\ufe0f"  # ✍️
# A 1x1 PNG is enough for both services' fakes: they store what they are sent.
PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00"
       b"\x00\x90wS\xde\x00\x00\x00\x0cIDATx\x9cc\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe"
       b"\x92\xef\x00\x00\x00\x00IEND\xaeB`\x82")
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + bytes(600) + b"\xff\xd9"
TIMEOUT = 15


def say(text: str = "") -> None:
    print(text, flush=True)


class DemoError(Exception):
    pass


def expect(what: str, wait):
    try:
        return wait()
    except AssertionError as exc:
        raise DemoError(f"{what}: {str(exc).splitlines()[0]}") from None


def converse(telegram: FakeTelegram, discord: FakeDiscord, media: FakeMedia) -> None:
    say("1. Alice writes in the Telegram group: \"Hello from Telegram!\"")
    first = telegram.push_message("Hello from Telegram!")
    message_id = first["message"]["message_id"]
    post = expect("text to Discord", lambda: discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=TIMEOUT))
    say(f"   Discord channel received: \"{post.content}\"")

    say("2. Alice sends a photo.")
    telegram.add_file("demo_small", "photos/file_0.jpg", JPEG[:64])
    telegram.add_file("demo_large", "photos/file_1.jpg", JPEG)
    telegram.push_message(photo=["demo_small", "demo_large"])
    post = expect("photo to Discord",
                  lambda: discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=TIMEOUT, index=1))
    files = ", ".join(f"{f.filename} ({len(f.data)} bytes)" for f in post.files) or "no file"
    say(f"   Discord channel received: \"{post.content}\" with {files}")
    if not post.files or post.files[0].data != JPEG:
        raise DemoError("the photo reached Discord without its bytes")

    say("3. carol writes in the Discord channel: \"Hi from Discord!\"")
    discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "Hi from Discord!")
    sent = expect("text to Telegram", lambda: telegram.wait_for_answered("sendMessage", TIMEOUT))
    say(f"   Telegram group received: \"{sent.fields.get('text')}\"")

    say("4. carol posts a picture.")
    url = media.add("/attachments/1/2/sunset.png", PNG, content_type="image/png")
    discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "sunset", attachments=[url])
    photo = expect("photo to Telegram", lambda: telegram.wait_for_answered("sendPhoto", TIMEOUT))
    names = ", ".join(f"{f.filename} ({len(f.data)} bytes)" for f in photo.files) or "no file"
    say(f"   Telegram group received a photo, {names}, captioned \"{photo.fields.get('caption')}\"")
    if not photo.files or photo.files[0].data != PNG:
        raise DemoError("the picture reached Telegram without its bytes")

    say(f"5. Bob reacts {TRIGGER} to Alice's first message.")
    telegram.push_reaction(message_id, old=[], new=[TRIGGER], user_id=5550002, first_name="Bob")
    notice = expect("reaction notice",
                    lambda: discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=TIMEOUT, index=2))
    say(f"   Discord channel received: \"{notice.content}\"")
    copy = expect("re-post to the reaction channel",
                  lambda: discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID, timeout=TIMEOUT))
    say(f"   Discord reaction channel received: \"{copy.content}\"")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, required=True)
    parser.add_argument("--log", action="store_true", help="print the bridge's log at the end")
    args = parser.parse_args()
    binary = args.binary.resolve()
    if not os.access(binary, os.X_OK):
        print(f"demo: {binary} is not an executable", file=sys.stderr)
        return 2

    say("Velmora demo: fake Telegram and Discord servers on 127.0.0.1, made-up tokens.")
    loop = BackgroundLoop()
    servers = []
    bridge = None
    status = 1
    with tempfile.TemporaryDirectory(prefix="velmora-demo-") as tmp:
        try:
            telegram, discord, media = start_services(loop, servers)
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "LANG": "C.UTF-8",
                "HOME": tmp,
                "TMPDIR": tmp,
                "TELEGRAM_TOKEN": TELEGRAM_TOKEN,
                "DISCORD_TOKEN": DISCORD_TOKEN,
                "TELEGRAM_CHAT_ID": str(TELEGRAM_CHAT_ID),
                "DISCORD_CHANNEL_ID": DISCORD_CHANNEL_ID,
                "DISCORD_REACTION_CHANNEL_ID": DISCORD_REACTION_CHANNEL_ID,
                "TELEGRAM_API_URL": telegram.url,
                "DISCORD_API_URL": discord.api_url,
            }
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            bridge = Process([str(binary)], env, Path(tmp))
            try:
                bridge.wait_for(RUNNING_LINE.encode(), TIMEOUT)
            except BenchError as exc:  # its log is shown below
                raise DemoError(f"the bridge did not start: {str(exc).splitlines()[0]}") from None
            expect("gateway session", lambda: discord.gateway.wait_for_connections(1, TIMEOUT))
            say(f"Bridge running (pid {bridge.proc.pid}), connected to both fakes.")
            say()
            converse(telegram, discord, media)
            say()
            say("Everything arrived.")
            status = 0
        except DemoError as exc:
            say(f"\nDemo failed: {exc}")
        finally:
            if bridge is not None:
                bridge.stop()
                if args.log or status != 0:
                    say("\n--- bridge log ---\n" + bridge.log)
                if bridge.proc.returncode not in (0, -signal.SIGTERM):
                    say(f"The bridge ended with status {bridge.proc.returncode}.")
                    status = 1
            for server in reversed(servers):
                server.stop()
            loop.close()
            # Files only: the bridge keeps its own folder there between runs.
            left = sorted(name for _, _, files in os.walk(tmp) for name in files)
            if left:
                say(f"The bridge left temporary files behind: {left}")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
