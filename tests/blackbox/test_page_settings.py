"""The page's settings in Chromium (headless, through WebDriver), failing on any console error: the panel shows
the saved settings, saves a change through the service (kept across a restart), greys out the qualities in
lossless mode, shows the service's refusal and goes back to the saved value, and is disabled while disconnected;
the comparison names the settings that made a file, and "Restore and compress again" makes it again with the
saved ones, with the real tools."""
import signal

from images import jpeg_bytes, png_bytes
from test_page import CHROMIUM, browser, listing, pytestmark  # noqa: F401 (fixture, marks)
from test_settings import config_env, get_settings, post_json

if CHROMIUM is not None:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

REFUSED = r"/settings - Failed to load resource: .* 400"


def panel(browser):
    """What the settings panel shows, and whether each control can be used."""
    return browser.js("""const v = (id) => document.getElementById(id);
        return {jpeg: v('set-jpeg').value, jpegShown: v('set-jpeg-value').textContent,
                png: v('set-png-min').value + '-' + v('set-png-max').value, lossless: v('set-lossless').checked,
                keepDates: v('set-keep-dates').checked, stripLocation: v('set-strip-location').checked,
                enabled: ['set-jpeg', 'set-png-min', 'set-png-max', 'set-lossless', 'set-keep-dates',
                          'set-strip-location'].filter((id) => !v(id).matches(':disabled')),
                note: v('settings-note').textContent, status: v('settings-status').textContent}""")


ALL = ["set-jpeg", "set-png-min", "set-png-max", "set-lossless", "set-keep-dates", "set-strip-location"]


def test_the_panel_shows_saves_greys_out_and_takes_back_a_refused_value(start_server, browser, tmp_path):
    env = config_env(tmp_path)
    first = start_server(env=env)
    assert post_json(first, "/settings", {"jpegQuality": 80, "keepDates": True}).status_code == 200
    browser.open(first.base)
    browser.wait("the saved settings", lambda: panel(browser)["enabled"] == ALL)
    shown = panel(browser)
    assert {k: shown[k] for k in ("jpeg", "jpegShown", "png", "lossless", "keepDates", "stripLocation", "note")} == \
        {"jpeg": "80", "jpegShown": "80", "png": "10-98", "lossless": False, "keepDates": True,
         "stripLocation": False, "note": ""}, shown
    # Each control says what it does in a sentence of its own.
    hints = browser.js("return [...document.querySelectorAll('.settings .hint')].map(e => e.textContent)")
    assert len(hints) == 5 and all(h.endswith(".") for h in hints), hints
    assert "larger files" in hints[1] and "not copy it again" in hints[3] and "GPS" in hints[4], hints

    # The slider moved with the keyboard: each step is saved, in order.
    browser.by_id("set-jpeg").send_keys(Keys.ARROW_LEFT, Keys.ARROW_LEFT)
    browser.wait("the saved quality", lambda: get_settings(first)["jpegQuality"] == 78 and
                 panel(browser)["status"].startswith("Saved: Lossy, JPEG quality 78, PNG quality 10–98; "
                                                     "dates kept; location kept"))
    assert panel(browser)["jpegShown"] == "78"

    # Values the service refuses, set through the document as no control would: its text is shown and the
    # control goes back to what is saved, which has not changed.
    for control, value, member in (("set-png-min", "150", "pngQuality"), ("set-png-max", "5", "pngQuality"),
                                   ("set-png-min", "", "pngQuality")):
        before = get_settings(first)
        png = "-".join([value, "98"] if control == "set-png-min" else ["10", value])
        refusal = post_json(first, "/settings", {member: png})
        assert refusal.status_code == 400 and member in refusal.text, refusal.text
        # (The status is emptied first: two refusals may read the same.)
        browser.js("document.getElementById('settings-status').textContent = '';"
                   "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('change'))", control, value)
        browser.wait(f"the refusal of {png}", lambda: panel(browser)["status"] == f"Not saved: {refusal.text.strip()}")
        assert panel(browser)["png"] == "10-98"
        assert browser.js("return document.getElementById('settings-status').classList.contains('error')")
        assert get_settings(first) == before

    # Lossless greys the qualities out, which it does not use, and is saved.
    browser.by_id("set-lossless").click()
    browser.wait("lossless saved", lambda: get_settings(first)["mode"] == "lossless")
    assert panel(browser)["enabled"] == ["set-lossless", "set-keep-dates", "set-strip-location"]
    assert browser.js("return Number(getComputedStyle(document.getElementById('quality-fields')).opacity)") < 1
    assert get_settings(first) == {"jpegQuality": 78, "keepDates": True, "mode": "lossless", "pngQuality": "10-98",
                                   "stripLocation": False, "watchSettleSeconds": 2}

    # Disconnected, the panel is disabled and says why; the service started again has kept what was saved.
    first.proc.send_signal(signal.SIGTERM)
    assert first.proc.wait(timeout=10) == 0
    browser.wait("the lost connection", lambda: browser.text("connection").startswith("Connection lost"))
    browser.wait("the disabled panel", lambda: panel(browser)["enabled"] == [])
    assert panel(browser)["note"].startswith("Not connected to the service")
    assert browser.js("return document.getElementById('settings-fields').disabled")
    second = start_server(port=first.port, env=env)
    browser.wait("the connection", lambda: browser.text("connection") == "Connected", timeout=30)
    browser.wait("the panel again", lambda: panel(browser)["enabled"] == ["set-lossless", "set-keep-dates",
                                                                          "set-strip-location"])
    shown = panel(browser)
    assert (shown["jpeg"], shown["lossless"], shown["keepDates"], shown["note"]) == ("78", True, True, ""), shown
    assert get_settings(second)["mode"] == "lossless"
    browser.allowed_errors = [REFUSED, rf"WebSocket connection to 'ws://127\.0\.0\.1:{first.port}/ws' failed"]


