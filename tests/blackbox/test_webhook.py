"""DISCORD_WEBHOOK: Telegram messages through the main channel's webhook under the sender's name,
the webhook found or created at start, refused names, its posts never relayed back, and the
bot's own posts where the webhook does not apply."""

from __future__ import annotations

import re
import time

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_GUILD_ID, DISCORD_REACTION_CHANNEL_ID, DISCORD_TOKEN, TELEGRAM_TOKEN
from fakes.discord import BOT_USER, make_message_create
from fakes.telegram import emoji
from fakes.check_endpoints import EVERYONE_DEFAULT
from velmora_cli import default_env, run, with_changes

ON = {"DISCORD_WEBHOOK": "true"}
QUIET = {"tts": False, "allowed_mentions": {"parse": []}}
WEBHOOK_PATH = re.compile(r"^/api/v9/webhooks/(\d+)/([^/]+)$")


def executions(fakes) -> list:
    return fakes.discord.requests.items(lambda r: WEBHOOK_PATH.match(r.path) is not None)


def channel_webhook_calls(fakes) -> list[tuple[str, str]]:
    return [(r.method, r.path) for r in fakes.discord.requests.items()
            if r.path.endswith(f"/channels/{DISCORD_CHANNEL_ID}/webhooks")]


def bot_posts(fakes, channel=DISCORD_CHANNEL_ID) -> list:
    return [m for m in fakes.discord.created(channel) if "webhook_id" not in m.message]


def test_creates_its_webhook_and_posts_under_the_senders_name(fakes, start_bridge):
    bridge = start_bridge(ON, wait_running=True)
    [hook] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    assert (hook["name"], hook["user"]["id"]) == ("Velmora", BOT_USER["id"])
    assert channel_webhook_calls(fakes) == [
        ("GET", f"/api/v9/channels/{DISCORD_CHANNEL_ID}/webhooks"),
        ("POST", f"/api/v9/channels/{DISCORD_CHANNEL_ID}/webhooks"),
    ]
    create = fakes.discord.requests.items(lambda r: r.method == "POST" and r.path.endswith("/webhooks"))
    assert create[0].json == {"name": "Velmora"}

    fakes.telegram.push_message("hello <@&1> there")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    request = post.request
    assert WEBHOOK_PATH.match(request.path).groups() == (hook["id"], hook["token"])
    assert request.query == {"wait": "true"}
    # The webhook's token authorizes the post: the bot's token is not sent along.
    assert request.header("Authorization") is None
    assert request.json == {"content": "hello <@&1> there", "username": "Alice alice", **QUIET}
    assert post.message["webhook_id"] == hook["id"]
    assert bot_posts(fakes) == []
    assert hook["token"] not in bridge.log
    bridge.wait_for_line(re.escape(f"[Discord] created webhook {hook['id']} (Velmora) of channel "))


def test_finds_its_own_webhook_among_others(fakes, start_bridge):
    others = [
        fakes.discord.webhooks.add(DISCORD_CHANNEL_ID, "Velmora", user_id="1300000000000000005"),
        fakes.discord.webhooks.add(DISCORD_CHANNEL_ID, "Velmora", type=2),
        fakes.discord.webhooks.add(DISCORD_CHANNEL_ID, "GitHub"),
    ]
    own = fakes.discord.webhooks.add(DISCORD_CHANNEL_ID, "Velmora")
    start_bridge(ON, wait_running=True)
    assert [m for m, _ in channel_webhook_calls(fakes)] == ["GET"]

    fakes.telegram.push_message("found", first_name="Bob", username=None)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.message["webhook_id"] == own["id"]
    assert post.request.json["username"] == "Bob"
    assert all(post.message["webhook_id"] != o["id"] for o in others)


