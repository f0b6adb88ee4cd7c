"""Discord to Telegram: the handler's filters, the "[DS] " text, attachments fetched and
uploaded one Telegram message per file, the text fallback with links, and Telegram's refusals."""

from __future__ import annotations

import re
import time
import urllib.request
from pathlib import Path

import pytest

from blackbox_helpers import free_port, joins_to
from fakes import (
    DISCORD_CHANNEL_ID,
    TELEGRAM_CHAT_ID,
    closed_port_url,
    make_message_create,
)

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
CHAT = str(TELEGRAM_CHAT_ID)
UPLOADS = ("sendPhoto", "sendVideo", "sendDocument")
FIELDS = {"sendPhoto": "photo", "sendVideo": "video", "sendDocument": "document"}
UPLOAD_FAILURE = (
    "[Bridge] failed to upload files of message from carol to Telegram, "
    "sending text with links instead: "
)
SEND_FAILURE = "[Bridge] failed to send message from carol to Telegram"
MAY_HAVE_ARRIVED = "[Bridge] message from carol to Telegram may have arrived"

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02" + bytes(range(200))
MP4 = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom" + b"\x00\x00\x00\x08free" + bytes(300)
PDF = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\n" * 20
# Control bytes throughout: no sniffing signature matches and it is not text.
OPAQUE = bytes([0, 1, 2, 3, 4, 5, 6, 7]) * 64
SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>'


def messages(bridge) -> list[str]:
    """The log entries without their date and time (continuation lines dropped)."""
    return [LOG_PREFIX.sub("", line) for line in bridge.lines if LOG_PREFIX.match(line)]


def post(fakes, content: str, attachments=(), **kwargs) -> dict:
    """carol posts in the bridged channel (or wherever kwargs say)."""
    channel = kwargs.pop("channel_id", DISCORD_CHANNEL_ID)
    return fakes.discord.gateway.dispatch_message(channel, content, attachments=attachments, **kwargs)


def method(request) -> str:
    return request.extra["api_method"]


def deliveries(fakes) -> list:
    """sendMessage and upload calls to Telegram, in order of arrival."""
    names = {m.lower() for m in ("sendMessage",) + UPLOADS}
    return [r for r in fakes.telegram.requests.items() if method(r).lower() in names]


def wait_text(fakes, text: str, timeout: float = 10):
    return fakes.telegram.wait_for_answered(
        "sendMessage", timeout, where=lambda r: r.fields.get("text") == text
    )


def wait_uploads(fakes, count: int, timeout: float = 10) -> list:
    """The first `count` answered upload calls, whatever their method, in order of arrival."""
    names = {m.lower() for m in UPLOADS}
    found = fakes.telegram.requests.wait(
        lambda r: method(r).lower() in names and r.status is not None, count, timeout
    )
    return sorted(found, key=lambda r: r.time)


def host_knows_mp4() -> bool:
    for name in ("/usr/local/share/mime/globs2", "/usr/share/mime/globs2", "/etc/mime.types"):
        path = Path(name)
        if path.is_file() and re.search(r"(:\*\.mp4$|\smp4(\s|$))", path.read_text(errors="replace"), re.M):
            return True
    return False


def quiet_for_a_moment() -> None:
    # Showing that nothing more is sent needs a pause: there is no event for "nothing happened".
    time.sleep(1)


# ---- text ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "chat_env, content, chat_id, text",
    [
        (CHAT, "hi", CHAT, "[DS] carol: hi"),
        ("+123", "plus", "123", "[DS] carol: plus"),
        ("007", "zeros", "7", "[DS] carol: zeros"),
        ("-9223372036854775808", "lowest", "-9223372036854775808", "[DS] carol: lowest"),
    ],
    ids=["default", "plus-sign", "leading-zeros", "int64-min"],
)
def test_text_message_is_logged_and_sent_plain(fakes, start_bridge, chat_env, content, chat_id, text):
    bridge = start_bridge({"TELEGRAM_CHAT_ID": chat_env})
    post(fakes, content, global_name="Carol Display", nick="Caz")

    request = wait_text(fakes, text)
    assert request.content_type == "application/x-www-form-urlencoded"
    assert request.query == {}
    # No parse mode, reply target or any other option: the text goes as plain text.
    assert sorted(request.field_list) == sorted([("chat_id", chat_id), ("text", text)])
    assert request.status == 200
    forwarding = f"[Bridge] Пересылка сообщения от discord (carol): {content}"
    bridge.wait_for_line(re.escape(forwarding) + "$")
    lines = messages(bridge)
    assert lines.index(f"[Discord] carol: {content}") < lines.index(forwarding)
    assert [method(r) for r in deliveries(fakes)] == ["sendMessage"]


