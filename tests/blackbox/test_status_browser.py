"""The status page in a real browser: Debian's chromium, headless, driven by selenium through
chromium-driver. It loads with no console error, shows both services and the outboxes, plots the
traffic, and stays readable 360 px wide.

Opt-in (VELMORA_BROWSER_CHECK=1, as scripts/check-status-page sets it): the browser's packages
would not fit the test command's time on a fresh machine. CHROMIUM and CHROMEDRIVER name the
programs when they are not chromium and chromedriver on PATH; VELMORA_SCREENSHOTS, a folder,
keeps a screenshot of each width."""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from fakes import DISCORD_CHANNEL_ID
from test_status_page import (  # noqa: F401 (status_bridge: a fixture)
    relay_both_ways_and_lose_one, status_bridge, wait_status)

if os.environ.get("VELMORA_BROWSER_CHECK") != "1":
    pytest.skip("the browser check runs from scripts/check-status-page", allow_module_level=True)

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def program(variable: str, name: str) -> str:
    path = os.environ.get(variable) or shutil.which(name)
    if not path:
        pytest.fail(f"{name} not found: install it (scripts/install-deps --browser) or set {variable}")
    return path


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp(prefix="velmora-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = program("CHROMIUM", "chromium")
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,1000"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(program("CHROMEDRIVER", "chromedriver")), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def screenshot(driver, name: str) -> None:
    folder = os.environ.get("VELMORA_SCREENSHOTS")
    if not folder:
        return
    height = driver.execute_script("return document.documentElement.scrollHeight")
    width = driver.execute_script("return window.innerWidth")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    Path(folder).mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(Path(folder) / name))


def errors(driver) -> list:
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "ERROR")]


def test_status_page_in_a_browser(fakes, status_bridge, browser):  # noqa: F811
    bridge, base = status_bridge
    fakes.telegram.add_file("doc", "documents/a.pdf", b"%PDF-1.4 a")
    fakes.discord.fail_next(413, {"message": "Request entity too large", "code": 40005})
    fakes.telegram.push_message("with file", document="doc")
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 1)
    relay_both_ways_and_lose_one(fakes, bridge)
    wait_status(base, lambda s: len(s["failures"]) == 2)

    browser.get(base + "/")
    assert browser.title == "Velmora status"
    assert errors(browser) == []
    for section in ("telegram", "discord"):
        assert browser.find_element(By.ID, section).is_displayed()
    text = browser.find_element(By.TAG_NAME, "body").text
    assert "Telegram polling" in text and "Discord gateway" in text
    rows = browser.find_elements(By.CSS_SELECTOR, "#outboxes tbody tr")
    assert [r.find_elements(By.TAG_NAME, "td")[0].text for r in rows] == [
        "main_channel", "reaction_channel", "telegram_chat"]
    for direction in ("telegram_to_discord", "discord_to_telegram"):
        bars = browser.find_elements(By.CSS_SELECTOR, f"#plot-{direction} svg line.d")
        assert bars and all(b.size["height"] > 0 for b in bars), direction
    assert browser.find_elements(By.CSS_SELECTOR, "#plot-discord_to_telegram svg line.l")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#failures tbody tr")) == 2
    screenshot(browser, "status-1280.png")

    # A phone's width: nothing wider than the screen, the text not shrunk away.
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 360, "height": 740, "deviceScaleFactor": 1, "mobile": True})
    browser.get(base + "/")
    assert browser.execute_script("return window.innerWidth") == 360
    assert browser.execute_script("return document.documentElement.scrollWidth") <= 360
    for element in browser.find_elements(By.CSS_SELECTOR, "h2, dt, dd, td, figcaption"):
        box = element.rect
        assert box["x"] >= 0 and box["x"] + box["width"] <= 360 + 0.5, element.text
    size = browser.execute_script(
        "return parseFloat(getComputedStyle(document.querySelector('td')).fontSize)")
    assert size >= 12
    assert errors(browser) == []
    screenshot(browser, "status-360.png")
