"""Telegram to Discord: the poller, the sender label, text and media posts, Discord's refusals
and rate limits, and the poller's recovery from bad answers."""

from __future__ import annotations

import re
import time
from datetime import datetime

import pytest

from blackbox_helpers import joins_to
from fakes import (
    DISCORD_CHANNEL_ID,
    DISCORD_REACTION_CHANNEL_ID,
    DISCORD_TOKEN,
    TELEGRAM_TOKEN,
    make_message_update,
)

LOG_PREFIX = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ")
MAIN_FAILURE = "[Bridge] failed to send telegram message to main Discord channel: "
QUIET_DEFAULTS = {"tts": False, "allowed_mentions": {"parse": []}}


def without_nonce(body: dict) -> dict:
    """The create-message body without its nonce, which must be there: a string of at most 25
    characters, enforced."""
    body = dict(body)
    nonce = body.pop("nonce", None)
    assert isinstance(nonce, str) and 0 < len(nonce) <= 25, nonce
    assert body.pop("enforce_nonce", None) is True
    return body


def messages(bridge) -> list[str]:
    """The log entries without their date and time (continuation lines dropped)."""
    return [LOG_PREFIX.sub("", line) for line in bridge.lines if LOG_PREFIX.match(line)]


def message_posts(fakes) -> list:
    """Create-message requests to Discord, answered or refused, in order of arrival."""
    return fakes.discord.requests.items(lambda r: r.path.endswith("/messages"))


def forwarding(text: str, label: str = "Alice alice") -> str:
    """A pattern for the router's forwarding entry of a Telegram message."""
    return re.escape(f"[Bridge] Пересылка сообщения от telegram ({label}): {text}")


def redacted_file_url(fakes, path: str) -> str:
    return fakes.telegram.file_url(path).replace(TELEGRAM_TOKEN, "[REDACTED]")


def part_headers(request) -> list[dict]:
    """The headers of each multipart part, lower-cased names, in order."""
    boundary = re.search(r'boundary="?([^";]+)"?', request.header("Content-Type")).group(1)
    parts = request.body.split(b"--" + boundary.encode())[1:-1]
    headers = []
    for part in parts:
        head = part.lstrip(b"\r\n").split(b"\r\n\r\n", 1)[0].decode()
        fields = (line.partition(":") for line in head.split("\r\n"))
        headers.append({name.strip().lower(): value.strip() for name, _, value in fields})
    return headers


def wait_poll_with_offset(fakes, offset: int):
    return fakes.telegram.wait_for_request(
        "getUpdates", where=lambda r: r.fields.get("offset") == str(offset)
    )


# ---- text ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "env, expected_body",
    [
        ({}, {"content": "[TG] Alice alice: hello", **QUIET_DEFAULTS}),
        ({"DISCORD_ALLOW_MENTIONS": "true"}, {"content": "[TG] Alice alice: hello", "tts": False}),
    ],
    ids=["mentions-suppressed", "mentions-allowed"],
)
def test_text_message_is_traced_relayed_and_confirmed(fakes, start_bridge, env, expected_body):
    bridge = start_bridge(env)
    update = fakes.telegram.push_message("hello")
    n = update["update_id"]

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    request = post.request
    assert post.content == "[TG] Alice alice: hello"
    assert request.method == "POST" and request.path == f"/api/v9/channels/{DISCORD_CHANNEL_ID}/messages"
    assert request.content_type == "application/json"
    assert without_nonce(request.json) == expected_body
    assert request.header("Authorization") == "Bot " + DISCORD_TOKEN
    assert request.header("User-Agent", "").startswith("DiscordBot (")

    wait_poll_with_offset(fakes, n + 1)
    bridge.wait_for_line(forwarding("hello"))
    lines = messages(bridge)
    trace = f"[Telegram][diag] update_id={n} kinds=message has_message=true has_message_reaction=false"
    expected = [
        trace,
        "[Telegram] Alice alice: hello",
        "[Bridge] Пересылка сообщения от telegram (Alice alice): hello",
    ]
    assert [line for line in lines if line in expected] == expected
    assert len(message_posts(fakes)) == 1


