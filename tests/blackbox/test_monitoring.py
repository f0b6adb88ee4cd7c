"""The Grafana dashboard and the Prometheus alert rules in monitoring/: the rules pass promtool
(syntax and their own unit tests), and every query of both names only metrics and labels the
bridge exports."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
from pathlib import Path

from test_metrics import get
from test_status_page import status_bridge  # noqa: F401 (fixture)

ROOT = Path(__file__).resolve().parents[2]
DASHBOARD = ROOT / "monitoring" / "velmora-dashboard.json"
RULES = ROOT / "monitoring" / "velmora-rules.yml"
RULES_TESTS = ROOT / "tests" / "monitoring" / "velmora-rules.test.yml"
# Prometheus's own, for the scrape itself; the scrape adds its two labels to every series.
PROMETHEUS_METRICS = {"up"}
SCRAPE_LABELS = {"instance", "job"}
METRIC = re.compile(r"\b(?:velmora|process)_[a-z0-9_]+\b|\bup\b(?=\{)")
GROUPING = re.compile(r"\b(?:by|without)\s*\(([^)]*)\)")
LEGEND_LABEL = re.compile(r"\{\{\s*([a-z_]+)\s*\}\}")


def promtool(*args: str) -> subprocess.CompletedProcess:
    tool = shutil.which("promtool")
    assert tool, "promtool not found: scripts/install-deps --test installs Debian's prometheus"
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60, cwd=ROOT)


def test_rules_pass_promtool():
    checked = promtool("check", "rules", str(RULES))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    tested = promtool("test", "rules", str(RULES_TESTS))
    assert tested.returncode == 0, tested.stdout + tested.stderr


def panels(dashboard: dict):
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def dashboard_queries(dashboard: dict) -> list[str]:
    queries = [t["expr"] for p in panels(dashboard) for t in p.get("targets", [])]
    queries += [v["definition"] for v in dashboard["templating"]["list"] if v["type"] == "query"]
    return queries


def test_dashboard_imports_with_a_data_source_variable():
    dashboard = json.loads(DASHBOARD.read_text())
    assert dashboard["schemaVersion"] >= 36  # Grafana 9
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    assert (variables["datasource"]["type"], variables["datasource"]["query"]) == ("datasource", "prometheus")
    ids = [p["id"] for p in panels(dashboard)]
    assert len(ids) == len(set(ids))
    for panel in panels(dashboard):
        box = panel["gridPos"]
        assert box["x"] + box["w"] <= 24, panel["title"]
        for target in [panel] * ("targets" in panel) + panel.get("targets", []):
            assert target["datasource"] == {"type": "prometheus", "uid": "${datasource}"}, panel["title"]


def test_queries_name_only_exported_metrics(fakes, status_bridge):  # noqa: F811
    _, base = status_bridge
    exposition = get(base + "/metrics")[2]
    exported = set(re.findall(r"^# TYPE (\S+) ", exposition, re.M)) | PROMETHEUS_METRICS
    labels = set(re.findall(r"[{,]([a-z_]+)=", exposition)) | SCRAPE_LABELS
    dashboard = json.loads(DASHBOARD.read_text())
    sources = {"dashboard": dashboard_queries(dashboard), "rules": [RULES.read_text()]}
    for source, queries in sources.items():
        named = {m for q in queries for m in METRIC.findall(q)}
        assert named, source
        assert named <= exported, (source, sorted(named - exported))
        grouped = {label.strip() for q in queries for g in GROUPING.findall(q) for label in g.split(",")}
        assert grouped <= labels, (source, sorted(grouped - labels))
    legends = {label for p in panels(dashboard) for t in p.get("targets", [])
               for label in LEGEND_LABEL.findall(t.get("legendFormat", ""))}
    assert legends <= labels, sorted(legends - labels)
