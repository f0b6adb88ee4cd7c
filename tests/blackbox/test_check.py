"""`velmora --check` against the fakes: one line per check, exit 0 only when everything the
bridge needs works; each failure names the variable to fix (and, for a switch in a service's
own settings, the token whose bot needs it). It relays nothing and opens no gateway session."""

from __future__ import annotations

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_GUILD_ID, DISCORD_REACTION_CHANNEL_ID, DISCORD_TOKEN, TELEGRAM_TOKEN, closed_port_url
from fakes.check_endpoints import (
    ADMINISTRATOR,
    ATTACH_FILES,
    AsNumber,
    BOT_ROLE_ID,
    EVERYONE_DEFAULT,
    GATEWAY_MESSAGE_CONTENT,
    SEND_MESSAGES,
    VIEW_CHANNEL,
)
from velmora_cli import default_env, run, with_changes

BOT_USER_ID = "1200000000000000001"


def check(fakes, tmp_path, changes=None):
    done = run(["--check"], with_changes(default_env(fakes, tmp_path), changes))
    for token in (TELEGRAM_TOKEN, DISCORD_TOKEN):
        assert token not in done.stdout + done.stderr
    return done


def failures(done) -> list[str]:
    return [line for line in done.lines if line.startswith("FAIL")]


def assert_nothing_relayed(fakes):
    assert fakes.telegram.calls("getUpdates") == []
    assert fakes.telegram.calls("sendMessage") == []
    assert fakes.discord.created() == []
    assert fakes.discord.gateway.connections.items() == []


