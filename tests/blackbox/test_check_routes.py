"""`velmora --check` with routes: every route's chat (reachable, the bot's rights there as its
direction needs them), its channel's permissions and its reaction channel are checked, each line
starting with the route it is about; the one pair's settings are not asked for."""

from __future__ import annotations

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_GUILD_ID, DISCORD_REACTION_CHANNEL_ID, TELEGRAM_CHAT_ID
from fakes.check_endpoints import SEND_MESSAGES
from velmora_cli import default_env, run, with_changes

ANNOUNCE_CHAT, ANNOUNCE_CHANNEL = -1002, "1100000000000000012"
TEAM_CHAT, TEAM_CHANNEL = -1003, "1100000000000000013"
BOTH = f"route {TELEGRAM_CHAT_ID}<>{DISCORD_CHANNEL_ID}: "
ANNOUNCE = f"route {ANNOUNCE_CHAT}>{ANNOUNCE_CHANNEL}: "
TEAM = f"route {TEAM_CHAT}<{TEAM_CHANNEL}: "
PERMITTED = "the bot may View Channel, Send Messages, Attach Files and Read Message History."


def where(channel: str) -> str:
    return f'#channel-{channel[-4:]} in "Velmora Test"'


def routed(fakes, team_status="member", announce_status="administrator"):
    fakes.telegram.check.add_chat(ANNOUNCE_CHAT, "Announcements", status=announce_status)
    fakes.telegram.check.add_chat(TEAM_CHAT, "Team", status=team_status)
    for channel in (ANNOUNCE_CHANNEL, TEAM_CHANNEL):
        fakes.discord.add_channel(channel)


def check(fakes, tmp_path, routes: str):
    env = with_changes(default_env(fakes, tmp_path),
                       {"TELEGRAM_CHAT_ID": None, "DISCORD_CHANNEL_ID": None, "ROUTES": routes})
    return run(["--check"], env)


ROUTES = (f"{TELEGRAM_CHAT_ID}<>{DISCORD_CHANNEL_ID}; {ANNOUNCE_CHAT}>{ANNOUNCE_CHANNEL} trigger=🔥; "
          f"{TEAM_CHAT}<{TEAM_CHANNEL}")


def test_every_route_is_checked_and_named(fakes, tmp_path):
    routed(fakes)
    done = check(fakes, tmp_path, ROUTES)

    assert done.returncode == 0, done.stdout + done.stderr
    for line in [
        f'ok    {BOTH}chat {TELEGRAM_CHAT_ID}: supergroup "Velmora"',
        f'ok    {BOTH}the bot is an administrator of "Velmora": reaction updates arrive.',
        f'ok    {ANNOUNCE}chat {ANNOUNCE_CHAT}: supergroup "Announcements"',
        f'ok    {ANNOUNCE}the bot is an administrator of "Announcements": reaction updates arrive.',
        f'ok    {TEAM}chat {TEAM_CHAT}: supergroup "Team"',
        # Only Discord messages go to the team's chat: a member may post them.
        f'ok    {TEAM}the bot is a member of "Team": it may post there.',
        f"ok    {BOTH}channel {DISCORD_CHANNEL_ID}: {where(DISCORD_CHANNEL_ID)}; {PERMITTED}",
        f"ok    {BOTH}reactions {DISCORD_REACTION_CHANNEL_ID}: {where(DISCORD_REACTION_CHANNEL_ID)}; {PERMITTED}",
        f"ok    {ANNOUNCE}channel {ANNOUNCE_CHANNEL}: {where(ANNOUNCE_CHANNEL)}; {PERMITTED}",
        f"ok    {ANNOUNCE}reactions {DISCORD_REACTION_CHANNEL_ID}: {where(DISCORD_REACTION_CHANNEL_ID)}; {PERMITTED}",
        f"ok    {TEAM}channel {TEAM_CHANNEL}: {where(TEAM_CHANNEL)}; {PERMITTED}",
        f'ok    {ANNOUNCE}trigger reaction "🔥" (trigger "🔥").',
        "All checks passed.",
    ]:
        assert line in done.lines, done.stdout
    # A route to Telegram only has no reaction channel to check.
    assert not any(line.startswith(f"ok    {TEAM}reactions") for line in done.lines)
    for variable in ("TELEGRAM_CHAT_ID", "DISCORD_CHANNEL_ID"):
        assert variable not in done.stdout
    assert fakes.discord.gateway.connections.items() == []
    assert fakes.telegram.calls("getUpdates") == []


