"""The benchmark's outputs: the Markdown table of results and the latency plot."""

from __future__ import annotations

import math
import platform
from dataclasses import dataclass
from pathlib import Path
from typing import Optional


@dataclass
class Row:
    metric: str
    value: str
    target: str = "—"
    met: Optional[bool] = None  # None: no target

    def cells(self) -> list[str]:
        met = "—" if self.met is None else ("yes" if self.met else "**no**")
        return [self.metric, self.value, self.target, met]


def percentile(values: list[float], share: float) -> float:
    """Nearest-rank percentile (share 0.5 is the median for odd counts)."""
    ordered = sorted(values)
    rank = max(1, math.ceil(share * len(ordered)))
    return ordered[rank - 1]


def median(values: list[float]) -> float:
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def machine_facts() -> list[tuple[str, str]]:
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    ram = "unknown"
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                ram = f"{int(line.split()[1]) / (1 << 20):.1f} GiB"
                break
    except OSError:
        pass
    return [
        ("nproc", str(len(_affinity()))),
        ("CPU model", model),
        ("RAM", ram),
        ("kernel", f"{platform.system()} {platform.release()}"),
        ("Python", platform.python_version()),
    ]


def _affinity() -> set:
    import os

    try:
        return os.sched_getaffinity(0)
    except AttributeError:
        return set(range(os.cpu_count() or 1))


def write_markdown(path: Path, title: str, facts: list[tuple[str, str]], rows: list[Row],
                   notes: list[str]) -> None:
    out = [f"# {title}", "", "## Machine", ""]
    out += [f"- {name}: {value}" for name, value in facts]
    out += ["", "## Results", "", "| metric | value | target | met? |", "|---|---|---|---|"]
    for row in rows:
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in row.cells()) + " |")
    if notes:
        out += ["", "## Notes", ""]
        out += [f"- {note}" for note in notes]
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def plot_latency(path: Path, panels: dict) -> bool:
    """One histogram panel per direction; panels = {direction: {series label: [seconds]}}.

    Returns False when matplotlib is not installed.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    every = [v for series in panels.values() for values in series.values() for v in values if v > 0]
    if not every:
        return False
    low, high = min(every) * 1e3 * 0.8, max(every) * 1e3 * 1.25
    bins = [low * (high / low) ** (i / 60) for i in range(61)]
    fig, axes = plt.subplots(1, len(panels), figsize=(6.5 * len(panels), 4.5), squeeze=False)
    for ax, (direction, series) in zip(axes[0], panels.items()):
        for (label, values), colour in zip(series.items(), ("tab:blue", "tab:orange", "tab:gray")):
            if not values:
                continue
            ms = [v * 1e3 for v in values]
            ax.hist(ms, bins=bins, alpha=0.6, color=colour,
                    label=f"{label} (n={len(ms)}, median {median(ms):.2f} ms, "
                          f"p99 {percentile(ms, 0.99):.2f} ms)")
            ax.axvline(median(ms), color=colour, linestyle="--", linewidth=1)
        ax.set_ylim(top=ax.get_ylim()[1] * 1.4)  # room for the legend
        ax.set_xscale("log")
        ax.set_title(direction)
        ax.set_xlabel("latency, ms (log scale)")
        ax.set_ylabel("messages")
        ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