def test_burst_of_messages_all_arrive(fakes, start_bridge):
    start_bridge(wait_running=True)
    texts = [f"burst {i}" for i in range(50)]
    fakes.discord.gateway.dispatch_many(
        "MESSAGE_CREATE", [make_message_create(DISCORD_CHANNEL_ID, t) for t in texts]
    )

    fakes.telegram.requests.wait(lambda r: method(r) == "sendMessage" and r.status is not None, 50, 60)
    sent = fakes.telegram.calls("sendMessage")
    # Handlers run concurrently, so only the set is fixed, not the order.
    assert sorted(r.fields["text"] for r in sent) == sorted(f"[DS] carol: {t}" for t in texts)
    assert all(r.status == 200 for r in sent)


# ---- filters and the chat setting --------------------------------------------------------------


@pytest.mark.parametrize(
    "channel_env, relayed",
    [
        (DISCORD_CHANNEL_ID, ["in the channel"]),
        ("", ["in the channel", "elsewhere", "direct"]),
    ],
    ids=["configured-channel", "every-channel"],
)
def test_bots_are_ignored_and_the_channel_filter_applies(fakes, start_bridge, channel_env, relayed):
    bridge = start_bridge({"DISCORD_CHANNEL_ID": channel_env}, wait_running=True)
    post(fakes, "from a bot", username="relaybot", bot=True)
    post(fakes, "[TG] Alice alice: echo", username="velmora-test", bot=True)
    post(fakes, "elsewhere", channel_id="1100000000000000099")
    post(fakes, "direct", channel_id="1400000000000000001", guild_id=None)
    post(fakes, "in the channel")

    fakes.telegram.wait_for_requests("sendMessage", len(relayed))
    quiet_for_a_moment()
    sent = sorted(r.fields.get("text") for r in fakes.telegram.calls("sendMessage"))
    assert sent == sorted(f"[DS] carol: {t}" for t in relayed)
    handled = sorted(line for line in messages(bridge) if line.startswith("[Discord] carol: "))
    assert handled == sorted(f"[Discord] carol: {t}" for t in relayed)
    assert "relaybot" not in bridge.log and "echo" not in bridge.log


# A TELEGRAM_CHAT_ID that is not a chat ID stops start-up (test_settings_checked.py).
def test_message_without_a_chat_is_dropped(fakes, start_bridge):
    bridge = start_bridge({"TELEGRAM_CHAT_ID": ""})
    url = fakes.media.add("/attachments/1/2/photo.png", PNG, content_type="image/png")
    post(fakes, "nowhere to go", attachments=[url])

    forwarding = "[Bridge] Пересылка сообщения от discord (carol): nowhere to go"
    bridge.wait_for_line(re.escape(forwarding))
    quiet_for_a_moment()
    assert deliveries(fakes) == []
    assert fakes.media.requests.items() == []  # stopped before fetching anything
    lines = messages(bridge)
    at = next(i for i, m in enumerate(lines) if m.startswith(forwarding))
    assert [m for m in lines[at + 1:] if m.startswith("[Bridge]")] == []


@pytest.mark.parametrize("with_file", [False, True], ids=["text", "with-attachment"])
def test_refused_chat_is_logged(fakes, start_bridge, with_file):
    bridge = start_bridge()
    fakes.telegram.reject_chat(TELEGRAM_CHAT_ID)
    url = fakes.media.add("/att/0/pic.png", PNG, content_type="image/png") if with_file else None
    post(fakes, "knock knock", attachments=[url] if url else [])

    bridge.wait_for_line(re.escape(SEND_FAILURE + ": Bad Request: chat not found") + "$")
    expected_text = f"[DS] carol: knock knock\n{url}" if with_file else "[DS] carol: knock knock"
    request = wait_text(fakes, expected_text)
    assert request.status == 400
    if with_file:
        # The upload is refused first; the text fallback is refused in turn, and both are logged.
        calls = [(method(r), r.status) for r in deliveries(fakes)]
        assert calls == [("sendPhoto", 400), ("sendMessage", 400)]
        assert bridge.count(re.escape(UPLOAD_FAILURE + "Bad Request: chat not found") + "$") == 1
    else:
        assert [method(r) for r in deliveries(fakes)] == ["sendMessage"]


