"""The page as a person relies on it, in Chromium (headless, through WebDriver), failing on any console error:
names readable at every width and nothing scrolling sideways, dark mode, actions that act only on what is
shown and say which files they touch, the originals the service keeps shown after a restart and put back, a
stop mid-job shown as an interruption, a read-only folder's reason, and the comparison at 100 %."""
import contextlib
import os
import signal
import subprocess

import pytest
import requests

from conftest import small_tmpfs, tools_dir
from images import NAME_IN_FILE, named_png, png_bytes
from test_page import CHROMIUM, browser, human_size, listing, pytestmark  # noqa: F401 (fixture, marks)

if CHROMIUM is not None:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

# Screenshots of each width go here when set (for a person to look at); never by default.
SHOTS = os.environ.get("PAGE_SHOTS", "")
LONG_NAME = "IMG_20230815_142233_holiday_beach_01.png"  # 40 characters
assert len(LONG_NAME) == 40


@contextlib.contextmanager
def read_only_folder(path):
    """A new folder `path` holding a.png that the service may read but not change. Root writes through any
    permission bits: there the folder is a file system mounted read-only."""
    data = png_bytes(64, 48, seed=5)
    if os.geteuid() == 0:
        with small_tmpfs(path, "1m"):
            (path / "a.png").write_bytes(data)
            assert subprocess.run(["mount", "-o", "remount,ro", str(path)]).returncode == 0
            yield data
    else:
        path.mkdir()
        (path / "a.png").write_bytes(data)
        os.chmod(path, 0o555)
        try:
            yield data
        finally:
            os.chmod(path, 0o755)


def name_shows(browser, image_id):
    """How the row's name cell shows the name: whole, or cut in the middle with its end (the extension) whole."""
    return browser.js("""const e = document.querySelector(`#image-rows tr[data-id="${arguments[0]}"] .file-name`);
        const end = e.querySelector('.cut-end'), box = e.getBoundingClientRect(), endBox = end.getBoundingClientRect();
        return {whole: e.scrollWidth <= e.clientWidth, width: box.width, text: e.textContent,
                end: end.textContent, endShown: endBox.left >= box.left - 0.5 && endBox.right <= box.right + 0.5}""",
                      image_id)


