"""The page the service serves, in a real browser: Debian's Chromium, headless,
driven through WebDriver (chromedriver) as a person would use it. Every test
fails on any error in the browser's console."""
import json
import os
import re
import shutil

import pytest
import requests

from conftest import SANITIZER, page_server, tools_dir
from images import NAME_IN_FILE, jpeg_bytes, named_png, png_bytes

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = "/usr/bin/chromedriver"

pytestmark = [
    pytest.mark.skipif(CHROMIUM is None,
                       reason="chromium is not installed; scripts/install-deps installs chromium, chromium-driver "
                              "and python3-selenium"),
    # The browser is what is slow here, not the service; the sanitizer runs
    # cover the service's side through the non-browser tests of the page's
    # routes (test_page_routes.py).
    pytest.mark.skipif(SANITIZER is not None, reason=f"browser tests run in the normal build only (this is {SANITIZER})"),
]

if CHROMIUM is not None:
    # With chromium installed, the rest must be too: a missing driver fails loudly.
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, TimeoutException, WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait


def human_size(n):
    """The page's (and the command-line client's) size text."""
    if n < 1024:
        return f"{n} B"
    v, units = n / 1024, ["KiB", "MiB", "GiB", "TiB"]
    unit = 0
    while v >= 1024 and unit + 1 < len(units):
        v /= 1024
        unit += 1
    return f"{v:.1f} {units[unit]}"


def saving(before, after):
    return f"{100 * (before - after) / before:.1f}%"


class Browser:
    """One headless Chromium with a fresh profile, and helpers that act on the page."""

    def __init__(self, tmp_path):
        opts = Options()
        opts.binary_location = CHROMIUM
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--window-size=1280,720",
                    "--host-resolver-rules=MAP foreign.test 127.0.0.1, MAP attacker.test 127.0.0.1",
                    f"--user-data-dir={tmp_path / 'profile'}"):
            opts.add_argument(arg)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # chromedriver listens on a port Selenium picked free a moment before;
        # under a parallel test run another process may take it first, and the
        # driver then exits at once. A fresh port is picked on each try.
        for attempt in range(3):
            log = tmp_path / f"chromedriver-{attempt}.log"
            try:
                self.driver = webdriver.Chrome(
                    service=Service(executable_path=CHROMEDRIVER, log_path=str(log)), options=opts)
                break
            except WebDriverException:
                if attempt == 2:
                    raise AssertionError("chromedriver did not start:\n" +
                                         (log.read_text(errors="replace") if log.exists() else "(no log)"))
        self.driver.set_script_timeout(30)
        self.console = []  # every console entry read so far

    def quit(self):
        self.driver.quit()

    def read_console(self):
        self.console += self.driver.get_log("browser")
        return self.console

    def console_errors(self, allowed=()):
        return [e for e in self.read_console()
                if e["level"] == "SEVERE" and not any(re.search(p, e["message"]) for p in allowed)]

    def wait(self, what, predicate, timeout=60):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: predicate())
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}; progress: {self.text('progress-line')!r}; "
                                 f"rows: {[(r['name'], r['state']) for r in self.rows()]}; "
                                 f"console: {self.read_console()}") from None

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def open(self, base):
        self.driver.get(base + "/")
        self.wait("the connection", lambda: self.text("connection") == "Connected")
        self.wait("the home folder's listing", lambda: self.text("folder-path") != "")

    def browse_to(self, path):
        """Types a path into the path field, as if pasted, and presses Enter."""
        field = self.by_id("path-input")
        field.clear()
        field.send_keys(path, Keys.ENTER)
        self.wait(f"the listing of {path}", lambda: self.text("folder-path") == path)

    def folder_buttons(self):
        return self.js("""return [...document.querySelectorAll('#folder-list button.folder')].map(b => ({
            name: b.querySelector('.name').textContent, count: b.querySelector('.count').textContent,
            disabled: b.disabled}))""")

    def open_sub_folder(self, name, path):
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#folder-list button.folder"):
            if button.find_element(By.CSS_SELECTOR, ".name").get_property("textContent") == name:
                button.click()
                self.wait(f"the listing of {path}", lambda: self.text("folder-path") == path)
                return
        raise AssertionError(f"no sub-folder {name!r}: {self.folder_buttons()}")

    def compress_this_folder(self):
        """Clicks "Compress this folder" and confirms; returns the confirmation's title and text."""
        self.by_id("include-folder").click()
        self.wait("the confirmation", lambda: self.js("return document.getElementById('confirm-dialog').open"))
        said = (self.text("confirm-title"), self.text("confirm-text"))
        assert "in place" in said[1] and "lossy" in said[1] and "Restore" in said[1], said
        self.by_id("confirm-ok").click()
        return said

    def rows(self):
        """The rows the list has in the document (only those in view, and a few more)."""
        return self.js("""return [...document.querySelectorAll('#image-rows tr[data-id]')].map(tr => ({
            id: tr.dataset.id, state: tr.dataset.state,
            name: tr.querySelector('.file-name').textContent, folder: tr.querySelector('.file-folder').textContent,
            folderFull: tr.querySelector('.folder-full').textContent,
            stateText: tr.querySelector('.state').textContent, code: tr.querySelector('.code').textContent,
            reason: tr.querySelector('.reason').textContent,
            before: tr.children[5].textContent, after: tr.children[6].textContent,
            saving: tr.children[7].textContent, compare: !tr.querySelector('button.compare-button').disabled,
            thumb: (i => ({src: i.getAttribute('src'), complete: i.complete, width: i.naturalWidth,
                           height: i.naturalHeight}))(tr.querySelector('.thumb img'))}))""")

    def row_element(self, image_id):
        return self.driver.find_element(By.CSS_SELECTOR, f'#image-rows tr[data-id="{image_id}"]')

    def confirm(self):
        """Confirms the open confirmation; returns its title and text."""
        self.wait("the confirmation", lambda: self.js("return document.getElementById('confirm-dialog').open"))
        said = (self.text("confirm-title"), self.text("confirm-text"))
        self.by_id("confirm-ok").click()
        self.wait("the confirmation to close", lambda: not self.js(
            "return document.getElementById('confirm-dialog').open"))
        return said

    def set_filter(self, value):
        self.js("const f = document.getElementById('state-filter'); f.value = arguments[0];"
                "f.dispatchEvent(new Event('change'))", value)