def hide_announce_channel(fakes):
    fakes.discord.check.hide_channel(ANNOUNCE_CHANNEL)


def deny_send_in_reaction_channel(fakes):
    overwrite = {"id": DISCORD_GUILD_ID, "type": 0, "allow": 0, "deny": SEND_MESSAGES}
    fakes.discord.check.set_overwrites(DISCORD_REACTION_CHANNEL_ID, [overwrite])


# (a fault, the routes, the one failure's start, and how many routes it fails for)
FAULTS = [
    pytest.param(lambda fakes: routed(fakes, announce_status="member"), ROUTES,
                 f"FAIL  {ANNOUNCE}chat {ANNOUNCE_CHAT}: the bot of TELEGRAM_TOKEN is a member of "
                 '"Announcements", not an administrator; Telegram sends reaction updates only to administrators.',
                 1, id="source-chat-without-administrator"),
    pytest.param(lambda fakes: routed(fakes, team_status="left"), ROUTES,
                 f'FAIL  {TEAM}chat {TEAM_CHAT}: the bot of TELEGRAM_TOKEN is not a member of "Team" ("left"), '
                 "so it cannot post there. Fix: add @velmora_test_bot to the chat.",
                 1, id="destination-chat-left"),
    pytest.param(lambda fakes: (routed(fakes), fakes.telegram.check.remove_chat(TEAM_CHAT)), ROUTES,
                 f"FAIL  {TEAM}chat {TEAM_CHAT}: Telegram says ", 1, id="chat-unknown"),
    pytest.param(lambda fakes: (routed(fakes), hide_announce_channel(fakes)), ROUTES,
                 f"FAIL  {ANNOUNCE}channel {ANNOUNCE_CHANNEL}: the bot of DISCORD_TOKEN cannot open it", 1,
                 id="channel-hidden"),
    pytest.param(lambda fakes: (routed(fakes), deny_send_in_reaction_channel(fakes)), ROUTES,
                 f"FAIL  {BOTH}reactions {DISCORD_REACTION_CHANNEL_ID}: {where(DISCORD_REACTION_CHANNEL_ID)}; "
                 "the bot of DISCORD_TOKEN lacks Send Messages, Attach Files.", 2, id="reaction-channel-without-send"),
    pytest.param(routed, ROUTES.replace("trigger=🔥", "webhook=on"),
                 f"FAIL  {ANNOUNCE}webhook: the bot of DISCORD_TOKEN lacks Manage Webhooks in {ANNOUNCE_CHANNEL} "
                 f"({where(ANNOUNCE_CHANNEL)}), so it cannot create its webhook and posts as the bot.",
                 1, id="webhook-without-manage-webhooks"),
]


@pytest.mark.parametrize("fault, routes, failure, routes_failing", FAULTS)
def test_a_failure_names_its_route(fakes, tmp_path, fault, routes, failure, routes_failing):
    fault(fakes)
    done = check(fakes, tmp_path, routes)

    assert done.returncode == 1, done.stdout
    failed = [line for line in done.lines if line.startswith("FAIL")]
    assert len(failed) == routes_failing, done.stdout
    assert failed[0].startswith(failure), done.stdout
    assert done.lines[-1] == f"{routes_failing} check{'' if routes_failing == 1 else 's'} failed."