def test_names_fit_at_every_width_nothing_scrolls_sideways_and_dark_mode_applies(server, browser, tmp_path):
    # The real tools, a long name among short ones, and a folder the service may not write.
    photos = tmp_path / "photos"
    (photos / "2023" / "summer").mkdir(parents=True)
    (photos / LONG_NAME).write_bytes(png_bytes(96, 64, seed=1))
    (photos / "2023" / "summer" / "a.png").write_bytes(png_bytes(80, 60, seed=2))
    (photos / "2023" / "b.png").write_bytes(png_bytes(80, 60, seed=3))
    with read_only_folder(photos / "locked") as locked_data:
        browser.open(server.base)
        browser.browse_to(str(photos))
        browser.compress_this_folder()
        browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 3/4 images"))
        browser.wait("the failure's reason", lambda: any(r["reason"] for r in browser.rows()))
        rows = {r["folderFull"] + "/" + r["name"]: r for r in browser.rows()}
        locked = rows[str(photos / "locked" / "a.png")]
        assert (locked["state"], locked["stateText"], locked["reason"]) == \
            ("failed", "Failed", "the folder is read-only"), locked
        assert (photos / "locked" / "a.png").read_bytes() == locked_data
        # Folders are shown from the folder the batch was started from.
        assert sorted(r["folder"] for r in rows.values()) == \
            ["photos", "photos/2023", "photos/2023/summer", "photos/locked"]
        long_id = rows[str(photos / LONG_NAME)]["id"]
        # What the store keeps, and what it saved, from the service's own figures.
        kept = requests.get(server.base + "/originals").json()
        saved = sum(o["originalSize"] - o["compressedSize"] for o in kept["originals"])
        browser.wait("the originals kept", lambda: browser.text("kept-summary") == (
            f"The service keeps 3 originals of files still compressed ({human_size(kept['totals']['bytesKept'])}); "
            f"saved so far: {human_size(saved)}."))

        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
        for width in (800, 1000, 1280, 1920):
            browser.driver.set_window_size(width, 800)
            browser.wait(f"the layout at {width} px", lambda: browser.js("return window.innerWidth") > 0 and
                         browser.js("return document.documentElement.clientWidth") <= width)
            shows = name_shows(browser, long_id)
            assert shows["text"] == LONG_NAME, (width, shows)
            assert shows["whole"] or (shows["endShown"] and shows["end"].endswith(".png")), (width, shows)
            assert shows["width"] >= 150, (width, shows)
            scroll = browser.js("const d = document.documentElement; return [d.scrollWidth, d.clientWidth]")
            assert scroll[0] <= scroll[1], (width, scroll)
            # The secondary columns fold into the row below about 1000 px; above, they have columns.
            folded = browser.js("return getComputedStyle(document.querySelector('#image-rows .meta')).display")
            assert (folded != "none") == (width < 1000), (width, folded)
            if SHOTS:
                browser.driver.save_screenshot(f"{SHOTS}/page-{width}.png")

        # The system's dark mode, emulated: dark backgrounds, light text.
        def colours():
            return browser.js("""const s = getComputedStyle(document.body);
                const lum = (c) => c.match(/\\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3;
                return [lum(s.backgroundColor), lum(s.color)]""")
        browser.driver.set_window_size(1280, 800)
        light = colours()
        browser.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                       {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        browser.wait("the dark colours", lambda: colours()[0] < 60)
        dark = colours()
        assert light[0] > 200 and light[1] < 80 and dark[1] > 180, (light, dark)
        if SHOTS:
            browser.driver.save_screenshot(f"{SHOTS}/page-1280-dark.png")


def gated_tools(path, gate):
    """Tools that act by the name a named_png carries: "hold" waits for the file `gate`, "fail" fails, "same"
    leaves the file as it was, anything else halves it."""
    return tools_dir(path, {"pngquant-mod": f"""case "$({NAME_IN_FILE})" in
*hold*) while [ ! -e '{gate}' ]; do sleep 0.05; done;;
esac
case "$({NAME_IN_FILE})" in
*fail*) echo broken >&2; exit 1;;
*same*) exit 0;;
esac
head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.tmp" && mv "$1.tmp" "$1"
"""})


def test_actions_act_on_the_rows_shown_and_say_which(start_server, browser, tmp_path):
    server = start_server(args=["-binDir", str(gated_tools(tmp_path / "tools", tmp_path / "gate"))])
    folder = tmp_path / "pics"
    folder.mkdir()
    names = ["a-ok.png", "b-ok.png", "c-ok.png", "d-ok.png", "e-fail.png", "f-same.png"]
    for i, name in enumerate(names):
        (folder / name).write_bytes(named_png(name, 24, 16, seed=i))
    browser.open(server.base)
    browser.browse_to(str(folder))
    browser.compress_this_folder()
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 4/6 images"))
    compressed = {n: (folder / n).read_bytes() for n in names}
    ids = {r["name"]: r["id"] for r in browser.rows()}
    browser.wait("the originals kept", lambda: browser.text("kept-summary").startswith("The service keeps 4 originals"))

    def check(name, shift=False):
        box = browser.row_element(ids[name]).find_element(By.CSS_SELECTOR, "td.select input")
        if shift:
            ActionChains(browser.driver).key_down(Keys.SHIFT).click(box).key_up(Keys.SHIFT).perform()
        else:
            box.click()

    # Shift-click selects the range shown between two rows.
    check("b-ok.png")
    check("e-fail.png", shift=True)
    assert browser.text("selection-count") == "4 images selected"
    check("b-ok.png")
    assert browser.text("selection-count") == "3 images selected"

    # All selected, then a filter: only what is shown stays selected, and acted on.
    browser.by_id("select-all").click()
    assert browser.text("selection-count") == "6 images selected"
    browser.set_filter("notSmaller")
    browser.wait("the filter", lambda: [r["name"] for r in browser.rows()] == ["f-same.png"])
    assert browser.text("selection-count") == "1 image selected"
    assert not browser.by_id("restore-selected").is_enabled()  # nothing shown can be restored
    browser.set_filter("compressed")
    browser.wait("the filter", lambda: len(browser.rows()) == 4)
    assert browser.text("selection-count") == ""
    browser.by_id("select-all").click()
    browser.by_id("restore-selected").click()
    browser.wait("the confirmation", lambda: browser.js("return document.getElementById('confirm-dialog').open"))
    assert (browser.text("confirm-title"), browser.text("confirm-text")) == (
        "Restore 4 images?", "The originals of a-ok.png, b-ok.png, c-ok.png and d-ok.png are copied back over the "
                             "compressed files; the compressed versions are lost.")
    browser.by_id("confirm-cancel").click()
    assert {n: (folder / n).read_bytes() for n in names} == compressed

    # Remove asks first, and says the files stay compressed; cancelled, nothing leaves.
    browser.by_id("remove-selected").click()
    browser.wait("the confirmation", lambda: browser.js("return document.getElementById('confirm-dialog').open"))
    title, text = browser.text("confirm-title"), browser.text("confirm-text")
    assert title == "Remove 4 images from the list?", title
    assert text.startswith("a-ok.png, b-ok.png, c-ok.png and d-ok.png leave the list; the files stay as they are: "
                           "the 4 compressed ones stay compressed"), text
    browser.by_id("confirm-cancel").click()
    assert len(listing(server)) == 6
    browser.by_id("remove-selected").click()
    browser.confirm()
    browser.wait("the removal", lambda: len(listing(server)) == 2)
    assert sorted(f["path"].rsplit("/", 1)[1] for f in listing(server).values()) == ["e-fail.png", "f-same.png"]
    assert {n: (folder / n).read_bytes() for n in names} == compressed
    # The compressed files left the list, not the store: their originals are still shown as kept.
    browser.wait("the originals kept", lambda: browser.text("kept-summary").startswith(
        "The service keeps 4 originals of files still compressed"))
    # A filter with no match says so.
    browser.wait("the empty filter", lambda: browser.by_id("empty-list").is_displayed())
    assert browser.text("empty-list").startswith("No image here is “Compressed”: 2 are in other states.")


def test_a_stop_mid_job_shows_an_interruption_and_the_originals_kept_after_the_restart(start_server, browser,
                                                                                       tmp_path):
    gate = tmp_path / "gate"
    tools = gated_tools(tmp_path / "tools", gate)
    first = start_server(args=["-binDir", str(tools)])
    folder = tmp_path / "pics"
    (folder / "sub").mkdir(parents=True)
    names = ["a.png", "b.png", "sub/c.png", "z-hold.png"]
    originals = {}
    for i, name in enumerate(names):
        originals[name] = named_png(name.rsplit("/", 1)[-1], 32, 24, seed=i)
        (folder / name).write_bytes(originals[name])
    browser.open(first.base)
    browser.browse_to(str(folder))
    browser.compress_this_folder()
    browser.wait("three compressed, one held", lambda: sorted(r["state"] for r in browser.rows()) ==
                 ["compressed", "compressed", "compressed", "compressing"])
    browser.wait("the thumbnails", lambda: all(r["thumb"]["complete"] for r in browser.rows()
                                               if r["state"] == "compressed"))

    # The service stops mid-job: the job is shown cut off, the file unchanged, and nothing can be done meanwhile.
    first.proc.send_signal(signal.SIGTERM)
    assert first.proc.wait(timeout=10) == 0
    browser.wait("the lost connection", lambda: browser.text("connection").startswith("Connection lost"))
    held = next(r for r in browser.rows() if r["name"] == "z-hold.png")
    assert (held["state"], held["stateText"]) == ("interrupted", "Interrupted, unchanged")
    assert (folder / "z-hold.png").read_bytes() == originals["z-hold.png"]
    assert not any(browser.by_id(b).is_enabled() for b in ("compress-selected", "restore-all", "remove-selected",
                                                            "include-folder"))
    assert browser.text("offline-note").startswith("Not connected to the service")

    # Started again on the same cache, it has no list; the page says what it still keeps, and where.
    second = start_server(port=first.port, args=["-binDir", str(tools)])
    browser.wait("the connection", lambda: browser.text("connection") == "Connected", timeout=30)
    browser.wait("the empty list", lambda: browser.rows() == [])
    browser.wait("the originals kept", lambda: browser.text("kept-summary").startswith(
        "The service keeps 3 originals of files still compressed"))
    assert "3 of them are not in the list below" in browser.text("kept-summary")
    assert "keeps 3 originals" in browser.text("empty-list")
    assert browser.js("return document.getElementById('kept-details').open")
    folders = browser.js("""return [...document.querySelectorAll('#kept-folders > li')].map(li => ({
        name: li.querySelector('.kept-folder-name').textContent, count: li.querySelector('.count').textContent}))""")
    assert [f["name"] for f in folders] == [str(folder), str(folder / "sub")]
    assert folders[0]["count"].startswith("2 images")
    # "Show" reads the store: the files appear, nothing is included.
    browser.driver.find_elements(By.CSS_SELECTOR, "#kept-folders > li .kept-folder button")[0].click()
    browser.wait("the files", lambda: browser.js(
        "return [...document.querySelectorAll('#kept-folders > li')[0].querySelectorAll('.kept-file')]"
        ".map(e => e.textContent)") == ["a.png", "b.png"])
    assert listing(second) == {}

    # A folder's Restore puts back its own files, not those of its sub-folders, listed apart.
    browser.driver.find_elements(By.CSS_SELECTOR, "#kept-folders > li .kept-folder button.kept-restore")[0].click()
    title, text = browser.confirm()
    assert title == "Restore 2 originals?" and text.startswith(f"The originals kept of the 2 compressed files in "
                                                               f"{folder} (not those of its sub-folders)"), text
    browser.wait("the folder's restore", lambda: browser.text("kept-summary").startswith(
        "The service keeps 1 original of files still compressed"))
    assert [(folder / n).read_bytes() == originals[n] for n in names] == [True, True, False, True]

    # Restore every kept original: back byte for byte, and the page says none is kept any more.
    browser.by_id("kept-restore-all").click()
    title, text = browser.confirm()
    assert title == "Restore 1 original?" and "compressed versions are lost" in text, (title, text)
    browser.wait("the restore", lambda: browser.text("kept-summary").startswith("No file is left compressed"))
    assert {n: (folder / n).read_bytes() for n in names} == originals
    assert browser.text("action-status") == "Restored 1 original."
    assert listing(second) == {}
    browser.allowed_errors = [rf"WebSocket connection to 'ws://127\.0\.0\.1:{first.port}/ws' failed"]


def test_the_comparison_opens_centred_at_100_percent_pans_steps_and_restores(server, browser, tmp_path):
    # The real tools, on pictures larger than the window.
    folder = tmp_path / "big"
    folder.mkdir()
    originals = {}
    for i, name in enumerate(["a.png", "b.png", "c.png"]):
        originals[name] = png_bytes(1800, 1200, seed=i)
        (folder / name).write_bytes(originals[name])
    browser.driver.set_window_size(1280, 800)
    browser.open(server.base)
    browser.browse_to(str(folder))
    browser.compress_this_folder()
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 3/3 images"))
    rows = sorted(browser.rows(), key=lambda r: r["name"])
    browser.row_element(rows[0]["id"]).find_element(By.CSS_SELECTOR, "button.compare-button").click()
    browser.wait("the comparison", lambda: browser.js("return document.getElementById('compare-dialog').open"))
    browser.driver.find_element(By.CSS_SELECTOR, 'input[name="compare-mode"][value="slider"]').click()
    browser.driver.find_element(By.CSS_SELECTOR, 'input[name="compare-zoom"][value="actual"]').click()
    browser.wait("the original", lambda: browser.js(
        "const i = document.getElementById('slider-original'); return i.complete && i.naturalWidth === 1800"))

    def view():
        return browser.js("""const p = document.querySelector('#compare-slider .pane'), b = p.getBoundingClientRect(),
            h = document.getElementById('slider-handle').getBoundingClientRect();
            return {left: p.scrollLeft, top: p.scrollTop, maxLeft: p.scrollWidth - p.clientWidth,
                    maxTop: p.scrollHeight - p.clientHeight, handleIn: h.left >= b.left && h.right <= b.right}""")
    browser.wait("the centred view", lambda: view()["left"] > 0)
    v = view()
    assert abs(v["left"] - v["maxLeft"] / 2) <= 1 and abs(v["top"] - v["maxTop"] / 2) <= 1, v
    assert v["handleIn"], v
    # Dragged, the picture pans.
    pane = browser.driver.find_element(By.CSS_SELECTOR, "#compare-slider .pane")
    ActionChains(browser.driver).move_to_element_with_offset(pane, 100, 50).click_and_hold().move_by_offset(
        -200, -100).release().perform()
    moved = view()
    assert (round(moved["left"] - v["left"]), round(moved["top"] - v["top"])) == (200, 100), (v, moved)

    # The arrow keys step through the compressed images; restore from here, after a confirmation.
    browser.by_id("compare-dialog").send_keys(Keys.ARROW_RIGHT)
    browser.wait("the next image", lambda: browser.text("compare-title") == "b.png")
    browser.by_id("compare-dialog").send_keys(Keys.ARROW_LEFT)
    browser.wait("the previous image", lambda: browser.text("compare-title") == "a.png")
    assert not browser.by_id("compare-prev").is_enabled()
    browser.by_id("compare-restore").click()
    title, text = browser.confirm()
    assert (title, text) == ("Restore 1 image?", "The originals of a.png are copied back over the compressed "
                                                  "files; the compressed versions are lost.")
    browser.wait("the next image after the restore", lambda: browser.text("compare-title") == "b.png")
    assert (folder / "a.png").read_bytes() == originals["a.png"]
    assert listing(server)[rows[0]["id"]]["state"] == "restored"


def test_paths_typed_home_relative_bad_or_a_file(server, browser, tmp_path):
    pics = server.home / "Pictures"
    pics.mkdir()
    (pics / "one.png").write_bytes(png_bytes(64, 48, seed=7))
    (pics / "two.png").write_bytes(png_bytes(64, 48, seed=8))
    browser.open(server.base)
    field = browser.by_id("path-input")

    def type_path(text):
        field.clear()
        field.send_keys(text, Keys.ENTER)

    # "~/..." is the home folder the service reports.
    type_path("~/Pictures")
    browser.wait("the listing", lambda: browser.text("folder-path") == str(pics))
    assert browser.by_id("include-folder").is_enabled()
    # A bad path says why and disarms the button: it no longer names the folder shown before.
    type_path(str(pics / "missing"))
    browser.wait("the error", lambda: browser.text("folder-error") == f"{pics / 'missing'}: no such folder")
    assert not browser.by_id("include-folder").is_enabled() and browser.text("folder-path") == ""
    # A file is offered on its own, and compressed with the real tools, alone.
    type_path(str(pics / "one.png"))
    browser.wait("the offer", lambda: browser.text("include-folder") == "Compress this file")
    browser.by_id("include-folder").click()
    title, text = browser.confirm()
    assert title == f"Compress {pics / 'one.png'}?" and "lossy" in text, (title, text)
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 1/1 image"))
    assert [f["path"] for f in listing(server).values()] == [str(pics / "one.png")]
    assert (pics / "two.png").read_bytes() == png_bytes(64, 48, seed=8)
    # The browser reports the service's 404 for the missing folder and for the file (not a folder).
    browser.allowed_errors = [r"/folders\?path=\S*(missing|one\.png) - Failed to load resource: .* 404"]