@pytest.mark.parametrize(
    "sender, label",
    [
        ({"first_name": "Bob", "username": None}, "Bob"),
        ({"first_name": None}, "unknown"),
        ({"first_name": "Алиса", "last_name": "Smith", "username": "alice_99"}, "Алиса alice_99"),
    ],
    ids=["first-name-only", "no-from", "username-no-last-name"],
)
def test_sender_label(fakes, start_bridge, sender, label):
    bridge = start_bridge()
    fakes.telegram.push_message("hi there", **sender)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == f"[TG] {label}: hi there"
    bridge.wait_for_line(forwarding("hi there", label))
    assert f"[Telegram] {label}: hi there" in messages(bridge)


# ---- media -----------------------------------------------------------------------------------


def test_photo_largest_size_uploaded_without_caption(fakes, start_bridge):
    bridge = start_bridge()
    large = bytes(range(256)) * 40
    fakes.telegram.add_file("p_small", "photos/file_0.jpg", b"\xff\xd8\xff small")
    fakes.telegram.add_file("p_mid", "photos/file_1.jpg", b"\xff\xd8\xff mid")
    fakes.telegram.add_file("p_large", "photos/file_2.jpg", large)
    fakes.telegram.push_message(photo=["p_small", "p_mid", "p_large"], caption="do not relay me")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    request = post.request
    assert [r.fields.get("file_id") for r in fakes.telegram.calls("getFile")] == ["p_large"]
    downloads = [r.path for r in fakes.telegram.file_requests.items()]
    assert downloads == [f"/file/bot{TELEGRAM_TOKEN}/photos/file_2.jpg"]

    assert request.content_type == "multipart/form-data"
    assert request.part_order == ["payload_json", "files[0]"]
    assert part_headers(request)[0].get("content-type", "").startswith("application/json")
    assert without_nonce(request.json) == {"content": "[TG] Alice alice: ", **QUIET_DEFAULTS}
    [upload] = post.files
    assert (upload.filename, upload.content_type) == ("file_2.jpg", "application/octet-stream")
    assert upload.data == large
    assert len(message_posts(fakes)) == 1

    url = redacted_file_url(fakes, "photos/file_2.jpg")
    bridge.wait_for_line(forwarding(url) + "$")
    assert "[Telegram] Alice alice: " in messages(bridge)
    assert "do not relay me" not in bridge.log
    assert bridge.wait_tmpdir_empty() == []


def test_document_and_animation_go_in_one_post_document_first(fakes, start_bridge):
    start_bridge()
    fakes.telegram.add_file("doc", "documents/report.pdf", b"%PDF-1.4 report")
    fakes.telegram.add_file("anim", "animations/cat.mp4", b"\x00\x00\x00\x18ftypmp42 cat")
    fakes.telegram.push_message("two files", document="doc", animation="anim")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "[TG] Alice alice: two files"
    assert post.request.part_order == ["payload_json", "files[0]", "files[1]"]
    assert [(f.field, f.filename, f.data) for f in post.files] == [
        ("files[0]", "report.pdf", b"%PDF-1.4 report"),
        ("files[1]", "cat.mp4", b"\x00\x00\x00\x18ftypmp42 cat"),
    ]


def test_unresolvable_item_is_named_and_the_other_attached(fakes, start_bridge):
    bridge = start_bridge()
    fakes.telegram.add_file("doc", "documents/notes.txt", b"notes")
    # "gone" is unknown to getFile, which refuses it.
    fakes.telegram.push_message("partial", document="doc", animation="gone")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == ("[TG] Alice alice: partial\n"
                            "[animation, 1000 B: download failed: getFile: Bad Request: invalid file_id]")
    assert [(f.filename, f.data) for f in post.files] == [("notes.txt", b"notes")]
    assert [r.status for r in fakes.telegram.calls("getFile")] == [200, 400]
    url = redacted_file_url(fakes, "documents/notes.txt")
    # The forwarding entry lists only the resolved item's URL, on its own line.
    bridge.wait_for_line(re.escape(url) + "$")
    lines = bridge.lines
    at = next(i for i, line in enumerate(lines) if re.search(forwarding("partial") + "$", line))
    assert lines[at + 1] == "\t" + url  # a continuation line, marked
    assert at + 2 == len(lines) or LOG_PREFIX.match(lines[at + 2])


NOT_FOUND = "download failed: HTTP 404 Not Found"


