"""Relays measured one at a time (latency) and in bulk (throughput), timed by the fakes."""

from __future__ import annotations

import re
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

from bench_services import Services
from fakes import DISCORD_CHANNEL_ID, make_message_create, make_message_update

MARKER = re.compile(r"\b([a-z0-9]+-\d{6})\b")
FILLER = "the quick brown fox jumps over the lazy dog, twice"


def markers_in(*texts) -> list[str]:
    return [m for text in texts if text for m in MARKER.findall(text)]


class Arrivals:
    """Markers of relayed posts recorded by a fake, with the time each was read in full."""

    def __init__(self, log, extract: Callable, when: Callable) -> None:
        self._log = log
        self._extract = extract
        self._when = when
        self._seen = len(log)
        self.times: dict[str, float] = {}
        self.items: dict[str, object] = {}

    def update(self) -> dict:
        items = self._log.items()
        for item in items[self._seen:]:
            for marker in self._extract(item):
                if marker not in self.times:
                    self.times[marker] = self._when(item)
                    self.items[marker] = item
        self._seen = len(items)
        return self.times

    def wait(self, markers: list[str], timeout: float, stall: Optional[float] = None) -> bool:
        """Waits for every marker; gives up after `timeout` (or `stall` without progress)."""
        deadline = time.monotonic() + timeout
        last_count, last_change = -1, time.monotonic()
        interval = 0.0005 if len(markers) == 1 else 0.02
        while True:
            times = self.update()
            count = sum(1 for m in markers if m in times)
            now = time.monotonic()
            if count == len(markers):
                return True
            if count != last_count:
                last_count, last_change = count, now
            if now > deadline or (stall is not None and now - last_change > stall):
                return False
            time.sleep(interval)


def discord_arrivals(services: Services) -> Arrivals:
    def extract(created):
        return markers_in(created.content, *(f.filename for f in created.files))

    return Arrivals(services.discord.messages, extract, lambda created: created.request.completed)


def telegram_arrivals(services: Services) -> Arrivals:
    def extract(request):
        if not request.extra.get("api_method", "").lower().startswith("send"):
            return []
        return markers_in(request.fields.get("text"), request.fields.get("caption"))

    return Arrivals(services.telegram.requests, extract, lambda request: request.completed)


def poll_answer_times(services: Services) -> dict[int, float]:
    """update_id -> when the getUpdates answer that first carried it was handed over."""
    times: dict[int, float] = {}
    for request in services.telegram.calls("getUpdates"):
        answered = request.extra.get("answered_at")
        for uid in request.extra.get("update_ids", []) if answered is not None else []:
            times[uid] = min(times.get(uid, answered), answered)
    return times


def dispatch_times(services: Services) -> dict[str, float]:
    """marker -> when the MESSAGE_CREATE frame carrying it was written."""
    times: dict[str, float] = {}
    for sent in services.gateway.sent.items():
        if sent.t == "MESSAGE_CREATE" and isinstance(sent.d, dict):
            for marker in markers_in(sent.d.get("content")):
                times.setdefault(marker, sent.time)
    return times


@dataclass
class Outcome:
    """One measured series: latencies (s) or a rate, and how many were lost."""

    wanted: int
    latencies: list = field(default_factory=list)
    by_marker: dict = field(default_factory=dict)  # marker -> latency
    own_work: list = field(default_factory=list)  # a minimal relay's own share, taken off (s)
    rate: Optional[float] = None
    lost: int = 0
    note: str = ""


def marker(tag: str, i: int) -> str:
    return f"{tag}-{i:06d}"


def timed(outcome: Outcome, markers: list[str], starts: dict, ends: dict) -> Outcome:
    outcome.by_marker = {m: ends[m] - starts[m] for m in markers if m in starts and m in ends}
    outcome.latencies = list(outcome.by_marker.values())
    outcome.lost = outcome.wanted - len(outcome.latencies)
    return outcome


