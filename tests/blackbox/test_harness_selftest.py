"""Tests of the fakes and the harness themselves; none needs the velmora binary."""

from __future__ import annotations

import asyncio
import gzip
import json
import os
import zlib

import aiohttp
import pytest

from fakes import (
    DISCORD_CHANNEL_ID,
    DISCORD_TOKEN,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
    make_message_update,
)

TIMEOUT = aiohttp.ClientTimeout(total=10)


def run(coro):
    """Drives an aiohttp client on the test thread, bounded in time."""
    return asyncio.run(asyncio.wait_for(coro, 30))


def bot_url(fakes, method, token=TELEGRAM_TOKEN):
    return f"{fakes.telegram.url}/bot{token}/{method}"


def messages_url(fakes, channel_id=DISCORD_CHANNEL_ID):
    return f"{fakes.discord.api_url}/v9/channels/{channel_id}/messages"


AUTH = {"Authorization": "Bot " + DISCORD_TOKEN, "User-Agent": "DiscordBot (https://example.invalid, 0.1)"}


def multipart(parts, boundary="velmora-boundary"):
    """A multipart/form-data body built by hand, so names are sent exactly as given."""
    chunks = []
    for disposition, content_type, data in parts:
        head = f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
        if content_type:
            head += f"Content-Type: {content_type}\r\n"
        chunks += [head.encode() + b"\r\n", data, b"\r\n"]
    chunks.append(f"--{boundary}--\r\n".encode())
    return b"".join(chunks), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def test_long_poll_waits_for_push_and_honours_offset(fakes):
    telegram = fakes.telegram

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            params = {"timeout": "5", "allowed_updates": '["message","message_reaction"]'}
            poll = asyncio.create_task(http.post(bot_url(fakes, "getUpdates"), data=params))
            await asyncio.to_thread(telegram.wait_for_request, "getUpdates")
            first = await asyncio.to_thread(telegram.push_update, make_message_update("hello"))
            body = await (await poll).json()
            assert [u["update_id"] for u in body["result"]] == [first]
            assert body["result"][0]["message"]["text"] == "hello"

            # Not confirmed yet: returned again at once.
            again = await (await http.post(bot_url(fakes, "getUpdates"), data={"timeout": "5"})).json()
            assert [u["update_id"] for u in again["result"]] == [first]

            # offset confirms it; a raw element that no decoder accepts still counts for the offset.
            raw_id = await asyncio.to_thread(telegram.push_update, '{"update_id":"x","message":7}', first + 1)
            data = {"offset": str(first + 1), "timeout": "0"}
            resp = await http.post(bot_url(fakes, "getUpdates"), data=data)
            assert await resp.text() == '{"ok":true,"result":[{"update_id":"x","message":7}]}'
            data["offset"] = str(raw_id + 1)
            empty = await (await http.post(bot_url(fakes, "getUpdates"), data=data)).json()
            assert empty == {"ok": True, "result": []}

    run(scenario())
    calls = telegram.calls("getUpdates")
    assert calls[0].fields == {"timeout": "5", "allowed_updates": '["message","message_reaction"]'}
    assert telegram.pending_updates() == []


def test_long_poll_gives_reactions_only_when_asked_and_a_second_poll_conflicts(fakes):
    telegram = fakes.telegram
    telegram.push_reaction(42, old=[], new=["👍"])

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            default = await (await http.post(bot_url(fakes, "getUpdates"), data={"timeout": "0"})).json()
            assert default["result"] == []  # message_reaction is not delivered by default
            telegram.push_reaction(42, old=[], new=["🔥"])
            asked = {"timeout": "0", "allowed_updates": '["message_reaction"]'}
            body = await (await http.post(bot_url(fakes, "getUpdates"), data=asked)).json()
            assert [u["message_reaction"]["new_reaction"] for u in body["result"]] == [
                [{"type": "emoji", "emoji": "🔥"}]
            ]
            confirm = {"timeout": "5", "offset": str(body["result"][0]["update_id"] + 1)}
            held = asyncio.create_task(http.post(bot_url(fakes, "getUpdates"), data=confirm))
            await asyncio.to_thread(telegram.wait_for_request, "getUpdates", index=2)
            await http.post(bot_url(fakes, "getUpdates"), data={"timeout": "0"})
            first = await held
            assert first.status == 409
            assert (await first.json())["description"].startswith("Conflict: terminated by other getUpdates")

    run(scenario())