@pytest.mark.parametrize(
    "text, media, expected",
    [
        ("look", {"document": "missing"}, f"[TG] Alice alice: look\n[document, 1000 B: {NOT_FOUND}]"),
        (None, {"photo": ["missing"]}, f"[TG] Alice alice: [photo, 1000 B: {NOT_FOUND}]"),
        ("named", {"document": "missing", "file_names": {"document": "report.pdf"}},
         f"[TG] Alice alice: named\n[document report.pdf, 1000 B: {NOT_FOUND}]"),
    ],
    ids=["text-and-document", "photo-only", "named"],
)
def test_failed_download_is_named_with_its_reason(fakes, start_bridge, text, media, expected):
    # A link to a Telegram file would need the token, so it could not be opened: the file is
    # named instead, with why it did not come.
    bridge = start_bridge()
    # getFile resolves the file, but it is gone by the time it is fetched.
    fakes.telegram.add_file("missing", "documents/missing.jpg", download_status=404)
    fakes.telegram.push_message(text, **media)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    download = fakes.telegram.file_requests.wait_one(lambda r: r.status is not None)
    assert download.status == 404
    assert post.content == expected
    assert "[REDACTED]" not in post.content and "http" not in post.content
    assert post.files == [] and post.request.content_type == "application/json"
    assert TELEGRAM_TOKEN not in post.content
    assert bridge.wait_tmpdir_empty() == []


def test_file_past_the_upload_limit_is_named_without_fetching_it(fakes, start_bridge):
    bridge = start_bridge()
    fakes.telegram.add_file("big", "documents/report.pdf", b"%PDF-1.4")
    fakes.telegram.add_file("small", "documents/notes.txt", b"notes")
    fakes.telegram.push_message("two files", document="big", audio="small",
                                file_names={"document": "report.pdf"},
                                file_sizes={"document": int(52.3 * 1024 * 1024)})

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    # The one that fits is attached; the other is named in the text.
    assert post.content == ("[TG] Alice alice: two files\n"
                            "[document report.pdf, 52.3 MiB: larger than the 10 MiB Discord upload limit]")
    assert [(f.filename, f.data) for f in post.files] == [("notes.txt", b"notes")]
    assert [r.path for r in fakes.telegram.file_requests.items()] == [
        "/file/bot" + TELEGRAM_TOKEN + "/documents/notes.txt"]
    bridge.wait_for_line(re.escape("[Bridge] telegram message sent to main Discord channel as text "
                                   "naming its files (1 of 2 not carried)"))
    assert bridge.count(re.escape(MAIN_FAILURE)) == 0


def test_refused_upload_is_sent_as_text_naming_the_file(fakes, start_bridge):
    bridge = start_bridge()
    fakes.telegram.add_file("doc", "documents/big.bin", b"\x01" * 4096)
    fakes.discord.fail_next(413, {"message": "Request entity too large", "code": 40005})
    fakes.telegram.push_message("too big", document="doc")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == ("[TG] Alice alice: too big\n"
                            "[document, 1000 B: not accepted by Discord: HTTP 413 Request Entity Too Large]")
    assert post.files == []
    refused, fallback = message_posts(fakes)
    assert refused.status == 413 and refused.content_type == "multipart/form-data"
    assert fallback.content_type == "application/json"
    # The line says what was posted; no "failed".
    line = bridge.wait_for_line(re.escape("[Bridge] telegram message sent to main Discord channel as "
                                          "text naming its files (upload refused: HTTP 413 ") + ".*")
    assert "Request entity too large" in line.string
    assert bridge.count(re.escape(MAIN_FAILURE)) == 0
    assert bridge.wait_tmpdir_empty() == []


# ---- Discord refusals and limits -------------------------------------------------------------


def test_forbidden_main_channel_is_logged_and_the_message_still_cached(fakes, start_bridge):
    bridge = start_bridge()
    fakes.discord.forbid(DISCORD_CHANNEL_ID)
    update = fakes.telegram.push_message("secret plans")
    message_id = update["message"]["message_id"]

    line = bridge.wait_for_line(re.escape(MAIN_FAILURE) + r"HTTP 403 Forbidden, (.*)$")
    assert "Missing Access" in line.group(1) and "50001" in line.group(1)

    fakes.telegram.push_reaction(message_id, old=[], new=["✍️"])
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: secret plans"
    bridge.wait_for_line(re.escape(
        "[Bridge] failed to post reaction notice to main Discord channel: HTTP 403 Forbidden, "
    ))
    assert fakes.discord.created(DISCORD_CHANNEL_ID) == []


