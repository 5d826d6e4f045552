"""The page's watched folders in Chromium (headless, through WebDriver), failing on any console error: a folder
watched from the page after a confirmation, an image dropped into it arriving compressed in the list with the
real tools and counted, the images already there left alone, a folder gone listed with its reason, and a stop."""
import os

import requests

from images import png_bytes
from test_page import CHROMIUM, browser, pytestmark  # noqa: F401 (fixture, marks)
from test_settings import config_env, get_settings, post_json

if CHROMIUM is not None:
    from selenium.webdriver.common.by import By

SHOTS = os.environ.get("PAGE_SHOTS", "")


def section(browser):
    """What the watched folders' section shows."""
    return browser.js("""const b = document.getElementById('watch-folder');
        return {button: b.textContent, enabled: !b.disabled, note: document.getElementById('watched-note').textContent,
                folders: [...document.querySelectorAll('#watched-list li.watched-folder')].map(li => ({
                    path: li.dataset.path, state: li.dataset.state, name: li.querySelector('.watched-name').title,
                    stateText: li.querySelector('.watched-state').textContent,
                    count: li.querySelector('.count').textContent})),
                summary: document.getElementById('watched-summary').textContent}""")


def test_watch_from_the_page_an_image_arrives_compressed_and_counted_then_stop(start_server, browser, tmp_path):
    env = config_env(tmp_path)
    server = start_server(env=env)
    assert post_json(server, "/settings", {"watchSettleSeconds": 1}).status_code == 200
    shots = tmp_path / "shots"
    shots.mkdir()
    before = png_bytes(96, 64, seed=1)
    (shots / "before.png").write_bytes(before)

    browser.open(server.base)
    browser.wait("the empty list", lambda: section(browser)["summary"].startswith("None yet:"))
    # The setting the watcher waits for shows among the others, as saved.
    assert browser.js("return document.getElementById('watch-settle-setting').hidden") is False
    assert browser.by_id("set-watch-settle").get_property("value") == "1"
    # Changed from the panel; a value the service refuses shows its text and the field goes back.
    for value, status in (("4000", "Not saved: "),
                          ("0", "Saved: a file in a watched folder is compressed once unchanged for 0 s.")):
        browser.js("document.getElementById('settings-status').textContent = '';"
                   "const e = document.getElementById('set-watch-settle'); e.value = arguments[0];"
                   "e.dispatchEvent(new Event('change'))", value)
        browser.wait(f"the answer to {value}", lambda: browser.text("settings-status").startswith(status))
    assert browser.by_id("set-watch-settle").get_property("value") == "0"
    assert get_settings(server)["watchSettleSeconds"] == 0
    browser.allowed_errors = [r"/settings - Failed to load resource: .* 400"]

    browser.browse_to(str(shots))
    browser.wait("the button", lambda: section(browser)["enabled"])
    assert section(browser)["button"] == "Watch this folder"
    browser.by_id("watch-folder").click()
    title, text = browser.confirm()
    assert title == f"Watch {shots}?", title
    assert "once it has stayed unchanged for 0 seconds" in text and "already there are left as they are" in text, text
    assert "Restore" in text, text  # what compression does, and that the originals are kept
    browser.wait("the folder watched", lambda: [(f["path"], f["state"], f["stateText"], f["count"])
                                                for f in section(browser)["folders"]] ==
                 [(str(shots), "events", "Watching", "0 images compressed")])
    assert section(browser)["button"] == "Stop watching this folder"
    assert [f["path"] for f in requests.get(server.base + "/watch").json()["folders"]] == [str(shots)]

    # Written and closed in one go: it arrives in the list, compressed, and the count goes up.
    data = png_bytes(120, 90, seed=2)
    (shots / "new.png").write_bytes(data)
    browser.wait("the new image compressed", lambda: [(r["name"], r["state"]) for r in browser.rows()] ==
                 [("new.png", "compressed")])
    assert (shots / "new.png").stat().st_size < len(data)
    browser.wait("the count", lambda: section(browser)["folders"][0]["count"] == "1 image compressed")
    assert section(browser)["summary"] == "1 folder watched; 1 image compressed by watching."
    # Shown from the watched folder it came from.
    assert browser.rows()[0]["folder"] == "shots", browser.rows()
    # Watching compressed nothing already there.
    assert (shots / "before.png").read_bytes() == before
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        browser.driver.save_screenshot(f"{SHOTS}/page-watch.png")

    # Stopped from its line in the list; nothing asked, nothing changed on disk.
    stop = browser.driver.find_element(By.CSS_SELECTOR, "#watched-list li.watched-folder button.watched-stop")
    assert stop.get_attribute("aria-label") == f"Stop watching {shots}"
    stop.click()
    browser.wait("the folder no longer watched", lambda: section(browser)["summary"].startswith("None yet:"))
    assert requests.get(server.base + "/watch").json()["folders"] == []
    assert section(browser)["button"] == "Watch this folder"
    assert "Stopped watching" in browser.text("action-status")


def test_a_folder_gone_shows_its_reason_and_can_be_stopped(start_server, browser, tmp_path):
    env = config_env(tmp_path)
    disk = tmp_path / "disk"
    disk.mkdir()
    first = start_server(env=env)
    assert post_json(first, "/watch", {"paths": [str(disk)]}).status_code == 200
    first.stop()
    disk.rmdir()  # a disk unplugged while the service was down
    server = start_server(env=env)
    [folder] = requests.get(server.base + "/watch").json()["folders"]
    assert folder["watching"] is False and folder["reason"], folder

    browser.open(server.base)
    browser.wait("the folder listed", lambda: len(section(browser)["folders"]) == 1)
    shown = section(browser)["folders"][0]
    assert (shown["path"], shown["state"], shown["stateText"]) == \
        (str(disk), "off", f"Not watched: {folder['reason']}"), shown
    assert shown["count"].startswith("0 images compressed, last watched "), shown
    browser.driver.find_element(By.CSS_SELECTOR, "#watched-list button.watched-stop").click()
    browser.wait("the folder taken off", lambda: section(browser)["summary"].startswith("None yet:"))
    assert requests.get(server.base + "/watch").json()["folders"] == []