@pytest.mark.parametrize(
    "method, token, data, status, description",
    [
        ("getMe", "999:wrong", {}, 401, "Unauthorized"),
        ("noSuchMethod", TELEGRAM_TOKEN, {}, 404, "Not Found"),
        ("sendMessage", TELEGRAM_TOKEN, {"text": "hi"}, 400, "Bad Request: chat_id is empty"),
        ("sendMessage", TELEGRAM_TOKEN, {"chat_id": "5"}, 400, "Bad Request: message text is empty"),
        ("sendMessage", TELEGRAM_TOKEN, {"chat_id": "5", "text": "x" * 4097}, 400,
         "Bad Request: message is too long"),
        ("getFile", TELEGRAM_TOKEN, {"file_id": "nope"}, 400, "Bad Request: invalid file_id"),
    ],
)
def test_telegram_refusals(fakes, method, token, data, status, description):
    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            resp = await http.post(bot_url(fakes, method, token), data=data)
            return resp.status, await resp.json()

    assert run(scenario()) == (status, {"ok": False, "error_code": status, "description": description})


def test_telegram_fault_injection(fakes):
    telegram = fakes.telegram
    telegram.rate_limit_next("sendMessage", retry_after=1)
    telegram.fail_next("sendMessage", 500, "<html><body>Internal Server Error</body></html>")
    telegram.fail_next("sendMessage", 200, '{"ok": tru')
    telegram.fail_next("sendMessage", 0)
    data = {"chat_id": str(TELEGRAM_CHAT_ID), "text": "hi"}

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            answers = []
            for _ in range(3):
                resp = await http.post(bot_url(fakes, "SENDMESSAGE"), data=data)
                answers.append((resp.status, resp.content_type, await resp.text()))
            with pytest.raises(aiohttp.ClientError):
                await http.post(bot_url(fakes, "sendMessage"), data=data)
            ok = await (await http.post(bot_url(fakes, "sendMessage"), data=data)).json()
            return answers, ok

    answers, ok = run(scenario())
    assert json.loads(answers[0][2])["parameters"] == {"retry_after": 1}
    assert answers[0][:2] == (429, "application/json")
    assert json.loads(answers[0][2])["description"] == "Too Many Requests: retry after 1"
    assert answers[1][:2] == (500, "text/html")
    assert answers[2] == (200, "application/json", '{"ok": tru')
    assert ok["ok"] and ok["result"]["text"] == "hi" and ok["result"]["chat"]["id"] == TELEGRAM_CHAT_ID
    assert [r.status for r in telegram.calls("sendMessage")] == [429, 500, 200, 0, 200]


def test_telegram_multipart_upload_is_recorded_as_sent(fakes):
    png = b"\x89PNG\r\n\x1a\n" + b"\0" * 32
    body, headers = multipart([
        ('form-data; name="chat_id"', None, b"-100"),
        ('form-data; name="caption"', None, "[DS] carol: привет".encode()),
        ('form-data; name="photo"; filename="a\\"b\\\\c.png"', "application/octet-stream", png),
    ])
    svg, svg_headers = multipart([
        ('form-data; name="chat_id"', None, b"-100"),
        ('form-data; name="photo"; filename="logo.svg"', "application/octet-stream", b"<svg/>"),
    ])

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            ok = await (await http.post(bot_url(fakes, "sendPhoto"), data=body, headers=headers)).json()
            refused = await http.post(bot_url(fakes, "sendPhoto"), data=svg, headers=svg_headers)
            return ok, refused.status, await refused.json()

    ok, status, refused = run(scenario())
    assert ok["ok"] and "photo" in ok["result"]
    assert (status, refused["description"]) == (400, "Bad Request: IMAGE_PROCESS_FAILED")
    call = fakes.telegram.wait_for_request("sendPhoto")
    assert call.fields == {"chat_id": "-100", "caption": "[DS] carol: привет"}
    assert call.part_order == ["chat_id", "caption", "photo"]
    [upload] = call.files
    assert (upload.field, upload.filename, upload.content_type, upload.data) == (
        "photo", 'a"b\\c.png', "application/octet-stream", png,
    )
    assert upload.raw_disposition == 'form-data; name="photo"; filename="a\\"b\\\\c.png"'