def test_rate_limited_post_is_repeated_after_retry_after(fakes, start_bridge):
    start_bridge()
    fakes.discord.rate_limit_next(retry_after=1.5)
    fakes.telegram.push_message("patience")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "[TG] Alice alice: patience"
    limited, accepted = message_posts(fakes)
    assert (limited.status, accepted.status) == (429, 200)
    assert accepted.time - limited.time >= 1.5 - 0.05
    assert len(fakes.discord.created()) == 1


def test_used_up_route_allowance_makes_later_posts_wait(fakes, start_bridge):
    start_bridge()
    fakes.discord.set_rate_limit(DISCORD_CHANNEL_ID, 2, 2.0)
    for i in range(4):
        fakes.telegram.push_message(f"burst {i}")

    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 4, timeout=20)
    assert [p.content for p in posts] == [f"[TG] Alice alice: burst {i}" for i in range(4)]
    times = [p.request.time for p in posts]
    # The allowance of two is used up by the first two posts; the third waits for the window.
    assert times[2] - times[0] >= 2.0 - 0.1
    assert all(r.status == 200 for r in message_posts(fakes)), message_posts(fakes)


@pytest.mark.long
@pytest.mark.parametrize("failures, delivered", [(3, True), (4, False)])
def test_bad_gateway_is_repeated_within_the_retry_limit(fakes, start_bridge, failures, delivered):
    # Back-off of 1, 2, 4 s: three repeats fit a limit of 8 s, a fourth (8 s more) does not.
    bridge = start_bridge({"DELIVERY_RETRY_LIMIT": "8"})
    fakes.discord.fail_next(502, count=failures)
    fakes.telegram.push_message("through the storm")
    fakes.telegram.push_message("afterwards")

    last = fakes.discord.wait_for_message(
        DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith("afterwards"), timeout=30
    )
    statuses = [r.status for r in message_posts(fakes)]
    # Log lines of the first message come before the second's forwarding line.
    bridge.wait_for_line(forwarding("afterwards"))
    repeats = bridge.count(re.escape(f"[Discord] POST /channels/{DISCORD_CHANNEL_ID}/messages: "
                                     "HTTP 502 Bad Gateway; repeating in "))
    if delivered:
        assert statuses == [502, 502, 502, 200, 200]
        assert [m.content for m in fakes.discord.created()] == [
            "[TG] Alice alice: through the storm", last.content,
        ]
        assert bridge.count(re.escape(MAIN_FAILURE)) == 0
        assert repeats == 3
    else:
        assert statuses == [502, 502, 502, 502, 200]
        assert [m.content for m in fakes.discord.created()] == [last.content]
        bridge.wait_for_line(re.escape(MAIN_FAILURE + "Exceeded Max retries HTTP 502 Bad Gateway, <html>"))
        assert repeats == 3


# ---- the poller ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw", ['{"update_id": "x"}', '{"update_id":5,"message":7}'], ids=["string-id", "message-not-object"]
)
def test_undecodable_update_is_skipped_and_the_next_relayed(fakes, start_bridge, raw):
    # Both are queued before the first poll, so they arrive in one batch.
    fakes.telegram.push_update(raw)
    good = fakes.telegram.push_update(make_message_update("after the bad one"))
    bridge = start_bridge()

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "[TG] Alice alice: after the bad one"
    wait_poll_with_offset(fakes, good + 1)
    bridge.wait_for_line(forwarding("after the bad one"))
    lines = messages(bridge)
    bad = [i for i, line in enumerate(lines) if line.startswith("[Telegram] cannot decode update item: ")]
    assert len(bad) == 1, lines
    trace = [i for i, line in enumerate(lines) if line.startswith("[Telegram][diag] update_id=")]
    assert len(trace) == 1 and bad[0] < trace[0]
    assert lines[trace[0]].startswith(f"[Telegram][diag] update_id={good} ")
    assert fakes.telegram.pending_updates() == []