# ---- attachments -------------------------------------------------------------------------------


def test_attachment_is_uploaded_with_the_caption(fakes, start_bridge):
    bridge = start_bridge()
    url = fakes.media.add(
        "/attachments/1100000000000000001/1500000000000000001/photo.png?ex=65a1&is=659f&hm=ab12",
        PNG, content_type="image/png",
    )
    post(fakes, "look", attachments=[url])

    [upload] = wait_uploads(fakes, 1)
    assert method(upload) == "sendPhoto" and upload.status == 200
    assert upload.content_type == "multipart/form-data"
    assert upload.fields == {"chat_id": CHAT, "caption": "[DS] carol: look"}
    # The parameters come first, then the one file part.
    assert upload.part_order[-1] == "photo" and sorted(upload.part_order[:-1]) == ["caption", "chat_id"]
    [part] = upload.files
    assert (part.field, part.filename) == ("photo", "photo.png")
    assert part.content_type == "application/octet-stream"
    assert part.data == PNG
    assert fakes.media.wait_for_request("/attachments/1100000000000000001/1500000000000000001/photo.png")

    log = bridge.log
    assert "[Discord] carol: look" in messages(bridge)
    assert f"[Bridge] Пересылка сообщения от discord (carol): look\n\t{url}" in log
    assert fakes.telegram.calls("sendMessage") == []
    assert bridge.wait_tmpdir_empty() == []


def test_three_attachments_become_three_messages_caption_on_the_first(fakes, start_bridge):
    start_bridge()
    urls = [
        fakes.media.add("/att/a/shot.png", PNG, content_type="image/png"),
        fakes.media.add("/att/b/clip.mp4", MP4, content_type="video/mp4"),
        fakes.media.add("/att/c/report.pdf", PDF, content_type="application/pdf"),
    ]
    post(fakes, "three files", attachments=urls)

    uploads = wait_uploads(fakes, 3)
    assert [method(r) for r in uploads] == ["sendPhoto", "sendVideo", "sendDocument"]
    assert [r.status for r in uploads] == [200, 200, 200]
    assert [r.fields for r in uploads] == [
        {"chat_id": CHAT, "caption": "[DS] carol: three files"}, {"chat_id": CHAT}, {"chat_id": CHAT},
    ]
    assert [(f.field, f.filename, f.data) for r in uploads for f in r.files] == [
        ("photo", "shot.png", PNG), ("video", "clip.mp4", MP4), ("document", "report.pdf", PDF),
    ]
    assert fakes.telegram.calls("sendMessage") == []


@pytest.mark.parametrize(
    "path, content_type, body, upload_method",
    [
        ("/att/1/clip.mp4", "application/octet-stream", OPAQUE, "sendVideo"),
        ("/att/2/snapshot", None, PNG, "sendPhoto"),
        ("/att/3/notes", None, b"just some words\n", "sendDocument"),
        ("/att/4/logo.svg", None, SVG, "sendPhoto"),
    ],
    ids=["octet-stream-by-host-database", "sniffed-png", "sniffed-text", "svg-by-built-in-table"],
)
def test_media_type_picks_the_upload_method(fakes, start_bridge, path, content_type, body, upload_method):
    if path.endswith(".mp4") and not host_knows_mp4():
        pytest.skip("this host's media-type database does not know .mp4")
    bridge = start_bridge()
    url = fakes.media.add(path, body, content_type=content_type)
    post(fakes, "typed", attachments=[url])

    [upload] = wait_uploads(fakes, 1)
    assert method(upload) == upload_method
    [part] = upload.files
    assert (part.field, part.filename, part.data) == (FIELDS[upload_method], path.rsplit("/", 1)[1], body)
    if upload.status == 200:
        assert fakes.telegram.calls("sendMessage") == []
    else:
        # Telegram refuses an SVG as a photo: the message goes out as text with the link.
        wait_text(fakes, f"[DS] carol: typed\n{url}")
        bridge.wait_for_line(re.escape(UPLOAD_FAILURE) + r"Bad Request: \S")
    assert bridge.wait_tmpdir_empty() == []