def test_telegram_files_resolve_and_download(fakes):
    telegram = fakes.telegram
    url = telegram.add_file("f1", "photos/file_1.jpg", b"\xff\xd8\xffJPEG")
    telegram.add_file("f2", "documents/raw.bin", b"raw", content_type="")

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            info = await (await http.post(bot_url(fakes, "getFile"), data={"file_id": "f1"})).json()
            photo = await http.get(url)
            raw = await http.get(telegram.file_url("documents/raw.bin"))
            missing = await http.get(telegram.file_url("photos/none.jpg"))
            return info, (photo.headers.get("Content-Type"), await photo.read()), raw.headers, missing.status

    info, photo, raw_headers, missing = run(scenario())
    assert info["result"]["file_path"] == "photos/file_1.jpg" and info["result"]["file_size"] == 7
    assert photo == ("application/octet-stream", b"\xff\xd8\xffJPEG")
    assert "Content-Type" not in raw_headers
    assert missing == 404
    assert len(telegram.file_requests) == 3


@pytest.mark.parametrize(
    "channel, headers, payload, status, body",
    [
        (DISCORD_CHANNEL_ID, {"Authorization": "Bot wrong"}, {"content": "x"}, 401,
         {"message": "401: Unauthorized", "code": 0}),
        ("999", AUTH, {"content": "x"}, 404, {"message": "Unknown Channel", "code": 10003}),
        ("403", AUTH, {"content": "x"}, 403, {"message": "Missing Access", "code": 50001}),
        (DISCORD_CHANNEL_ID, AUTH, {"tts": False}, 400,
         {"message": "Cannot send an empty message", "code": 50006}),
    ],
)
def test_discord_refusals(fakes, channel, headers, payload, status, body):
    fakes.discord.forbid("403")

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            resp = await http.post(messages_url(fakes, channel), json=payload, headers=headers)
            return resp.status, await resp.json()

    assert run(scenario()) == (status, body)


def test_discord_rate_limit_headers_and_429(fakes):
    discord = fakes.discord
    discord.set_rate_limit(DISCORD_CHANNEL_ID, limit=2, window=30)

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            answers = []
            for i in range(3):
                resp = await http.post(messages_url(fakes), json={"content": f"m{i}"}, headers=AUTH)
                answers.append((resp.status, resp.headers, await resp.json()))
            return answers

    (s1, h1, m1), (s2, h2, _), (s3, h3, b3) = run(scenario())
    assert (s1, s2, s3) == (200, 200, 429)
    remaining = (h1["X-RateLimit-Remaining"], h2["X-RateLimit-Remaining"])
    assert (h1["X-RateLimit-Limit"], *remaining) == ("2", "1", "0")
    assert h1["X-RateLimit-Bucket"] == h3["X-RateLimit-Bucket"]
    assert 0 < float(h3["X-RateLimit-Reset-After"]) <= 30
    assert h3["X-RateLimit-Scope"] == "user" and int(h3["Retry-After"]) >= 1
    assert b3["message"] == "You are being rate limited." and b3["global"] is False and b3["retry_after"] > 0
    assert m1["content"] == "m0" and m1["author"]["bot"] is True
    assert [m.content for m in discord.created(DISCORD_CHANNEL_ID)] == ["m0", "m1"]
    assert discord.requests.items()[0].header("User-Agent").startswith("DiscordBot (")