@pytest.fixture
def browser(tmp_path):
    b = Browser(tmp_path)
    yield b
    try:
        errors = b.console_errors(allowed=getattr(b, "allowed_errors", ()))
    finally:
        b.quit()
    if errors:
        pytest.fail(f"console errors: {errors}", pytrace=False)


def listing(server):
    r = requests.get(server.base + "/images?detail=1")
    assert r.status_code == 200
    return {f["id"]: f for f in r.json()["files"]}


def gate_tools(path, gate):
    """Tools that wait for the file `gate` (unless the name a named_png carries has "fast"), then act by that
    name: "fail" fails, "same" leaves the file as it was, anything else halves it."""
    return tools_dir(path, {"pngquant-mod": f"""case "$({NAME_IN_FILE})" in
*fast*) ;;
*) while [ ! -e '{gate}' ]; do sleep 0.05; done;;
esac
case "$({NAME_IN_FILE})" in
*fail*) echo broken >&2; exit 1;;
*same*) exit 0;;
esac
head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.tmp" && mv "$1.tmp" "$1"
"""})


def test_browse_compress_compare_and_restore_with_the_real_tools(server, browser, tmp_path):
    photos = tmp_path / "photos"
    photos.mkdir()
    originals = {}
    for i in range(3):
        originals[f"photo{i}.png"] = png_bytes(160 + 16 * i, 120, seed=i)
        originals[f"photo{i}.jpg"] = jpeg_bytes(160 + 16 * i, 120, seed=10 + i)
    for name, data in originals.items():
        (photos / name).write_bytes(data)
    (photos / "notes.txt").write_text("not an image")
    (photos / "nested").mkdir()

    browser.open(server.base)
    # The browser starts at the home folder; a pasted path goes elsewhere,
    # and a click opens a sub-folder, whose images are counted.
    home = requests.get(server.base + "/folders").json()["path"]
    assert browser.text("folder-path") == home
    browser.browse_to(str(tmp_path))
    [photos_button] = [b for b in browser.folder_buttons() if b["name"] == "photos"]
    assert photos_button == {"name": "photos", "count": "6 images", "disabled": False}
    browser.open_sub_folder("photos", str(photos))
    assert browser.text("folder-summary").startswith("6 images directly in this folder, 1 sub-folder")
    assert browser.by_id("folder-up").is_enabled()

    title, text = browser.compress_this_folder()
    # The confirmation names the folder and what it holds, sub-folders included.
    size = sum(len(d) for d in originals.values())
    assert title == "Compress 6 images?" and text.startswith(f"{photos} and its sub-folders hold 6 images "
                                                             f"({human_size(size)})"), (title, text)
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 6/6 images"))
    browser.wait("the live region's summary", lambda: browser.text("progress-live").startswith("Done: 6 of 6"))
    assert browser.text("action-status") == f"Added 6 images from {photos}."

    # Every row against the service's listing and the files on disk.
    files = listing(server)
    rows = browser.rows()
    assert sorted(r["name"] for r in rows) == sorted(originals)
    total_before = total_after = 0
    for row in rows:
        f = files[row["id"]]
        assert f["path"] == str(photos / row["name"])
        # Shown from the folder the batch was started from; whole for screen readers.
        assert (row["folder"], row["folderFull"]) == ("photos", str(photos))
        assert f["state"] == "compressed" == row["state"], (row, f)
        assert row["stateText"] == "Compressed" and row["code"] == ""
        size_now = os.path.getsize(f["path"])
        assert f["originalSize"] == len(originals[row["name"]]) and f["compressedSize"] == size_now
        assert (row["before"], row["after"], row["saving"]) == (
            human_size(f["originalSize"]), human_size(size_now), saving(f["originalSize"], size_now)), row
        assert row["compare"]
        total_before += f["originalSize"]
        total_after += size_now
    line = browser.text("progress-line")
    assert f"{human_size(total_before)} → {human_size(total_after)} ({saving(total_before, total_after)} saved)" \
        in line, line
    assert browser.by_id("progress-bar").get_property("value") == 6

    # Thumbnails of the rows in view, made by the service (at most 400 wide).
    browser.wait("the thumbnails", lambda: all(r["thumb"]["complete"] and r["thumb"]["width"] > 0
                                               for r in browser.rows()))
    for row in browser.rows():
        assert row["thumb"]["src"].startswith(f"/image/{row['id']}/thumbnail?v=")
        assert 0 < row["thumb"]["width"] <= 400 and 0 < row["thumb"]["height"] <= 400

    # The comparison of one image: both renderings, side by side, then with the slider.
    chosen = next(r for r in rows if r["name"] == "photo1.png")
    browser.row_element(chosen["id"]).find_element(By.CSS_SELECTOR, "button.compare-button").click()
    browser.wait("the comparison", lambda: browser.js("return document.getElementById('compare-dialog').open"))
    assert browser.text("compare-title") == "photo1.png"
    f = files[chosen["id"]]
    assert browser.text("compare-sizes") == (f"Original {human_size(f['originalSize'])} → compressed "
                                             f"{human_size(f['compressedSize'])} "
                                             f"({saving(f['originalSize'], f['compressedSize'])} saved)")

    def loaded(img_id):
        return browser.js("const i = document.getElementById(arguments[0]); "
                          "return i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight] : null", img_id)
    browser.wait("both renderings", lambda: loaded("side-original") and loaded("side-compressed"))
    assert loaded("side-original") == [176, 120] == loaded("side-compressed")
    assert browser.text("compare-dims") == "176 × 120 pixels"
    browser.driver.find_element(By.CSS_SELECTOR, 'input[name="compare-mode"][value="slider"]').click()
    handle = browser.by_id("slider-handle")
    assert handle.is_displayed() and not browser.by_id("compare-side").is_displayed()
    handle.send_keys(Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.SHIFT + Keys.ARROW_RIGHT)
    assert handle.get_attribute("aria-valuenow") == "57"
    browser.driver.find_element(By.CSS_SELECTOR, 'input[name="compare-zoom"][value="actual"]').click()
    assert browser.js("return document.getElementById('slider-original').getBoundingClientRect().width") == 176
    browser.by_id("compare-close").click()
    browser.wait("the comparison to close", lambda: not browser.js(
        "return document.getElementById('compare-dialog').open"))

    # Restore it, after confirming: the original's bytes are back.
    browser.row_element(chosen["id"]).find_element(By.CSS_SELECTOR, "td.select input").click()
    assert browser.text("selection-count") == "1 image selected"
    browser.by_id("restore-selected").click()
    assert browser.confirm() == ("Restore 1 image?", "The originals of photo1.png are copied back over the "
                                 "compressed files; the compressed versions are lost.")
    browser.wait("the restore", lambda: browser.row_element(chosen["id"]).get_attribute("data-state") == "restored")
    assert (photos / "photo1.png").read_bytes() == originals["photo1.png"]
    assert listing(server)[chosen["id"]]["state"] == "restored"
    restored = next(r for r in browser.rows() if r["id"] == chosen["id"])
    assert (restored["stateText"], restored["after"], restored["compare"]) == ("Restored", "–", False)
    assert browser.text("action-status") == "Restored 1 image."

    # The folder is remembered for the next time.
    assert browser.js("return [...document.querySelectorAll('#recent-list button')].map(b => b.textContent)") \
        == [str(photos)]