@pytest.mark.parametrize(
    "status, body, line",
    [
        (400, {"ok": False, "error_code": 400, "description": "Bad Request: poll refused"},
         r"\[Telegram\] getUpdates error: Bad Request: poll refused$"),
        (502, "<html><body><h1>502 Bad Gateway</h1></body></html>", r"\[Telegram\] getUpdates error: \S"),
        (200, '{"ok": tru', r"\[Telegram\] getUpdates error: \S"),
        (200, '{"ok":true}', r"\[Telegram\] cannot decode updates: \S"),
        (200, '{"ok":true,"result":{"update_id":1}}', r"\[Telegram\] cannot decode updates: \S"),
    ],
    ids=["ok-false", "html-502", "malformed", "no-result", "result-not-array"],
)
def test_bad_poll_answer_is_logged_and_polling_recovers(fakes, start_bridge, status, body, line):
    fakes.telegram.fail_next("getUpdates", status, body)
    bridge = start_bridge()

    bridge.wait_for_line(line)
    fakes.telegram.push_message("recovered")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=15)
    assert post.content == "[TG] Alice alice: recovered"
    bridge.wait_for_line(forwarding("recovered"))
    assert bridge.count(r"\[Telegram\] (getUpdates error|cannot decode updates)") == 1


@pytest.mark.long
def test_unreachable_telegram_is_retried_with_growing_pauses(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.wait_for_request("getUpdates")
    fakes.telegram.set_down(True)
    bridge.wait_for_line(r"\[Telegram\] getUpdates error: ")
    time.sleep(4)  # an outage must not turn the poller into a tight loop: give it time to show

    errors = [line for line in bridge.lines if "[Telegram] getUpdates error: " in line]
    assert 2 <= len(errors) < 20, errors
    stamps = [datetime.strptime(LOG_PREFIX.match(line).group(1), "%Y/%m/%d %H:%M:%S") for line in errors]
    assert (stamps[-1] - stamps[0]).total_seconds() >= 2, errors

    fakes.telegram.set_down(False)
    fakes.telegram.push_message("back online")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=30)
    assert post.content == "[TG] Alice alice: back online"


@pytest.mark.parametrize("chat", ["missing", "null"])
def test_message_without_chat_is_skipped(fakes, start_bridge, chat):
    bridge = start_bridge()
    update = make_message_update("no chat here")
    if chat == "missing":
        del update["message"]["chat"]
    else:
        update["message"]["chat"] = None
    fakes.telegram.push_update(update)
    fakes.telegram.push_message("with a chat")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "[TG] Alice alice: with a chat"
    message_id = update["message"]["message_id"]
    skipped = bridge.wait_for_line(re.escape(f"[Telegram] message {message_id} without a chat skipped") + "$")
    forwarded = bridge.wait_for_line(forwarding("with a chat"))
    assert bridge.lines.index(skipped.string) < bridge.lines.index(forwarded.string)
    assert bridge.count("no chat here") == 0
    assert [m.content for m in fakes.discord.created()] == [post.content]


# ---- long texts ------------------------------------------------------------------------------

HEAD = "[TG] Alice alice: "


LINES = "\n".join(f"line {i:03d} " + "x" * 90 for i in range(30))  # 3,029 characters
CYRILLIC = "слово " * 500
EMOJI = "👍🏽" * 1100  # 2,200 code points, a skin tone after each hand
EXACT = "y" * (2000 - len(HEAD))


@pytest.mark.parametrize(
    "text, posts, cut",
    [
        (LINES, 2, "\n"),
        ("z" * 4500, 3, None),
        (CYRILLIC, 2, " "),
        (EMOJI, 2, None),
        (EXACT, 1, None),
        (EXACT + "!", 2, None),
    ],
    ids=["line-breaks", "no-break", "cyrillic-spaces", "emoji-sequences", "exact-limit", "one-over"],
)
def test_long_text_is_split_into_posts_of_2000_characters(fakes, start_bridge, text, posts, cut):
    bridge = start_bridge()
    fakes.telegram.push_message(text)

    created = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, posts)
    fakes.telegram.push_message("after")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "after")
    contents = [m.content for m in fakes.discord.created(DISCORD_CHANNEL_ID)][:-1]
    assert len(contents) == posts
    assert all(len(c) <= 2000 for c in contents), [len(c) for c in contents]
    assert contents[0].startswith(HEAD) and not any(c.startswith(HEAD) for c in contents[1:])
    assert joins_to(HEAD + text, contents)
    if cut == "\n":
        assert all(c.endswith("x") for c in contents[:-1])  # cut at the end of a line
    if text is EMOJI:
        # No hand parted from its skin tone.
        assert all(not c.startswith("\U0001f3fd") and c.endswith("\U0001f3fd") for c in contents)
    assert bridge.count(re.escape(MAIN_FAILURE)) == 0
    nonces = [r.json["nonce"] for r in message_posts(fakes)]
    assert len(set(nonces)) == len(nonces)