def test_discord_injected_faults(fakes):
    discord = fakes.discord
    discord.fail_next(502)
    discord.rate_limit_next(retry_after=0.2, is_global=True)

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            bad = await http.post(messages_url(fakes), json={"content": "x"}, headers=AUTH)
            limited = await http.post(messages_url(fakes), json={"content": "x"}, headers=AUTH)
            return (bad.status, bad.content_type, await bad.text()), (limited.headers, await limited.json())

    bad, (headers, body) = run(scenario())
    assert bad[:2] == (502, "text/html") and "502 Bad Gateway" in bad[2]
    assert headers["X-RateLimit-Global"] == "true" and headers["X-RateLimit-Scope"] == "global"
    assert body == {"message": "You are being rate limited.", "retry_after": 0.2, "global": True}
    assert discord.created() == []


def test_discord_multipart_upload_and_secret_search(fakes):
    body, headers = multipart([
        ('form-data; name="payload_json"', "application/json", b'{"content":"[TG] Alice alice: "}'),
        ('form-data; name="files[0]"; filename="photo.jpg"', "application/octet-stream", b"\xff\xd8\xff"),
        ('form-data; name="files[1]"; filename="say \\"hi\\".txt"', None, b"hi " + TELEGRAM_TOKEN.encode()),
    ])

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            resp = await http.post(messages_url(fakes), data=body, headers=dict(AUTH, **headers))
            return resp.status, await resp.json()

    status, created = run(scenario())
    assert status == 200
    assert [a["filename"] for a in created["attachments"]] == ["photo.jpg", 'say "hi".txt']
    message = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert message.content == "[TG] Alice alice: "
    assert [(f.field, f.filename, f.content_type, f.data[:3]) for f in message.files] == [
        ("files[0]", "photo.jpg", "application/octet-stream", b"\xff\xd8\xff"),
        ("files[1]", 'say "hi".txt', None, b"hi "),
    ]
    assert message.request.json == {"content": "[TG] Alice alice: "}
    # The leak search finds the token in the body; the Discord token only in its own header.
    assert fakes.discord.leaks(TELEGRAM_TOKEN) == [
        f"Discord POST /api/v9/channels/{DISCORD_CHANNEL_ID}/messages body"
    ]
    assert fakes.discord.leaks(DISCORD_TOKEN, include_credentials=False) == []
    assert fakes.discord.leaks(DISCORD_TOKEN) != []


async def _receive(ws):
    msg = await ws.receive(timeout=5)
    if msg.type == aiohttp.WSMsgType.BINARY:
        return json.loads(zlib.decompress(msg.data))
    assert msg.type == aiohttp.WSMsgType.TEXT, msg
    return json.loads(msg.data)


def _identify(token=DISCORD_TOKEN):
    properties = {"os": "linux", "browser": "velmora", "device": "velmora"}
    d = {"token": "Bot " + token, "compress": True, "large_threshold": 250, "intents": 3243773,
         "properties": properties}
    return {"op": 2, "d": d}


def _resume(ready, seq):
    d = {"token": "Bot " + DISCORD_TOKEN, "session_id": ready["d"]["session_id"], "seq": seq}
    return {"op": 6, "d": d}