def test_a_reloaded_page_shows_each_image_where_it_stands(start_server, browser, tmp_path):
    gate = tmp_path / "gate"
    server = start_server(args=["-binDir", str(gate_tools(tmp_path / "tools", gate))])
    folder = tmp_path / "pics"
    folder.mkdir()
    # N + 1 jobs start at once, in byte order of the paths: the two fast ones end at once, and N + 3 more
    # images leave two waiting on any machine.
    names = ["00-fast0.png", "00-fast1.png", "a-ok.png", "b-fail.png", "c-same.png"]
    names += [f"{i:03d}-ok.png" for i in range(server.processors() + 5 - len(names))]
    for i, name in enumerate(names):
        (folder / name).write_bytes(named_png(name, 32, 24, seed=i))

    # The list keeps only the rows in view in the document: a window tall enough shows every one.
    browser.driver.set_window_size(1280, max(720, 600 + 56 * len(names)))
    browser.open(server.base)
    browser.browse_to(str(folder))
    browser.compress_this_folder()
    browser.wait("the rows", lambda: len(browser.rows()) == len(names))
    # The fast ones done, every job that may run started (and held by the gate), the rest waiting, as the
    # events told; nothing changes until the gate opens.
    browser.wait("the jobs to start", lambda: sorted(r["state"] for r in browser.rows() if "fast" in r["name"])
                 == ["compressed", "compressed"] and
                 [r["state"] for r in browser.rows()].count("compressing") == server.processors() + 1)

    # A page opened now (a reload) learns the states from the listing, and still counts the whole batch,
    # the images done before the reload included.
    browser.driver.refresh()
    browser.wait("the connection", lambda: browser.text("connection") == "Connected")
    browser.wait("the rows", lambda: len(browser.rows()) == len(names))
    files = listing(server)
    shown = {r["id"]: r["state"] for r in browser.rows()}
    assert shown == {i: f["state"] for i, f in files.items()}
    assert set(shown.values()) == {"compressed", "compressing", "waiting"}
    browser.wait("the batch's count", lambda: browser.text("progress-line").startswith(f"2/{len(names)} images"))

    gate.touch()
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith(
        f"Done: {len(names) - 2}/{len(names)} images compressed"))
    for reload in (False, True):
        if reload:
            browser.driver.refresh()
            browser.wait("the rows", lambda: len(browser.rows()) == len(names)
                         and "waiting" not in {r["state"] for r in browser.rows()})
        # The failure's event has no reason: the listing the page reads on it has.
        browser.wait("the failure's reason", lambda: any(r["reason"] for r in browser.rows()))
        rows = {r["name"]: r for r in browser.rows()}
        assert (rows["b-fail.png"]["state"], rows["b-fail.png"]["stateText"], rows["b-fail.png"]["code"],
                rows["b-fail.png"]["reason"]) == ("failed", "Failed", "COMPRESS_FAILED", "pngquant-mod: broken")
        assert (rows["c-same.png"]["state"], rows["c-same.png"]["stateText"], rows["c-same.png"]["code"]) == \
            ("notSmaller", "Not smaller", "COMPRESS_LARGER")
        assert {r["state"] for n, r in rows.items() if "ok" in n} == {"compressed"}
    # The reloaded page still counts the batch that was started, ended when it ended.
    line = browser.text("progress-line")
    assert line.startswith(f"Done: {len(names) - 2}/{len(names)} images compressed") and \
        "1 failed, 1 not smaller" in line, line

    # Compress again what is not compressed: the failure and the unchanged one.
    browser.set_filter("failed")
    browser.wait("the filter", lambda: [r["name"] for r in browser.rows()] == ["b-fail.png"])
    browser.by_id("select-all").click()
    browser.by_id("compress-selected").click()
    assert browser.confirm()[0] == "Compress 1 image?"
    # A batch that failed throughout is done with nothing compressed.
    browser.wait("the failure again", lambda: browser.text("progress-line").startswith(
        "Done: 0/1 image compressed"))
    assert browser.text("action-status") == "Queued 1 image for compression."
    assert listing(server)[browser.rows()[0]["id"]]["error"] == "COMPRESS_FAILED"