def test_files_go_by_multipart_with_the_name(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    fakes.telegram.add_file("doc", "documents/report.pdf", b"%PDF-1.4 report")
    fakes.telegram.push_message(document="doc")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert WEBHOOK_PATH.match(post.request.path)
    assert post.request.part_order == ["payload_json", "files[0]"]
    # No text: no content key, the file alone.
    assert post.request.json == {"username": "Alice alice", **QUIET}
    assert [(f.filename, f.data) for f in post.files] == [("report.pdf", b"%PDF-1.4 report")]


def test_long_text_is_split_across_webhook_posts(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    words = " ".join(["word"] * 600)  # 2999 characters
    fakes.telegram.push_message(words)

    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    assert all(WEBHOOK_PATH.match(p.request.path) for p in posts)
    assert " ".join(p.content for p in posts) == words
    assert all(len(p.content) <= 2000 for p in posts)


@pytest.mark.parametrize("plainly", [False, True], ids=["invalid-form-body", "message-only"])
def test_a_refused_name_is_posted_once_more_as_telegram_user(fakes, start_bridge, plainly):
    bridge = start_bridge(ON, wait_running=True)
    # Any 400 that names the username is a refusal of the name, however the server words it.
    fakes.discord.webhooks.refuse_names_plainly(plainly)
    fakes.telegram.push_message("hi", first_name="everyone", username=None)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    attempts = executions(fakes)
    assert [(r.status, r.json.get("username")) for r in attempts] == [
        (400, "everyone"), (200, "Telegram user")]
    assert post.content == "[TG] everyone: hi"
    bridge.wait_for_line(re.escape('[Discord] webhook name "everyone" refused by Discord'))


def test_names_holding_words_discord_refuses_are_changed_before_the_post(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    fakes.telegram.push_message("hi", first_name="Clyde", username="discord_fan")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    [attempt] = executions(fakes)
    name = attempt.json["username"]
    # One letter of each word is its Cyrillic look-alike: the name reads the same.
    assert attempt.status == 200 and name == "Clyd\u0435 disc\u043erd_fan"
    assert post.content == "hi"


def test_without_manage_webhooks_the_bot_posts_as_before(fakes, start_bridge):
    fakes.discord.webhooks.forbid(DISCORD_CHANNEL_ID)
    bridge = start_bridge(ON, wait_running=True)
    bridge.wait_for_line(re.escape(f"[Discord] no webhook in channel {DISCORD_CHANNEL_ID}: "))
    assert "Missing Permissions" in bridge.log

    fakes.telegram.push_message("hello")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.request.path == f"/api/v9/channels/{DISCORD_CHANNEL_ID}/messages"
    assert post.content == "[TG] Alice alice: hello"


def test_notices_reposts_and_empty_messages_stay_bot_posts(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    fakes.telegram.push_message("to repost", message_id=71)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    fakes.telegram.push_reaction(71, new=[emoji("\u270d\ufe0f")])
    # A message with nothing in it: nothing a webhook could post.
    fakes.telegram.push_message()

    repost = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert repost.request.path.endswith(f"/channels/{DISCORD_REACTION_CHANNEL_ID}/messages")
    assert repost.content == "[TG] Alice alice: to repost"
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 3)
    assert sorted(p.content for p in bot_posts(fakes)) == ["[TG] Alice alice: ", "реакция поставлена"]


def test_its_own_posts_are_not_relayed_back(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    [hook] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    gateway = fakes.discord.gateway
    # Discord may show a webhook's author without the bot flag: the webhook_id tells.
    echo = make_message_create(DISCORD_CHANNEL_ID, "echo", username="Alice alice")
    echo["webhook_id"] = hook["id"]
    other = make_message_create(DISCORD_CHANNEL_ID, "from another hook")
    other["webhook_id"] = "1500000000000000001"
    gateway.dispatch("MESSAGE_CREATE", echo)
    gateway.dispatch("MESSAGE_CREATE", other)
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "marker")

    fakes.telegram.wait_for_requests("sendMessage", 2)
    time.sleep(1)  # nothing more arrives
    sent = [r.fields.get("text") for r in fakes.telegram.calls("sendMessage")]
    assert sent == ["[DS] carol: from another hook", "[DS] carol: marker"]


def test_a_deleted_webhook_is_made_again(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    [first] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    fakes.discord.webhooks.remove(first["id"])
    fakes.telegram.push_message("after the deletion")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    [second] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    assert second["id"] != first["id"]
    assert post.message["webhook_id"] == second["id"]
    assert post.request.json["username"] == "Alice alice"
    # The new webhook's posts are the bridge's own too.
    echo = make_message_create(DISCORD_CHANNEL_ID, "echo", username="Alice alice")
    echo["webhook_id"] = second["id"]
    fakes.discord.gateway.dispatch("MESSAGE_CREATE", echo)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "marker")
    fakes.telegram.wait_for_requests("sendMessage", 1)
    time.sleep(1)  # nothing more arrives
    assert [r.fields.get("text") for r in fakes.telegram.calls("sendMessage")] == ["[DS] carol: marker"]


def test_avatar_url_goes_with_every_post(fakes, start_bridge):
    avatar = "https://pictures.example/velmora.png?size=128"
    start_bridge(dict(ON, DISCORD_WEBHOOK_AVATAR_URL=avatar), wait_running=True)
    fakes.telegram.push_message("with a face")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.request.json["avatar_url"] == avatar


@pytest.mark.parametrize("value", [
    "ftp://pictures.example/a.png", "https://", "https://a b/c.png",
    # Either token would go out in every webhook post.
    f"https://pictures.example/a.png?key={DISCORD_TOKEN}",
    f"{{telegram}}/file/bot{TELEGRAM_TOKEN}/photos/file_1.jpg",
], ids=["ftp", "no-host", "space", "discord-token", "telegram-file-link"])
def test_an_unusable_avatar_url_stops_start_up(fakes, tmp_path, value):
    value = value.replace("{telegram}", fakes.telegram.url)
    done = run([], with_changes(default_env(fakes, tmp_path), dict(ON, DISCORD_WEBHOOK_AVATAR_URL=value)),
               timeout=10)
    assert done.returncode == 78
    assert "DISCORD_WEBHOOK_AVATAR_URL" in done.stderr
    assert DISCORD_TOKEN not in done.stderr and TELEGRAM_TOKEN not in done.stderr
    assert fakes.discord.requests.items() == []


def test_off_the_bot_posts_and_no_webhook_is_asked_for(fakes, start_bridge):
    start_bridge({"DISCORD_WEBHOOK": "false"}, wait_running=True)
    fakes.telegram.push_message("hello")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.request.path == f"/api/v9/channels/{DISCORD_CHANNEL_ID}/messages"
    assert channel_webhook_calls(fakes) == []
    assert fakes.discord.webhooks.hooks == {}


# ---- --check -------------------------------------------------------------------------------


def test_check_names_manage_webhooks(fakes, tmp_path):
    env = with_changes(default_env(fakes, tmp_path), ON)
    done = run(["--check"], env)
    [line] = [l for l in done.lines if "DISCORD_WEBHOOK" in l]
    assert line.startswith("FAIL") and "lacks Manage Webhooks" in line and "Fix:" in line
    assert done.returncode == 1

    fakes.discord.check.set_role_permissions(DISCORD_GUILD_ID, EVERYONE_DEFAULT | (1 << 29))
    done = run(["--check"], env)
    [line] = [l for l in done.lines if "DISCORD_WEBHOOK" in l]
    assert line.startswith("ok") and "Manage Webhooks" in line
    assert done.returncode == 0, done.stdout
    assert fakes.discord.webhooks.hooks == {}  # the check creates nothing


def test_the_webhook_token_is_never_logged_nor_stored(fakes, start_bridge, tmp_path):
    state = tmp_path / "state.db"
    bridge = start_bridge(dict(ON, STATE_FILE=str(state)), wait_running=True)
    [hook] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    fakes.discord.fail_next(500)  # a repeat, whose line shows the route
    fakes.telegram.push_message("again")

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == "again"
    assert [r.status for r in executions(fakes)] == [500, 200]
    bridge.wait_for_line(re.escape(f"[Discord] POST /webhooks/{hook['id']}/[REDACTED]") + ".*repeating")
    bridge.stop()
    assert hook["token"] not in bridge.log
    for path in tmp_path.glob("state.db*"):
        assert hook["token"].encode() not in path.read_bytes(), path.name


def test_its_own_posts_are_not_read_back_by_a_catch_up(fakes, start_bridge):
    bridge = start_bridge(ON, wait_running=True)
    [hook] = fakes.discord.webhooks.in_channel(DISCORD_CHANNEL_ID)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    fakes.telegram.wait_for_requests("sendMessage", 1)

    # A new session replays nothing; the channel is read back, the webhook's post among the rest.
    gateway.send_invalid_session(resumable=False)
    own = make_message_create(DISCORD_CHANNEL_ID, "echo", username="Alice alice")
    own["webhook_id"] = hook["id"]
    fakes.discord._loop.call(fakes.discord._remember, own)
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "away")
    gateway.wait_for_identify(index=1, timeout=15)
    bridge.wait_for_line(re.escape("[Discord] caught up ") + r"\d+" +
                         re.escape(" message(s) of channel " + DISCORD_CHANNEL_ID))

    gateway.dispatch_message(DISCORD_CHANNEL_ID, "live")
    fakes.telegram.wait_for_requests("sendMessage", 3)
    time.sleep(1)  # nothing more arrives
    assert [r.fields.get("text") for r in fakes.telegram.calls("sendMessage")] == [
        "[DS] carol: before", "[DS] carol: away", "[DS] carol: live"]


def test_a_refused_name_is_posted_again_with_the_whole_file(fakes, start_bridge):
    start_bridge(ON, wait_running=True)
    data = bytes(range(256)) * 64
    fakes.telegram.add_file("doc", "documents/big.bin", data)
    fakes.telegram.push_message(document="doc", first_name="here", username=None)

    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    attempts = executions(fakes)
    assert [(r.status, r.json.get("username")) for r in attempts] == [
        (400, "here"), (200, "Telegram user")]
    assert post.content == "[TG] here: "
    # The upload was read again from its start.
    assert [(f.filename, f.data) for f in post.files] == [("big.bin", data)]