def test_gateway_session_heartbeat_and_resume(fakes):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(500)

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            info = await (await http.get(fakes.discord.api_url + "/v9/gateway")).json()
            async with http.ws_connect(info["url"] + "?v=9&encoding=json") as ws:
                hello = await _receive(ws)
                assert (hello["op"], hello["d"]["heartbeat_interval"], hello["s"]) == (10, 500, None)
                await ws.send_json(_identify())
                ready = await _receive(ws)
                assert (ready["op"], ready["t"], ready["s"]) == (0, "READY", 1)
                assert ready["d"]["resume_gateway_url"] == info["url"]
                guild = await _receive(ws)
                assert guild["t"] == "GUILD_CREATE"
                await ws.send_json({"op": 1, "d": guild["s"]})
                assert (await _receive(ws))["op"] == 11
                sent = await asyncio.to_thread(gateway.dispatch_message, DISCORD_CHANNEL_ID, "hi", "carol")
                event = await _receive(ws)
                assert (event["t"], event["d"], event["s"]) == ("MESSAGE_CREATE", sent, 3)
                assert event["d"]["author"]["username"] == "carol" and "bot" not in event["d"]["author"]
                seq = event["s"]
                await asyncio.to_thread(gateway.drop)
                while not ws.closed:
                    await ws.receive(timeout=5)
            # Missed while disconnected; replayed, compressed, on resume.
            await asyncio.to_thread(gateway.dispatch_message, DISCORD_CHANNEL_ID, "missed", "carol", False,
                                    [fakes.media.url + "/a/b.png"])
            gateway.set_compress(True)
            async with http.ws_connect(ready["d"]["resume_gateway_url"] + "?v=9&encoding=json") as ws:
                assert (await _receive(ws))["op"] == 10
                await ws.send_json(_resume(ready, seq))
                replay = await _receive(ws)
                assert (replay["t"], replay["d"]["content"], replay["s"]) == ("MESSAGE_CREATE", "missed", 4)
                assert replay["d"]["attachments"][0]["filename"] == "b.png"
                assert (await _receive(ws))["t"] == "RESUMED"
                gateway.withhold_acks(True)
                await ws.send_json({"op": 1, "d": 5})
                await asyncio.to_thread(gateway.send_reconnect)
                assert (await _receive(ws))["op"] == 7  # no ack came before the reconnect request
                await ws.send_json(_resume({"d": {"session_id": "other"}}, 1))
                assert await _receive(ws) == {"op": 9, "d": False, "s": None, "t": None}

    run(scenario())
    identify = gateway.wait_for_identify()
    assert identify.problems == [] and identify.d["intents"] == 3243773
    assert [h.d for h in gateway.wait_for_heartbeats(2)] == [2, 5]
    assert [c.query for c in gateway.wait_for_connections(2)] == [{"v": "9", "encoding": "json"}] * 2
    assert gateway.wait_for_disconnects(1)[0].server_close_code == 1006
    assert fakes.discord.leaks(DISCORD_TOKEN, include_credentials=False) == []


async def _start_session(http, url):
    ws = await http.ws_connect(url)
    assert (await _receive(ws))["op"] == 10
    await ws.send_json(_identify())
    ready = await _receive(ws)
    await _receive(ws)  # GUILD_CREATE
    return ws, ready




def test_gateway_closes_and_ends_sessions(fakes):
    gateway = fakes.discord.gateway
    url = fakes.discord.gateway_url

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            async with http.ws_connect(url) as ws:
                await _receive(ws)
                await ws.send_json(_identify("wrong"))
                closing = await ws.receive(timeout=5)
                assert (closing.type, closing.data, closing.extra) == (
                    aiohttp.WSMsgType.CLOSE, 4004, "Authentication failed.")
            ws, ready = await _start_session(http, url)
            await asyncio.to_thread(gateway.close, 4000, "Unknown error.")
            closing = await ws.receive(timeout=5)
            assert (closing.data, closing.extra) == (4000, "Unknown error.")
            await ws.close()
            # 4000 keeps the session: it resumes.  A non-resumable op 9 ends it.
            ws = await http.ws_connect(url)
            await _receive(ws)
            await ws.send_json(_resume(ready, 2))
            assert (await _receive(ws))["t"] == "RESUMED"
            await asyncio.to_thread(gateway.send_invalid_session, False)
            assert await _receive(ws) == {"op": 9, "d": False, "s": None, "t": None}
            await ws.send_json(_resume(ready, 3))
            assert (await _receive(ws))["d"] is False
            await ws.close()
            # A client closing with 1000 ends its session too.
            ws, ready = await _start_session(http, url)
            await ws.close(code=1000)
            ws = await http.ws_connect(url)
            await _receive(ws)
            await ws.send_json(_resume(ready, 2))
            assert (await _receive(ws))["op"] == 9
            await ws.close()

    run(scenario())
    assert [c.client_close_code for c in gateway.wait_for_disconnects(5)][3] == 1000


def test_gateway_refuses_upgrades_when_told(fakes):
    gateway = fakes.discord.gateway

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            gateway.set_refuse(True)
            with pytest.raises(aiohttp.WSServerHandshakeError):
                await http.ws_connect(fakes.discord.gateway_url)
            assert (await http.get(fakes.discord.api_url + "/v9/gateway")).status == 502

    run(scenario())
    assert len(gateway.connections) == 0