@pytest.mark.parametrize(
    "routes, start, compressed",
    [
        ({"/att/9/report.pdf": dict(body=PDF, content_type="application/pdf", gzip=True)},
         "/att/9/report.pdf", True),
        ({"/att/9/report.pdf": dict(redirect_to="/cdn/x1"),
          "/cdn/x1": dict(body=PDF, content_type="application/pdf")},
         "/att/9/report.pdf", False),
        ({"/att/9/report.pdf": dict(redirect_to="/cdn/x1", status=301),
          "/cdn/x1": dict(redirect_to="/cdn/x2", status=307),
          "/cdn/x2": dict(body=PDF, content_type="application/pdf", gzip=True)},
         "/att/9/report.pdf", True),
    ],
    ids=["gzip", "one-redirect", "two-redirects-then-gzip"],
)
def test_download_follows_redirects_and_stores_gzip_decoded(fakes, start_bridge, routes, start, compressed):
    start_bridge()
    for path, kwargs in routes.items():
        fakes.media.add(path, **kwargs)
    post(fakes, "fetched", attachments=[fakes.media.url + start])

    [upload] = wait_uploads(fakes, 1)
    assert method(upload) == "sendDocument" and upload.status == 200
    [part] = upload.files
    # The name comes from the attachment's URL, not from where it was redirected.
    assert (part.filename, part.data) == ("report.pdf", PDF)
    assert [r.path for r in fakes.media.requests.items()] == list(routes)
    if compressed:
        final = fakes.media.requests.items()[-1]
        assert "gzip" in final.header("Accept-Encoding", "").lower()


@pytest.mark.parametrize(
    "make_bad",
    [
        lambda media: media.add("/att/5/gone.pdf", "404 page not found\n", status=404,
                                content_type="text/plain"),
        lambda media: closed_port_url("/att/5/unreachable.pdf"),
        lambda media: (media.add("/att/5/loop.pdf", redirect_to="/att/5/loop-b"),
                       media.add("/att/5/loop-b", redirect_to="/att/5/loop.pdf"))[0],
        lambda media: media.add("/att/5/stalled.pdf", PDF, content_type="application/pdf", stall_after=64),
    ],
    ids=["status-404", "connection-refused", "redirect-loop", "stalled"],
)
def test_failed_download_sends_text_with_every_link(fakes, start_bridge, make_bad):
    bridge = start_bridge()
    good = fakes.media.add("/att/5/fine.png", PNG, content_type="image/png")
    bad = make_bad(fakes.media)
    post(fakes, "text", attachments=[good, bad])

    # The stalled transfer is abandoned after HTTP_STALL_TIMEOUT (3 s here); the bound is generous.
    request = wait_text(fakes, f"[DS] carol: text\n{good}\n{bad}", timeout=20)
    assert request.status == 200
    assert [method(r) for r in deliveries(fakes)] == ["sendMessage"]
    # A failed download only selects the fallback; it is not a delivery failure.
    assert bridge.count(re.escape("[Bridge] failed to")) == 0
    assert bridge.wait_tmpdir_empty() == []


def test_awkward_file_names_are_escaped_in_the_part_header(fakes, start_bridge):
    start_bridge()
    quoted = fakes.media.add("/att/6/we%22ird%5Cname.pdf", PDF, content_type="application/pdf")
    broken = fakes.media.add("/att/6/evil%0D%0AX-Injected:%201.pdf", PDF, content_type="application/pdf")
    post(fakes, "names", attachments=[quoted, broken])

    first, second = wait_uploads(fakes, 2)
    [part] = first.files
    assert part.filename == 'we"ird\\name.pdf'
    assert 'filename="we\\"ird\\\\name.pdf"' in part.raw_disposition
    [part] = second.files
    assert "\r" not in part.raw_disposition and "\n" not in part.raw_disposition
    assert re.fullmatch(r"evil.*X-Injected: 1\.pdf", part.filename), part.filename
    assert b"\r\nX-Injected" not in second.body
    assert part.data == PDF


# ---- Telegram's refusals -----------------------------------------------------------------------