def test_a_dropped_connection_is_reopened_and_the_listing_read_again(start_server, browser, tmp_path):
    folder = tmp_path / "pics"
    folder.mkdir()
    for i, name in enumerate(["a.png", "b.jpg"]):
        (folder / name).write_bytes(png_bytes(64, 48, seed=i) if name.endswith(".png") else jpeg_bytes(64, 48, seed=i))
    first = start_server()
    browser.open(first.base)
    browser.browse_to(str(folder))
    browser.compress_this_folder()
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 2/2 images"))
    # The thumbnails it asked for have come, before the service goes (a
    # request cut off by the stop would be a console error of the test's own).
    browser.wait("the thumbnails", lambda: all(r["thumb"]["src"] and r["thumb"]["complete"] and r["thumb"]["width"]
                                               for r in browser.rows()))

    # The service goes away: the page says so and keeps trying.
    first.stop()
    browser.wait("the lost connection", lambda: browser.text("connection").startswith("Connection lost"))
    # The same service again (same port and cache), with one folder of the
    # two included: a file it compressed before is recognised, the other one
    # is new and waits for a compression that the gate holds.
    gate = tmp_path / "gate"
    other = tmp_path / "other"
    other.mkdir()
    (other / "c.png").write_bytes(png_bytes(64, 48, seed=7))
    second = start_server(port=first.port, args=["-binDir", str(gate_tools(tmp_path / "tools", gate))])
    requests.post(second.base + "/include", data=json.dumps({"paths": [str(folder / "a.png"), str(other)]}))
    browser.wait("the connection", lambda: browser.text("connection") == "Connected", timeout=30)
    browser.wait("the listing of the new service", lambda: sorted((r["name"], r["state"]) for r in browser.rows())
                 == [("a.png", "compressed"), ("c.png", "compressing")])
    rows = {r["name"]: r for r in browser.rows()}
    files = listing(second)
    assert {r["id"] for r in rows.values()} == set(files)
    # The thumbnail follows the image now holding the ID, not what the browser kept.
    assert rows["a.png"]["thumb"]["src"] != rows["c.png"]["thumb"]["src"]
    gate.touch()
    browser.wait("c.png compressed", lambda: {r["name"]: r["state"] for r in browser.rows()}.get("c.png")
                 == "compressed")
    # Another client queues a compressed image again: its job refuses
    # (COMPRESS_FAILED), and the page learns from the listing that the file
    # is still the compressed one.
    requests.post(second.base + "/compress", data=json.dumps({"ids": [rows["a.png"]["id"]]}))
    browser.wait("the refused job", lambda: "0 failed" not in browser.text("progress-line"))
    browser.wait("a.png compressed again", lambda: {r["name"]: r["state"] for r in browser.rows()}["a.png"]
                 == "compressed")
    assert listing(second)[rows["a.png"]["id"]]["state"] == "compressed"
    # While the service was away, the page's attempts to reconnect failed.
    browser.allowed_errors = [rf"WebSocket connection to 'ws://127\.0\.0\.1:{first.port}/ws' failed"]