# ---- relays -----------------------------------------------------------------------------------


def t2d_update(tag: str, i: int, services: Services, photo: Optional[bytes]) -> dict:
    m = marker(tag, i)
    if photo is None:
        return make_message_update(f"{m} {FILLER}")
    file_id = f"photo-{m}"
    services.telegram.add_file(file_id, f"photos/{m}.jpg", photo, "image/jpeg")
    return make_message_update(None, photo=[file_id])


def d2t_event(tag: str, i: int, services: Services, photo: Optional[bytes]) -> dict:
    m = marker(tag, i)
    if photo is None:
        return make_message_create(DISCORD_CHANNEL_ID, f"{m} {FILLER}")
    url = services.media.add(f"/attachments/{m}.jpg", photo, content_type="image/jpeg")
    return make_message_create(DISCORD_CHANNEL_ID, m, attachments=[url])


def latency_t2d(services: Services, tag: str, count: int, timeout: float,
                photo: Optional[bytes] = None) -> Outcome:
    """One message at a time: the next update is pushed once the previous post arrived."""
    arrivals = discord_arrivals(services)
    uid_of: dict[str, int] = {}
    outcome = Outcome(count)
    for i in range(count):
        update = t2d_update(tag, i, services, photo)
        uid_of[marker(tag, i)] = services.telegram.push_update(update)
        if not arrivals.wait([marker(tag, i)], timeout):
            outcome.note = f"{marker(tag, i)} did not arrive within {timeout:g}s"
            break
    answered = poll_answer_times(services)
    starts = {m: answered[uid] for m, uid in uid_of.items() if uid in answered}
    return timed(outcome, list(uid_of), starts, arrivals.update())


def latency_d2t(services: Services, tag: str, count: int, timeout: float,
                photo: Optional[bytes] = None) -> Outcome:
    arrivals = telegram_arrivals(services)
    outcome = Outcome(count)
    sent = []
    for i in range(count):
        event = d2t_event(tag, i, services, photo)
        services.gateway.dispatch("MESSAGE_CREATE", event)
        sent.append(marker(tag, i))
        if not arrivals.wait([marker(tag, i)], timeout):
            outcome.note = f"{marker(tag, i)} did not arrive within {timeout:g}s"
            break
    return timed(outcome, sent, dispatch_times(services), arrivals.update())


def throughput_t2d(services: Services, tag: str, count: int) -> Outcome:
    """All updates queued at once; the relay takes them 100 per poll."""
    arrivals = discord_arrivals(services)
    markers = [marker(tag, i) for i in range(count)]
    updates = [make_message_update(f"{m} {FILLER}") for m in markers]
    uids = services.telegram.push_updates(updates)
    arrivals.wait(markers, timeout=600, stall=20)
    answered = poll_answer_times(services)
    starts = [answered[u] for u in uids if u in answered]
    wanted = set(markers)
    ends = [t for m, t in arrivals.update().items() if m in wanted]
    return _rate(count, starts, ends)


def throughput_d2t(services: Services, tag: str, count: int) -> Outcome:
    """A burst of MESSAGE_CREATE events, written back to back."""
    arrivals = telegram_arrivals(services)
    markers = [marker(tag, i) for i in range(count)]
    services.gateway.dispatch_many(
        "MESSAGE_CREATE",
        [make_message_create(DISCORD_CHANNEL_ID, f"{m} {FILLER}") for m in markers])
    arrivals.wait(markers, timeout=600, stall=20)
    dispatched = dispatch_times(services)
    starts = [dispatched[m] for m in markers if m in dispatched]
    wanted = set(markers)
    ends = [t for m, t in arrivals.update().items() if m in wanted]
    return _rate(count, starts, ends)


def _rate(count: int, starts: list, ends: list) -> Outcome:
    outcome = Outcome(count, lost=count - len(ends))
    if starts and ends and max(ends) > min(starts):
        outcome.rate = len(ends) / (max(ends) - min(starts))
    return outcome