def test_long_text_with_a_photo_attaches_it_to_the_first_post(fakes, start_bridge):
    start_bridge()
    photo = b"\xff\xd8\xff" + bytes(500)
    fakes.telegram.add_file("p", "photos/long.jpg", photo)
    fakes.telegram.push_message(LINES, document="p")

    first, second = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    assert [f.data for f in first.files] == [photo] and second.files == []
    assert first.request.content_type == "multipart/form-data"
    assert second.request.content_type == "application/json"
    assert joins_to(HEAD + LINES, [first.content, second.content])


# ---- transient failures ----------------------------------------------------------------------


def _cut_before(fakes):
    fakes.discord.fail_next(0)


# libcurl itself sends a request once more when a reused connection dies unanswered, so after
# a cut the repeat may come from there, without a line of ours.
@pytest.mark.parametrize(
    "inject, repeat_line, exact",
    [
        (lambda f: f.discord.fail_next(503, count=2), "HTTP 503 Service Unavailable; repeating in", True),
        (lambda f: f.discord.fail_next(500), "HTTP 500 Internal Server Error; repeating in", True),
        (lambda f: f.discord.fail_next(504, "<html>504 Gateway Time-out</html>"),
         "HTTP 504 Gateway Timeout; repeating in", True),
        (lambda f: f.discord.rate_limit_next(retry_after=0, count=3), None, False),
        (_cut_before, "; repeating in", False),
        (lambda f: f.discord.fail_after_create("reset"), "; repeating in", False),
        (lambda f: f.discord.fail_after_create("hang"), "no data moved for 3 s; repeating in", True),
    ],
    ids=["503-twice", "500", "504", "429-retry-after-0", "cut-before-answer", "created-then-reset",
         "created-then-no-answer"],
)
def test_transient_failure_is_repeated_and_delivered_exactly_once(fakes, start_bridge, inject, repeat_line,
                                                                  exact):
    bridge = start_bridge()
    inject(fakes)
    fakes.telegram.push_message("once only")
    fakes.telegram.push_message("next")

    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "next", timeout=30)
    assert [m.content for m in fakes.discord.created()] == [HEAD + "once only", HEAD + "next"]
    attempts = [r for r in message_posts(fakes) if r.json and r.json.get("content") == HEAD + "once only"]
    assert len(attempts) >= 2
    # One post: every attempt carried the same nonce, so Discord never made a second message.
    assert len({r.json["nonce"] for r in attempts}) == 1
    assert bridge.count(re.escape(MAIN_FAILURE)) == 0
    if repeat_line:
        route = f"[Discord] POST /channels/{DISCORD_CHANNEL_ID}/messages: "
        repeats = bridge.count(re.escape(route) + ".*" + re.escape(repeat_line))
        assert repeats == len(attempts) - 1 if exact else repeats <= len(attempts) - 1


def test_refused_connection_is_repeated_until_discord_is_back(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.set_down(True)
    fakes.telegram.push_message("during the outage")
    bridge.wait_for_line(re.escape(f"[Discord] POST /channels/{DISCORD_CHANNEL_ID}/messages: ") +
                         r".*; repeating in 1\.0 s$")
    fakes.discord.set_down(False)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=20)
    assert post.content == HEAD + "during the outage"
    bridge.wait_for_line(forwarding("during the outage"))
    time.sleep(0.5)  # no later repeat may create a second copy
    assert len(fakes.discord.created()) == 1
    assert bridge.count(re.escape(MAIN_FAILURE)) == 0


@pytest.mark.parametrize(
    "status, body, text",
    [
        (400, {"message": "Invalid Form Body", "code": 50035}, "HTTP 400 Bad Request, "),
        (403, {"message": "Missing Permissions", "code": 50013}, "HTTP 403 Forbidden, "),
        (404, {"message": "Unknown Channel", "code": 10003}, "HTTP 404 Not Found, "),
    ],
)
def test_refusal_is_not_repeated_and_logged_once(fakes, start_bridge, status, body, text):
    bridge = start_bridge()
    fakes.discord.fail_next(status, body)
    fakes.telegram.push_message("refused")
    fakes.telegram.push_message("next")

    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "next")
    bridge.wait_for_line(forwarding("next"))
    assert [r.status for r in message_posts(fakes)] == [status, 200]
    # Logged by the outbox before "next" went out, but it may still be on its way through the pipe.
    bridge.wait_for_line(re.escape(MAIN_FAILURE + text))
    assert bridge.count(re.escape(MAIN_FAILURE + text)) == 1
    assert bridge.count(r"repeating in") == 0