def shown(name):
    """How the page shows a name: controls and bidirectional marks as their codes (\\u202E)."""
    return re.sub("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]",
                  lambda m: f"\\u{ord(m.group()):04X}", name)


def test_names_from_disk_show_as_text_and_run_nothing(server, browser, tmp_path):
    folder = tmp_path / "names"
    folder.mkdir()
    names = [
        "<img src=x onerror=alert(1)>.png",
        "<svg onload=window.pwned=1>.jpg",
        "\"double\" 'single' `back`.png",
        "a & b &amp; c.png",
        "line one\nline two.png",
        "\u202eevil\u200f gpj.png",
        "rtl\u202egnp.exe.png",
    ]
    for i, name in enumerate(names):
        data = jpeg_bytes(64, 48, seed=i) if name.endswith(".jpg") else png_bytes(64, 48, seed=i)
        (folder / name).write_bytes(data)
    (folder / "<b onmouseover=alert(2)>bold<b>").mkdir()
    (folder / "dir\u202ecod.exe").mkdir()
    os.mkdir(os.fsencode(folder) + b"/bad-\xff\xfe")

    browser.open(server.base)
    browser.browse_to(str(folder))
    buttons = {b["name"]: b for b in browser.folder_buttons()}
    assert buttons["<b onmouseover=alert(2)>bold<b>"]["disabled"] is False
    bad = buttons["bad-\ufffd\ufffd"]
    assert bad["disabled"] is True and "not valid UTF-8" in bad["count"]
    assert "dir\\u202Ecod.exe" in buttons

    browser.compress_this_folder()
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith(f"Done: {len(names)}/"))
    rows = browser.rows()
    assert sorted(r["name"] for r in rows) == sorted(map(shown, names))
    compressed = [r for r in rows if r["state"] == "compressed"]
    assert compressed, rows
    browser.row_element(compressed[0]["id"]).find_element(By.CSS_SELECTOR, "button.compare-button").click()
    browser.wait("the comparison", lambda: browser.js("return document.getElementById('compare-dialog').open"))
    assert browser.text("compare-title") == compressed[0]["name"]
    browser.by_id("compare-close").click()

    # A name that would read as another (U+202E turns "gnp.exe.png" around)
    # is isolated from what surrounds it, and the mark shows, marked as one.
    # No name anywhere holds a character that reorders or hides text.
    [spoof] = [r for r in rows if r["name"].startswith("rtl")]
    cell = browser.js("""const e = document.querySelector(`#image-rows tr[data-id="${arguments[0]}"] .file-name`);
        return {tag: e.tagName, bidi: getComputedStyle(e).unicodeBidi,
                marks: [...e.querySelectorAll('.hidden-char')].map(m => m.textContent),
                text: e.textContent, title: e.title}""", spoof["id"])
    assert cell == {"tag": "BDI", "bidi": "isolate", "marks": ["\\u202E"], "text": "rtl\\u202Egnp.exe.png",
                    "title": shown(str(folder / "rtl\u202egnp.exe.png"))}, cell
    assert browser.js("""return [...document.querySelectorAll(`#image-rows .file-name, #image-rows .file-folder,
        #folder-list .name, #folder-path, #recent-list button, #action-status, #compare-title`)]
        .filter(e => /[\\u0000-\\u001f\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/.test(e.textContent + e.title))
        .map(e => e.textContent)""") == []

    # Nothing was parsed as markup, and no script ran.
    assert browser.js("return document.querySelectorAll('img[src=\"x\"], #image-rows script, #image-rows b, "
                      "#folder-list b').length") == 0
    assert browser.js("return window.pwned === undefined")
    with pytest.raises(NoAlertPresentException):
        browser.driver.switch_to.alert.text
    assert browser.js("return [...document.querySelectorAll('#recent-list button')].map(b => b.textContent)") \
        == [str(folder)]