def test_refused_first_upload_falls_back_to_text(fakes, start_bridge):
    bridge = start_bridge()
    body = {"ok": False, "error_code": 400, "description": "Bad Request: PHOTO_INVALID_DIMENSIONS"}
    fakes.telegram.fail_next("sendPhoto", 400, body)
    url = fakes.media.add("/att/7/wide.png", PNG, content_type="image/png")
    post(fakes, "look", attachments=[url])

    wait_text(fakes, f"[DS] carol: look\n{url}")
    bridge.wait_for_line(re.escape(UPLOAD_FAILURE + "Bad Request: PHOTO_INVALID_DIMENSIONS") + "$")
    assert [(method(r), r.status) for r in deliveries(fakes)] == [("sendPhoto", 400), ("sendMessage", 200)]
    assert bridge.wait_tmpdir_empty() == []


def test_refused_middle_upload_keeps_the_first_and_stops(fakes, start_bridge):
    bridge = start_bridge()
    body = {"ok": False, "error_code": 400, "description": "Bad Request: wrong file identifier"}
    fakes.telegram.fail_next("sendVideo", 400, body)
    urls = [
        fakes.media.add("/att/8/shot.png", PNG, content_type="image/png"),
        fakes.media.add("/att/8/clip.mp4", MP4, content_type="video/mp4"),
        fakes.media.add("/att/8/report.pdf", PDF, content_type="application/pdf"),
    ]
    post(fakes, "three", attachments=urls)

    bridge.wait_for_line(
        re.escape(SEND_FAILURE + " after 1 of 3 files: Bad Request: wrong file identifier") + "$"
    )
    quiet_for_a_moment()
    # Something of the message is already posted, so no text fallback follows.
    assert [(method(r), r.status) for r in deliveries(fakes)] == [("sendPhoto", 200), ("sendVideo", 400)]
    assert bridge.count(re.escape(UPLOAD_FAILURE)) == 0
    assert bridge.wait_tmpdir_empty() == []


@pytest.mark.parametrize("limited", ["sendMessage", "sendPhoto"])
def test_flood_control_is_waited_out(fakes, start_bridge, limited):
    bridge = start_bridge()
    fakes.telegram.rate_limit_next(limited, retry_after=1)
    attachments = []
    if limited == "sendPhoto":
        attachments.append(fakes.media.add("/att/9/pic.png", PNG, content_type="image/png"))
    post(fakes, "patience", attachments=attachments)

    fakes.telegram.wait_for_answered(limited, where=lambda r: r.status == 200)
    bridge.wait_for_line(re.escape(f"[Bridge] Telegram flood control on {limited}: retrying in 1s"))
    refused, accepted = fakes.telegram.calls(limited)
    assert (refused.status, accepted.status) == (429, 200)
    assert accepted.time - refused.time >= 0.9
    assert accepted.fields == refused.fields
    if limited == "sendPhoto":
        assert [f.data for f in accepted.files] == [PNG]
    assert [method(r) for r in deliveries(fakes)] == [limited, limited]
    assert bridge.count(re.escape("[Bridge] failed to")) == 0


# ---- long texts and captions -------------------------------------------------------------------

HEAD = "[DS] carol: "