def test_rate_limit_of_zero_is_not_a_tight_loop_and_gives_up_at_the_limit(fakes, start_bridge):
    bridge = start_bridge({"DELIVERY_RETRY_LIMIT": "3"})
    fakes.discord.rate_limit_next(retry_after=0, count=50)
    fakes.telegram.push_message("never through")

    bridge.wait_for_line(re.escape(MAIN_FAILURE + "HTTP 429 Too Many Requests, "), timeout=15)
    # Waits of 0.5 s and 1 s fit the limit of 3 s; the next (2 s) does not.
    assert [r.status for r in message_posts(fakes)] == [429, 429, 429]
    assert bridge.count(re.escape("[Discord] rate limited on POST ") + r".*waiting 1\.0 s$") == 1
    assert fakes.discord.created() == []


def test_rate_limit_beyond_the_limit_loses_the_message_at_once_with_a_line(fakes, start_bridge):
    bridge = start_bridge({"DELIVERY_RETRY_LIMIT": "5"})
    fakes.discord.rate_limit_next(retry_after=3600)
    fakes.telegram.push_message("held for an hour")
    fakes.telegram.push_message("also held")

    bridge.wait_for_line(re.escape(MAIN_FAILURE + "HTTP 429 Too Many Requests, "))
    line = bridge.wait_for_line(re.escape(MAIN_FAILURE + "rate limited on POST /channels/"
                                          f"{DISCORD_CHANNEL_ID}/messages for ") + r"\d+\.\d s more")
    assert float(re.search(r"for (\d+\.\d) s", line.string).group(1)) > 3500
    # One request for the first message; the held route is not asked again.
    assert [r.status for r in message_posts(fakes)] == [429]
    assert bridge.count(re.escape(MAIN_FAILURE)) == 2


def test_wait_of_a_second_or_more_is_logged(fakes, start_bridge):
    bridge = start_bridge()
    fakes.discord.rate_limit_next(retry_after=1.5)
    fakes.telegram.push_message("patience")

    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    bridge.wait_for_line(re.escape(f"[Discord] rate limited on POST /channels/{DISCORD_CHANNEL_ID}"
                                   "/messages: waiting 1.5 s") + "$")


def test_get_file_rate_limit_is_waited_out(fakes, start_bridge):
    bridge = start_bridge()
    fakes.telegram.add_file("doc", "documents/late.txt", b"late but here")
    fakes.telegram.rate_limit_next("getFile", retry_after=1)
    fakes.telegram.push_message("with a file", document="doc")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert [(f.filename, f.data) for f in post.files] == [("late.txt", b"late but here")]
    assert [r.status for r in fakes.telegram.calls("getFile")] == [429, 200]
    bridge.wait_for_line(re.escape("[Bridge] Telegram flood control on getFile: retrying in 1s"))


# ---- the token never reaches Discord -----------------------------------------------------------


def test_token_is_redacted_on_every_route_to_discord(fakes, start_bridge):
    bridge = start_bridge()
    secret_path = f"documents/{TELEGRAM_TOKEN}.txt"
    fakes.telegram.add_file("named", secret_path, b"a file named after the token")
    # The content (text and sender), the payload_json of an upload and the attachment's name,
    # and the links of a text fallback (a file that cannot be fetched).
    fakes.telegram.push_message(f"the token is {TELEGRAM_TOKEN}", first_name=TELEGRAM_TOKEN)
    fakes.telegram.push_message(f"upload {TELEGRAM_TOKEN}", document="named")
    fakes.telegram.add_file("gone", "documents/gone.txt", download_status=404)
    fakes.telegram.push_message("fallback", document="gone")
    fakes.telegram.push_message(TELEGRAM_TOKEN * 250)  # long enough to be split

    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 5)
    assert posts[0].content == "[TG] [REDACTED] alice: the token is [REDACTED]"
    assert posts[1].content == HEAD + "upload [REDACTED]"
    assert [f.filename for f in posts[1].files] == ["[REDACTED].txt"]
    assert posts[2].content == HEAD + "fallback\n[document, 1000 B: download failed: HTTP 404 Not Found]"
    # The conftest checks every byte Discord received (bodies, file names, payload_json).
    assert fakes.discord.leaks(TELEGRAM_TOKEN) == []
    bridge.wait_for_line(forwarding("fallback"))