def test_a_page_from_another_site_cannot_drive_the_service(server, browser, tmp_path):
    folder = tmp_path / "target"
    folder.mkdir()
    (folder / "a.png").write_bytes(png_bytes())

    # The service's own page under a foreign name (DNS rebinding) is refused.
    browser.allowed_errors = [r"^chrome-error://chromewebdata/ .* 403"]
    browser.driver.get(f"http://foreign.test:{server.port}/")
    assert browser.js("return document.getElementById('image-table')") is None
    assert "Error #01: forbidden host" in server.out()

    # A hostile page elsewhere that tries every way in.
    hostile = f"""<!doctype html><meta charset="utf-8"><script>
window.results = {{}};
const svc = "http://127.0.0.1:{server.port}";
fetch(svc + "/include", {{method: "POST", mode: "no-cors", headers: {{"Content-Type": "text/plain"}},
                          body: JSON.stringify({{paths: [{json.dumps(str(folder))}]}})}})
  .then(() => results.include = "sent", e => results.include = "error");
fetch(svc + "/images").then(r => r.text()).then(t => results.images = t, e => results.images = "error");
fetch(svc + "/folders").then(r => r.text()).then(t => results.folders = t, e => results.folders = "error");
const ws = new WebSocket("ws://127.0.0.1:{server.port}/ws");
ws.onopen = () => results.ws = "open";
ws.onclose = (e) => results.ws = results.ws || "closed " + e.code;
</script>""".encode()

    with page_server(hostile) as httpd:
        # The hostile page's own errors are expected (ours has none here).
        hostile_origin = f"http://foreign.test:{httpd.server_address[1]}/"
        browser.allowed_errors += [rf"^{re.escape(hostile_origin)} ",
                                   rf"^http://127\.0\.0\.1:{server.port}/(include|images|folders) "]
        browser.driver.get(f"http://foreign.test:{httpd.server_address[1]}/")
        results = browser.wait("the hostile page's attempts", lambda: browser.js(
            "const r = window.results; return r && r.include && r.images && r.folders && r.ws ? r : null"))
    assert results["images"] == "error" and results["folders"] == "error", results
    assert results["ws"] == "closed 1006", results
    assert any(f"{hostile_origin} " in e["message"] and "WebSocket" in e["message"] and "403" in e["message"]
               for e in browser.read_console()), browser.console
    # The service itself refused each request: nothing was included.
    assert requests.get(server.base + "/images").json() == {"files": []}
    assert (folder / "a.png").read_bytes() == png_bytes()
    refused = [line for line in server.out().splitlines() if "forbidden origin" in line]
    assert len(refused) >= 3, server.out()