def test_everything_right_passes(fakes, tmp_path):
    done = check(fakes, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert failures(done) == []
    assert done.lines[-1] == "All checks passed."
    text = done.stdout
    assert "TELEGRAM_TOKEN: bot @velmora_test_bot" in text
    assert 'supergroup "Velmora"' in text
    assert "DISCORD_TOKEN: bot velmora-test" in text
    assert "Message Content intent is on" in text
    for channel in (DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID):
        assert f"{channel}: #channel-{channel[-4:]} in \"Velmora Test\"" in text
    assert 'Trigger reaction "✍"' in text
    assert_nothing_relayed(fakes)


def privacy_on(fakes):
    fakes.telegram.check.set_privacy_mode(True)


def not_admin(fakes):
    fakes.telegram.check.set_bot_status("member")


def chat_unknown(fakes):
    fakes.telegram.check.remove_chat()


def content_off(fakes):
    fakes.discord.check.set_application_flags(0)


def deny_send_in_main(fakes):
    overwrite = {"id": DISCORD_GUILD_ID, "type": 0, "allow": 0, "deny": SEND_MESSAGES}
    fakes.discord.check.set_overwrites(DISCORD_CHANNEL_ID, [overwrite])


def deny_attach_to_bot_role_in_reaction_channel(fakes):
    overwrite = {"id": BOT_ROLE_ID, "type": 0, "allow": 0, "deny": ATTACH_FILES}
    fakes.discord.check.set_overwrites(DISCORD_REACTION_CHANNEL_ID, [overwrite])


def hide_main(fakes):
    fakes.discord.check.hide_channel(DISCORD_CHANNEL_ID)


def no_view_for_everyone(fakes):
    fakes.discord.check.set_role_permissions(DISCORD_GUILD_ID, EVERYONE_DEFAULT & ~VIEW_CHANNEL)


# (setup, environment changes, the variable the failure names, words it must hold)
FAILURES = [
    pytest.param(privacy_on, None, "TELEGRAM_TOKEN", ["privacy mode is on", "/setprivacy", "Disable"],
                 id="privacy-mode-on"),
    pytest.param(not_admin, None, "TELEGRAM_CHAT_ID", ["TELEGRAM_TOKEN", "a member", "not an administrator"],
                 id="bot-not-administrator"),
    pytest.param(chat_unknown, None, "TELEGRAM_CHAT_ID", ["chat not found"], id="chat-not-found"),
    pytest.param(None, {"TELEGRAM_CHAT_ID": "-100abc"}, "TELEGRAM_CHAT_ID", ["not a chat ID"],
                 id="chat-id-not-a-number"),
    pytest.param(None, {"TELEGRAM_TOKEN": "123456:WRONG-token-value"}, "TELEGRAM_TOKEN", ["Unauthorized"],
                 id="telegram-token-refused"),
    pytest.param(None, {"DISCORD_TOKEN": "WRONG.discord.token"}, "DISCORD_TOKEN", ["401", "Unauthorized"],
                 id="discord-token-refused"),
    pytest.param(content_off, None, "DISCORD_TOKEN", ["Message Content", "Privileged Gateway Intents"],
                 id="message-content-off"),
    pytest.param(deny_send_in_main, None, "DISCORD_CHANNEL_ID", ["lacks Send Messages, Attach Files", "DISCORD_TOKEN"],
                 id="main-channel-without-send-messages"),
    pytest.param(deny_attach_to_bot_role_in_reaction_channel, None, "DISCORD_REACTION_CHANNEL_ID",
                 ["lacks Attach Files."], id="reaction-channel-without-attach-files"),
    pytest.param(no_view_for_everyone, None, "DISCORD_CHANNEL_ID",
                 ["lacks View Channel, Send Messages, Attach Files, Read Message History"],
                 id="no-view-channel-anywhere"),
    pytest.param(hide_main, None, "DISCORD_CHANNEL_ID", ["cannot open it", "403", "Missing Access"],
                 id="main-channel-unreachable"),
    pytest.param(None, {"DISCORD_REACTION_CHANNEL_ID": "1100000000000000099"}, "DISCORD_REACTION_CHANNEL_ID",
                 ["404", "Unknown Channel"], id="reaction-channel-unknown"),
    pytest.param(None, {"DISCORD_CHANNEL_ID": "../users/@me"}, "DISCORD_CHANNEL_ID",
                 ["not a Discord channel ID"], id="channel-id-not-an-id"),
    pytest.param(None, {"TELEGRAM_DUPLICATE_REACTION": "\ufe0f"}, "TELEGRAM_DUPLICATE_REACTION",
                 ["no reaction can match"], id="trigger-reaction-empty-after-normalising"),
    pytest.param(None, {"HTTP_STALL_TIMEOUT": "0"}, "HTTP_STALL_TIMEOUT", ["1 to 86400"],
                 id="invalid-setting"),
]

# Without View Channel for @everyone both channels fail; every other case fails one check.
FAILS_TWICE = {no_view_for_everyone}


@pytest.mark.parametrize("setup, changes, variable, words", FAILURES)
def test_each_failure_names_the_variable_to_fix(fakes, tmp_path, setup, changes, variable, words):
    if setup:
        setup(fakes)
    done = check(fakes, tmp_path, changes)
    assert done.returncode == 1, done.stdout
    failed = failures(done)
    assert len(failed) == (2 if setup in FAILS_TWICE else 1), done.stdout
    assert variable in failed[0], done.stdout
    for word in words:
        assert word in failed[0], done.stdout
    assert done.lines[-1].endswith("failed.")
    assert_nothing_relayed(fakes)


@pytest.mark.parametrize(
    "setup",
    [
        # @everyone may not send in the channel, but the bot's role is allowed back in.
        pytest.param(lambda f: f.discord.check.set_overwrites(DISCORD_CHANNEL_ID, [
            {"id": DISCORD_GUILD_ID, "type": 0, "deny": SEND_MESSAGES},
            {"id": BOT_ROLE_ID, "type": 0, "allow": SEND_MESSAGES},
        ]), id="role-overwrite-allows-back"),
        # A member overwrite for the bot itself comes last and wins over its role's deny.
        pytest.param(lambda f: f.discord.check.set_overwrites(DISCORD_CHANNEL_ID, [
            {"id": BOT_ROLE_ID, "type": 0, "deny": SEND_MESSAGES | ATTACH_FILES},
            {"id": BOT_USER_ID, "type": 1, "allow": SEND_MESSAGES | ATTACH_FILES},
        ]), id="member-overwrite-wins"),
        # Administrator overrides every overwrite.
        pytest.param(lambda f: (
            f.discord.check.set_role_permissions(BOT_ROLE_ID, ADMINISTRATOR),
            f.discord.check.set_overwrites(DISCORD_CHANNEL_ID, [
                {"id": BOT_USER_ID, "type": 1, "deny": VIEW_CHANNEL | SEND_MESSAGES}]),
        ), id="administrator"),
        pytest.param(lambda f: f.discord.check.set_application_flags(GATEWAY_MESSAGE_CONTENT),
                     id="message-content-verified-flag"),
        pytest.param(lambda f: f.telegram.check.set_bot_status("creator"), id="bot-is-creator"),
    ],
)
def test_rights_granted_another_way_pass(fakes, tmp_path, setup):
    setup(fakes)
    done = check(fakes, tmp_path)
    assert done.returncode == 0, done.stdout
    assert failures(done) == []


def test_dependent_checks_are_skipped_when_a_token_fails(fakes, tmp_path):
    done = check(fakes, tmp_path, {"TELEGRAM_TOKEN": "123456:WRONG-token", "DISCORD_TOKEN": "WRONG.discord.token"})
    assert done.returncode == 1
    assert [line.split(":")[0] for line in failures(done)] == ["FAIL  TELEGRAM_TOKEN", "FAIL  DISCORD_TOKEN"]
    assert sum(1 for line in done.lines if line.startswith("skip")) == 2
    # Nothing was asked on behalf of a chat or channel with a refused token.
    assert fakes.telegram.calls("getChat") == []
    assert not [r for r in fakes.discord.requests.items() if "/channels/" in r.path]


@pytest.mark.parametrize("missing", ["TELEGRAM_TOKEN", "DISCORD_TOKEN"])
def test_missing_token_fails_without_contacting_anything(fakes, tmp_path, missing):
    done = check(fakes, tmp_path, {missing: None})
    assert done.returncode == 1
    assert failures(done) == [f"FAIL  {missing} is not set."]
    assert fakes.telegram.requests.items() == [] and fakes.discord.requests.items() == []


def test_empty_optional_identifiers_are_notes_not_failures(fakes, tmp_path):
    done = check(fakes, tmp_path, {"TELEGRAM_CHAT_ID": None, "DISCORD_CHANNEL_ID": None,
                                   "DISCORD_REACTION_CHANNEL_ID": ""})
    assert done.returncode == 0, done.stdout
    notes = [line for line in done.lines if line.startswith("note")]
    assert [n.split()[1] for n in notes] == ["TELEGRAM_CHAT_ID", "DISCORD_CHANNEL_ID", "DISCORD_REACTION_CHANNEL_ID"]


@pytest.mark.parametrize("variable, service, url", [
    ("TELEGRAM_TOKEN", "Telegram", "TELEGRAM_API_URL"),
    ("DISCORD_TOKEN", "Discord", "DISCORD_API_URL"),
])
def test_unreachable_service_is_not_blamed_on_the_token(fakes, tmp_path, variable, service, url):
    # Nothing listens there: the token never reached the service.
    done = check(fakes, tmp_path, {url: closed_port_url("")})
    assert done.returncode == 1
    [line] = [line for line in failures(done) if line.startswith(f"FAIL  {variable}")]
    assert f"cannot reach {service}" in line and url in line, line
    assert "did not accept" not in line and "Copy the token" not in line, line


def test_service_error_is_neither_the_token_nor_the_network(fakes, tmp_path):
    fakes.telegram.fail_next("getMe", 500, {"ok": False, "error_code": 500,
                                            "description": "Internal Server Error"})
    done = check(fakes, tmp_path)
    [line] = [line for line in failures(done) if line.startswith("FAIL  TELEGRAM_TOKEN")]
    assert "answered getMe with an error (Internal Server Error)" in line, line
    assert "cannot reach" not in line and "Copy the token" not in line, line


# ---- answers that cannot be judged -------------------------------------------------------------


@pytest.mark.parametrize("setup", [
    pytest.param(lambda f: f.discord.check.set_role_permissions(BOT_ROLE_ID, "18446744073709551616"),
                 id="role-above-64-bits"),
    pytest.param(lambda f: f.discord.check.set_role_permissions(DISCORD_GUILD_ID, "-1"), id="role-negative"),
    pytest.param(lambda f: f.discord.check.set_role_permissions(BOT_ROLE_ID, AsNumber(1024)), id="role-number"),
    # A deny that is not understood must not pass for "nothing denied".
    pytest.param(lambda f: f.discord.check.set_overwrites(DISCORD_CHANNEL_ID, [
        {"id": DISCORD_GUILD_ID, "type": 0, "allow": 0, "deny": "36893488147419103232"}]),
        id="overwrite-deny-above-64-bits"),
])
def test_malformed_permission_sets_are_reported_as_such(fakes, tmp_path, setup):
    setup(fakes)
    done = check(fakes, tmp_path)
    assert done.returncode == 1, done.stdout
    failed = failures(done)
    assert failed and all("Discord's answer is malformed" in line for line in failed), done.stdout
    assert all("lacks" not in line for line in failed), done.stdout
    assert any(line.startswith(f"FAIL  DISCORD_CHANNEL_ID {DISCORD_CHANNEL_ID}") for line in failed), done.stdout


def test_privacy_mode_not_stated_by_getme_is_not_called_on(fakes, tmp_path):
    fakes.telegram._loop.call(fakes.telegram.bot_user.pop, "can_read_all_group_messages", None)
    done = check(fakes, tmp_path)
    assert "privacy mode is on" not in done.stdout
    notes = [line for line in done.lines if line.startswith("note") and "privacy mode" in line]
    assert len(notes) == 1 and "cannot tell" in notes[0], done.stdout
    assert done.returncode == 0, done.stdout


def test_a_server_with_100000_roles_is_checked(fakes, tmp_path):
    many = [str(1150000000000000000 + i) for i in range(100_000)]
    for role in many:
        fakes.discord.check._roles[role] = 0  # before the run: no request is served yet
    fakes.discord.check.set_member_roles([BOT_ROLE_ID] + many)
    done = check(fakes, tmp_path)
    assert done.returncode == 0, done.stdout
    assert failures(done) == []