def test_the_comparison_names_the_settings_and_restore_and_compress_again_applies_the_saved_ones(
        start_server, browser, tmp_path):
    server = start_server(env=config_env(tmp_path))
    folder = tmp_path / "pics"
    folder.mkdir()
    names = ["a.jpg", "b.png", "c.jpg", "d.png", "e.png", "f.jpg"]
    for i, name in enumerate(names):
        (folder / name).write_bytes(jpeg_bytes(160, 120, seed=i) if name.endswith(".jpg")
                                    else png_bytes(96, 64, seed=i))
    browser.open(server.base)
    browser.browse_to(str(folder))
    _, said = browser.compress_this_folder()
    assert "Settings: Lossy, JPEG quality 67, PNG quality 10–98; dates not kept; location kept." in said, said
    browser.wait("the end of the batch", lambda: browser.text("progress-line").startswith("Done: 6/6 images"))
    first = {n: (folder / n).read_bytes() for n in names}
    ids = {r["name"]: r["id"] for r in browser.rows()}

    def open_compare(name):
        browser.row_element(ids[name]).find_element(By.CSS_SELECTOR, "button.compare-button").click()
        browser.wait("the comparison", lambda: browser.js("return document.getElementById('compare-dialog').open"))

    # Made with the saved settings: said in words, nothing to do again.
    open_compare("a.jpg")
    browser.wait("the settings named", lambda: browser.text("compare-settings") ==
                 "Compressed with: Lossy, JPEG quality 67, PNG quality 10–98; dates not kept; location kept.")
    assert not browser.by_id("compare-redo").is_displayed()
    browser.by_id("compare-close").click()

    # Other settings saved through the panel: every image was made otherwise.
    browser.by_id("set-strip-location").click()
    browser.by_id("set-jpeg").send_keys(Keys.ARROW_LEFT)
    browser.wait("the new settings", lambda: get_settings(server) == {
        "jpegQuality": 66, "keepDates": False, "mode": "lossy", "pngQuality": "10-98", "stripLocation": True,
        "watchSettleSeconds": 2})
    saved = get_settings(server)
    del saved["watchSettleSeconds"]  # the watcher's, not an image's
    browser.wait("the panel's answers", lambda: panel(browser)["status"].startswith("Saved: Lossy, JPEG quality 66"))

    open_compare("a.jpg")
    browser.wait("the offer", lambda: browser.by_id("compare-redo").is_displayed())
    assert browser.text("compare-settings") == (
        "Compressed with: Lossy, JPEG quality 67, PNG quality 10–98; dates not kept; location kept. The saved "
        "settings are other ones: restore and compress again to apply them.")
    browser.by_id("compare-redo").click()
    title, text = browser.confirm()
    assert (title, text) == ("Restore and compress again 1 image?",
                             "a.jpg was compressed with other settings than the saved ones. The originals are copied "
                             "back over the compressed files, then compressed again with the saved settings (Lossy, "
                             "JPEG quality 66, PNG quality 10–98; dates not kept; location removed).")
    browser.wait("a.jpg made again", lambda: listing(server)[ids["a.jpg"]].get("settings") == saved and
                 listing(server)[ids["a.jpg"]]["state"] == "compressed")
    assert (folder / "a.jpg").read_bytes() != first["a.jpg"]
    # The comparison went on to the next image, made with the old settings.
    browser.wait("the next image", lambda: browser.text("compare-title") == "b.png")
    browser.by_id("compare-close").click()

    # For the selection: only those made otherwise, named (three, then how many more).
    browser.wait("every row compressed", lambda: sorted(r["state"] for r in browser.rows()) == ["compressed"] * 6)
    browser.by_id("select-all").click()
    browser.wait("the action offered", lambda: browser.by_id("redo-selected").is_enabled())
    browser.by_id("redo-selected").click()
    title, text = browser.confirm()
    assert title == "Restore and compress again 5 images?", title
    assert text.startswith("b.png, c.jpg, d.png and 2 more were compressed with other settings than the saved "
                           "ones."), text
    browser.wait("every image made again", lambda: all(f.get("settings") == saved and f["state"] == "compressed"
                                                        for f in listing(server).values()), timeout=120)
    assert browser.text("action-status") == "Restored 5 images and queued them for compression with the saved settings."
    # Nothing is left to do again: the offer is gone once the page knows with what each was made.
    browser.wait("every row compressed again", lambda: sorted(r["state"] for r in browser.rows()) ==
                 ["compressed"] * 6)
    browser.wait("no offer left", lambda: not browser.by_id("redo-selected").is_enabled())
    open_compare("f.jpg")
    browser.wait("the new settings named", lambda: browser.text("compare-settings") ==
                 "Compressed with: Lossy, JPEG quality 66, PNG quality 10–98; dates not kept; location removed.")
    assert not browser.by_id("compare-redo").is_displayed()