def test_thousands_of_images_render_only_what_is_in_view(start_server, browser, tmp_path):
    server = start_server(args=["-binDir", str(tools_dir(tmp_path / "tools", {"pngquant-mod": "exit 1\n"}))])
    folder = tmp_path / "many"
    folder.mkdir()
    data = png_bytes(8, 8)
    count = 3000
    for i in range(count):
        (folder / f"img-{i:04d}.png").write_bytes(data)
    r = requests.post(server.base + "/include", data=json.dumps({"paths": [str(folder)]}))
    assert len(r.json()["files"]) == count

    browser.open(server.base)
    browser.wait("the list", lambda: browser.by_id("image-table").get_attribute("aria-rowcount") == str(count + 1))
    assert browser.js("return document.getElementById('state-filter').selectedOptions[0].textContent") \
        == f"All ({count})"
    first = browser.rows()
    assert 5 < len(first) < 60, len(first)
    assert first[0]["name"] == "img-0000.png"

    # Scrolled to the end: the last rows exist, the first ones are gone.
    scroller = browser.by_id("list-scroll")
    scroller.click()
    scroller.send_keys(Keys.END)
    browser.wait("the last row", lambda: any(r["name"] == f"img-{count - 1:04d}.png" for r in browser.rows()))
    last = browser.rows()
    assert 5 < len(last) < 60 and not any(r["name"] == "img-0000.png" for r in last)
    # Rows in between, by index, as a screen reader is told.
    assert browser.js("return Math.max(...[...document.querySelectorAll('#image-rows tr[data-id]')]"
                      ".map(tr => +tr.getAttribute('aria-rowindex')))") == count + 1

    # Sorted the other way: the last name first.
    browser.driver.find_element(By.CSS_SELECTOR, 'th button[data-sort="name"]').click()
    scroller.send_keys(Keys.HOME)
    browser.wait("the order", lambda: browser.rows() and browser.rows()[0]["name"] == f"img-{count - 1:04d}.png")
    assert browser.js("return document.querySelector('th button[data-sort=\"name\"]').parentElement"
                      ".getAttribute('aria-sort')") == "descending"

    # Thumbnails were asked for only for rows that existed.
    thumbs = len(re.findall(r"/image/\d+/thumbnail", server.out()))
    assert thumbs < 200, thumbs