def utf16_len(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


@pytest.mark.parametrize(
    "content, count",
    [
        # Discord allows 4,000 characters: more UTF-16 units than that take astral ones.
        ("x" * 3000 + "😀" * 1000, 2),
        ("😀" * 2100, 2),  # 4,200 UTF-16 units in 2,100 code points
        ("\n".join("строка " + "😀" * 50 for _ in range(68)), 2),
        ("😀" * ((4096 - len(HEAD)) // 2), 1),
    ],
    ids=["plain", "emoji-utf16", "cyrillic-lines", "exact-limit"],
)
def test_long_text_is_split_at_4096_utf16_units(fakes, start_bridge, content, count):
    start_bridge()
    post(fakes, content)

    sent = fakes.telegram.wait_for_requests("sendMessage", count)
    texts = [r.fields["text"] for r in sent]
    assert all(utf16_len(t) <= 4096 for t in texts), [utf16_len(t) for t in texts]
    assert all(r.status == 200 for r in sent)
    assert texts[0].startswith(HEAD) and not any(t.startswith(HEAD) for t in texts[1:])
    assert joins_to(HEAD + content, texts)
    quiet_for_a_moment()
    assert len(fakes.telegram.calls("sendMessage")) == count


# The caption limit is 1,024 UTF-16 units: HEAD takes 12 of them.
@pytest.mark.parametrize(
    "text, as_caption",
    [
        ("c" * (1024 - len(HEAD)), True),
        ("c" * (1025 - len(HEAD)), False),
        ("😀" * ((1024 - len(HEAD)) // 2), True),
        ("😀" * ((1024 - len(HEAD)) // 2) + "c", False),  # 1,013 code points, 1,025 units
        ("c" * 4000, False),
    ],
    ids=["1024-units", "1025-units", "emoji-1024-units", "emoji-1025-units", "4000"],
)
def test_caption_too_long_goes_first_as_text_and_the_files_follow(fakes, start_bridge, text, as_caption):
    bridge = start_bridge()
    urls = [fakes.media.add("/att/20/a.png", PNG, content_type="image/png"),
            fakes.media.add("/att/20/b.pdf", PDF, content_type="application/pdf")]
    post(fakes, text, attachments=urls)

    uploads = wait_uploads(fakes, 2)
    assert [(method(r), r.status) for r in uploads] == [("sendPhoto", 200), ("sendDocument", 200)]
    texts = [r.fields["text"] for r in fakes.telegram.calls("sendMessage")]
    if as_caption:
        assert uploads[0].fields.get("caption") == HEAD + text
        assert texts == []
    else:
        assert "caption" not in uploads[0].fields and "caption" not in uploads[1].fields
        assert joins_to(HEAD + text, texts)
        # The text comes before the files.
        last_text = max(r.time for r in fakes.telegram.calls("sendMessage"))
        assert last_text < uploads[0].time
    assert bridge.count(re.escape("[Bridge] failed to")) == 0


# ---- transient failures ----------------------------------------------------------------------

GATEWAY_HTML = "<html>\r\n<head><title>{0}</title></head>\r\n<body><h1>{0}</h1></body>\r\n</html>\r\n"


@pytest.mark.parametrize("status", [502, 503, 504])
@pytest.mark.parametrize("limited", ["sendMessage", "sendDocument"])
def test_unavailable_bot_api_is_repeated_and_delivered_once(fakes, start_bridge, status, limited):
    bridge = start_bridge()
    fakes.telegram.fail_next(limited, status, GATEWAY_HTML.format(status), content_type="text/html")
    attachments = []
    if limited == "sendDocument":
        attachments.append(fakes.media.add("/att/21/doc.pdf", PDF, content_type="application/pdf"))
    post(fakes, "hold on", attachments=attachments)

    fakes.telegram.wait_for_answered(limited, where=lambda r: r.status == 200)
    bridge.wait_for_line(re.escape(f"[Bridge] {limited} to Telegram failed: HTTP {status} ") + r".*<html> "
                         r".*; repeating in 1\.0 s$")
    first, second = fakes.telegram.calls(limited)
    assert (first.status, second.status) == (status, 200)
    assert second.fields == first.fields
    assert [method(r) for r in deliveries(fakes)] == [limited, limited]
    assert bridge.count(re.escape("[Bridge] failed to")) == 0


def test_refused_connection_is_repeated_until_telegram_is_back(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.wait_for_request("getUpdates")
    fakes.telegram.set_down(True)
    post(fakes, "during the outage")
    bridge.wait_for_line(re.escape("[Bridge] sendMessage to Telegram failed: ") +
                         r".*; repeating in 1\.0 s$")
    fakes.telegram.set_down(False)

    wait_text(fakes, HEAD + "during the outage", timeout=20)
    quiet_for_a_moment()
    assert len(fakes.telegram.calls("sendMessage")) == 1
    assert bridge.count(re.escape(SEND_FAILURE)) == 0


@pytest.mark.parametrize(
    "status, body, count, logged",
    [
        (500, ("<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n"
                               "<body><center><h1>500 Internal Server Error</h1></center></body>\r\n</html>\r\n"),
         1, "HTTP 500 Internal Server Error, <html> <head><title>500 Internal Server Error</title>"),
        (500, {"ok": False, "error_code": 500, "description": "Internal Server Error"}, 1,
         "Internal Server Error"),
        (400, {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"}, 1,
         "Bad Request: chat not found"),
        # Cut after the request was read: it may have been carried out. libcurl may send it once
        # more on a fresh connection, so that one is cut too.
        (0, None, 2, "sendMessage"),
    ],
    ids=["500-html", "500-json", "400", "cut-after-request"],
)
def test_failure_that_may_have_been_carried_out_is_not_repeated(fakes, start_bridge, status, body, count,
                                                                logged):
    bridge = start_bridge()
    fakes.telegram.fail_next("sendMessage", status, body, count=count)
    post(fakes, "maybe sent")

    # A send cut after its request went out may have arrived: said so, and nothing more is sent.
    # A 500 says the server failed while handling it: it may have been carried out too.
    failure = MAY_HAVE_ARRIVED if status in (0, 500) else SEND_FAILURE
    line = bridge.wait_for_line(re.escape(failure) + ".*" + re.escape(logged))
    quiet_for_a_moment()
    calls = fakes.telegram.calls("sendMessage")
    assert all(r.status != 200 for r in calls)
    assert 1 <= len(calls) <= count
    assert bridge.count(re.escape(failure)) == 1
    assert bridge.count("repeating in") == 0
    assert "\n" not in line.string


@pytest.mark.parametrize("upload", ["sendPhoto", "sendMessage"])
def test_a_500_may_have_arrived_for_every_send_and_is_counted_apart(fakes, start_bridge, upload):
    port = free_port()
    bridge = start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"})
    fakes.telegram.fail_next(upload, 500, {"ok": False, "error_code": 500,
                                           "description": "Internal Server Error"})
    if upload == "sendPhoto":
        post(fakes, "look", attachments=[fakes.media.add("/att/a/shot.png", PNG,
                                                         content_type="image/png")])
    else:
        post(fakes, "look")

    bridge.wait_for_line(re.escape(MAY_HAVE_ARRIVED) + ".*Internal Server Error")
    post(fakes, "next")
    wait_text(fakes, HEAD + "next")
    # Neither repeated nor replaced by the text with links: either could double it.
    assert [(method(r), r.status) for r in deliveries(fakes)] == [(upload, 500), ("sendMessage", 200)]
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        body = answer.read().decode()
    direction = '{direction="discord_to_telegram"}'
    assert f"velmora_messages_may_have_arrived_total{direction} 1\n" in body
    assert f"velmora_messages_lost_total{direction} 0\n" in body
    assert f"velmora_fallbacks_total{direction} 0\n" in body


def test_envelope_without_description_names_the_status_and_body(fakes, start_bridge):
    bridge = start_bridge()
    fakes.telegram.fail_next("sendMessage", 418, {"ok": False})
    post(fakes, "teapot")

    bridge.wait_for_line(re.escape(SEND_FAILURE + ': HTTP 418 I\'m a Teapot, {"ok":false}') + "$")


def test_flood_control_holds_every_send_to_the_chat(fakes, start_bridge):
    # The Telegram chat's outbox sends one at a time, in order: the sends behind the one that met
    # flood control wait for its deadline without asking.
    bridge = start_bridge()
    fakes.telegram.set_rate_limit(CHAT, limit=2, window=4)
    for i in range(3):
        post(fakes, f"early {i}")
    # The third is refused and sets the chat's deadline.
    bridge.wait_for_line(re.escape("[Bridge] Telegram flood control on sendMessage: retrying in "))
    post(fakes, "during the hold")

    wait_text(fakes, HEAD + "during the hold", timeout=20)
    calls = fakes.telegram.calls("sendMessage")
    answered = [r.fields["text"] for r in calls if r.status == 200]
    assert answered == [HEAD + f"early {i}" for i in range(3)] + [HEAD + "during the hold"]
    # Only the send that met the limit got a 429.
    assert [r.status for r in calls].count(429) == 1, [(r.fields["text"], r.status) for r in calls]
    assert bridge.count(re.escape("[Bridge] failed to")) == 0


def test_flood_deadline_beyond_the_limit_loses_the_messages_with_a_line(fakes, start_bridge):
    bridge = start_bridge({"DELIVERY_RETRY_LIMIT": "2"})
    fakes.telegram.rate_limit_next("sendMessage", retry_after=30)
    post(fakes, "first")
    bridge.wait_for_line(re.escape(SEND_FAILURE + ": Too Many Requests: retry after 30") + "$")
    post(fakes, "second", username="dave")

    bridge.wait_for_line(re.escape("[Bridge] failed to send message from dave to Telegram: "
                                   "Too Many Requests: retry after 30") + "$")
    # The second never asked: the chat is held past the limit.
    assert len(fakes.telegram.calls("sendMessage")) == 1