def test_media_routes(fakes):
    media = fakes.media
    plain = media.add("/files/clip.mp4?ex=1", b"\0\0\0\x18ftypmp42", content_type="application/octet-stream")
    packed = media.add("/packed.txt", b"hello " * 100, content_type="text/plain", gzip=True)
    moved = media.add("/old", redirect_to="/files/clip.mp4")
    stalled = media.add("/stall.bin", b"x" * 1000, stall_after=10)

    async def scenario():
        async with aiohttp.ClientSession(timeout=TIMEOUT) as http:
            first = await http.get(plain)
            assert (first.status, first.headers["Content-Type"], await first.read()) == (
                200, "application/octet-stream", b"\0\0\0\x18ftypmp42")
            async with aiohttp.ClientSession(timeout=TIMEOUT, auto_decompress=False) as raw:
                got = await raw.get(packed, headers={"Accept-Encoding": "gzip"})
                assert got.headers["Content-Encoding"] == "gzip"
                assert gzip.decompress(await got.read()) == b"hello " * 100
            redirected = await http.get(moved)
            assert redirected.url.path == "/files/clip.mp4" and redirected.history[0].status == 302
            missing = await http.get(media.url + "/nothing")
            assert (missing.status, "Content-Type" in missing.headers) == (404, True)
            resp = await http.get(stalled)
            assert resp.content_length == 1000
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(resp.read(), 0.5)

    run(scenario())
    assert media.wait_for_request("/files/clip.mp4").query == {"ex": "1"}
    assert media.wait_for_request("/packed.txt").header("Accept-Encoding") == "gzip"


@pytest.mark.tls
def test_tls_fakes_serve_https_and_wss(fakes):
    context = fakes.tls.client_context()
    assert fakes.telegram.url.startswith("https://") and fakes.discord.gateway_url.startswith("wss://")
    url = fakes.media.add("/x.png", b"\x89PNG")

    async def scenario():
        trusting = aiohttp.TCPConnector(ssl=context)
        async with aiohttp.ClientSession(timeout=TIMEOUT, connector=trusting) as http:
            me = await (await http.post(bot_url(fakes, "getMe"))).json()
            assert me["result"]["is_bot"] is True
            assert await (await http.get(url)).read() == b"\x89PNG"
            async with http.ws_connect(fakes.discord.gateway_url) as ws:
                assert (await _receive(ws))["op"] == 10
        async with aiohttp.ClientSession(timeout=TIMEOUT) as untrusting:
            with pytest.raises(aiohttp.ClientConnectorCertificateError):
                await untrusting.get(url)

    run(scenario())


def test_bridge_harness_with_a_stand_in_binary(start_bridge, tmp_path, monkeypatch):
    # The harness itself: a clean environment, the log reader and the exit status.
    monkeypatch.setenv("https_proxy", "http://127.0.0.1:9")
    script = tmp_path / "stand-in"
    script.write_text(
        "#!/bin/sh\n"
        'echo "2026/01/01 00:00:00 Velmora запущен." >&2\n'
        'echo "proxy=${https_proxy:-none} tmp=$TMPDIR chat=$TELEGRAM_CHAT_ID api=$TELEGRAM_API_URL" >&2\n'
        'echo "2026/01/01 00:00:01 Velmora запущен и работает" >&2\n'
        'read line\n'
        "exit 3\n"
    )
    script.chmod(0o755)
    bridge = start_bridge({"TELEGRAM_CHAT_ID": " 42 "}, {"DISCORD_CHANNEL_ID": None}, binary=str(script),
                          wait_running=True)
    line = bridge.wait_for_line(r"proxy=(\S+) tmp=(\S+) chat=(.*) api=(\S+)")
    assert line.group(1) == "none"
    assert os.path.isdir(line.group(2)) and os.listdir(line.group(2)) == []
    assert line.group(3) == " 42 " and line.group(4).startswith("http://127.0.0.1:")
    assert "DISCORD_CHANNEL_ID" not in bridge.env
    assert bridge.wait_exit(5) == 3  # stdin is /dev/null, so read fails at once
    with pytest.raises(AssertionError, match="closed its output"):
        bridge.wait_for_line("never printed", timeout=5)
