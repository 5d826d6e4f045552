"""Only the service's own page acts through the owner's browser. In Chromium,
headless, driven through WebDriver: a page served from another loopback port,
and one from another site (attacker.test, mapped to 127.0.0.1), try every way
a page has to make the service act or tell; none works. The service's own page
works, reached as localhost and as 127.0.0.1."""
import collections
import json
import re
import time

import pytest
import requests

from conftest import page_server
from images import png_bytes
from test_page import CHROMIUM, browser, gate_tools, listing, pytestmark  # noqa: F401 (fixture, marks)

if CHROMIUM is not None:
    from selenium.webdriver.common.by import By

# The request log line of a refused request, and the error line under it.
REFUSAL = re.compile(r" 403 \x1b\[0m\|[^\n]*\x1b\[0m (\S+) *(\S+)\nError #01: forbidden origin\n")

# Every way in a page has, each tried once. `done` is called with the name
# and what the page could tell of the outcome.
ATTACK = """<!doctype html><meta charset="utf-8"><title>elsewhere</title><body><script>
window.results = {};
const want = new Set();
const svc = "http://127.0.0.1:%(port)d";
const body = JSON.stringify({paths: [%(folder)s], ids: [%(id)s]});
function track(name, promise) {
  want.add(name);
  promise.then(v => results[name] = v, e => results[name] = "error");
}
const sent = r => r.type === "opaque" ? "opaque" : "status " + r.status;
// fetch: a simple request (text/plain) read with CORS, the same blind, and
// JSON, which needs a preflight first.
track("fetch include", fetch(svc + "/include", {method: "POST", body}).then(sent));
track("no-cors include", fetch(svc + "/include", {method: "POST", mode: "no-cors", body}).then(sent));
track("json include", fetch(svc + "/include", {method: "POST", body, headers: {"Content-Type": "application/json"}})
  .then(sent));
for (const route of ["compress", "restore", "remove"]) {
  track("no-cors " + route, fetch(svc + "/" + route, {method: "POST", mode: "no-cors", body}).then(sent));
}
track("fetch images", fetch(svc + "/images").then(r => r.text()));
// Beacons: sent even as the page goes away, never read.
for (const route of ["include", "restore", "remove"]) {
  results["beacon " + route] = navigator.sendBeacon(svc + "/" + route, body);
}
// Form posts, each into a frame of its own.
function post(name, route, enctype, fields) {
  const frame = document.createElement("iframe");
  frame.name = name;
  document.body.append(frame);
  track(name, new Promise(resolve => frame.addEventListener("load", () => resolve("loaded"), {once: true})));
  const form = document.createElement("form");
  Object.assign(form, {method: "POST", action: svc + "/" + route, enctype, target: name});
  for (const [k, v] of Object.entries(fields)) {
    const input = document.createElement("input");
    Object.assign(input, {type: "hidden", name: k, value: v});
    form.append(input);
  }
  document.body.append(form);
  form.submit();
}
// A text/plain form whose body reads as JSON: {"paths":[...],"x":"="}.
post("form include", "include", "text/plain", {[body.slice(0, -1) + ',"x":"']: '"}'});
post("form restore", "restore", "application/x-www-form-urlencoded", {ids: %(id)s});
post("form remove", "remove", "multipart/form-data", {ids: %(id)s});
// An image, a script, and the event stream.
track("img", new Promise(resolve => {
  const img = new Image();
  img.onload = () => resolve("loaded " + img.naturalWidth);
  img.onerror = () => resolve("error");
  img.src = svc + "/image/" + %(id)s + "/thumbnail";
}));
track("script", new Promise(resolve => {
  const s = document.createElement("script");
  s.onload = () => resolve("loaded");
  s.onerror = () => resolve("error");
  s.src = svc + "/folders";
  document.head.append(s);
}));
track("ws", new Promise(resolve => {
  const ws = new WebSocket("ws://127.0.0.1:%(port)d/ws");
  ws.onopen = () => resolve("open");
  ws.onclose = e => resolve("closed " + e.code);
}));
window.finished = () => [...want].every(k => k in results);
</script>"""

# What the service refuses (method, path) of one such page: the preflight of
# the JSON fetch included (it carries the page's Origin too).
def expected_refusals(image_id):
    return collections.Counter({
        ("POST", "/include"): 4, ("OPTIONS", "/include"): 1, ("POST", "/compress"): 1, ("POST", "/restore"): 3,
        ("POST", "/remove"): 3, ("GET", "/images"): 1, ("GET", f"/image/{image_id}/thumbnail"): 1,
        ("GET", "/folders"): 1})


def refusals(text):
    return collections.Counter(REFUSAL.findall(text))


@pytest.fixture
def elsewhere():
    """A web server on another loopback port; `elsewhere.body` is the page it serves at every path."""
    with page_server() as httpd:
        yield httpd


def test_pages_from_another_port_or_site_cannot_act_or_read(start_server, browser, elsewhere, tmp_path):
    gate = tmp_path / "gate"
    gate.touch()
    server = start_server(args=["-binDir", str(gate_tools(tmp_path / "tools", gate))])
    mine, other = tmp_path / "mine", tmp_path / "other"
    mine.mkdir()
    other.mkdir()
    (mine / "a.png").write_bytes(png_bytes(64, 48))
    (other / "b.png").write_bytes(png_bytes(64, 48, seed=1))
    [image] = requests.post(server.base + "/include", data=json.dumps({"paths": [str(mine)]})).json()["files"]
    deadline = time.time() + 60
    while listing(server)[image["id"]]["state"] != "compressed":
        assert time.time() < deadline, listing(server)
        time.sleep(0.05)
    before = listing(server)
    compressed = (mine / "a.png").read_bytes()
    thumbnails = server.cache_dir / "thumbnail"

    elsewhere.body = (ATTACK % {"port": server.port, "folder": json.dumps(str(other)),
                                "id": json.dumps(image["id"])}).encode()
    page_port = elsewhere.server_address[1]
    browser.allowed_errors = [rf"^http://127\.0\.0\.1:{server.port}/", rf"^http://attacker\.test:{page_port}/",
                              rf"^http://127\.0\.0\.1:{page_port}/"]
    for origin in [f"http://127.0.0.1:{page_port}", f"http://attacker.test:{page_port}"]:
        seen = refusals(server.out())
        browser.driver.get(origin + "/")
        results = browser.wait(f"the attempts of {origin}", lambda: browser.js(
            "return window.finished && window.finished() ? window.results : null"))
        # What the page could tell: nothing read, no image, no event stream.
        assert results["fetch include"] == "error" and results["json include"] == "error", results
        assert results["fetch images"] == "error", results
        assert results["img"] == "error" and results["script"] == "error", results
        assert results["ws"] == "closed 1006", results
        # The service refused every one of them itself (the blind ones too).
        want = expected_refusals(image["id"])
        browser.wait(f"the service's refusals of {origin}",
                     lambda: refusals(server.out()) - seen >= want or None, timeout=30)
        assert refusals(server.out()) - seen == want, origin

    # Nothing changed: the image is still compressed and listed, the other
    # folder was never included, and no thumbnail was made.
    assert listing(server) == before
    assert (mine / "a.png").read_bytes() == compressed
    assert not thumbnails.exists() or list(thumbnails.iterdir()) == []
    assert "+++ " not in server.out()  # no WebSocket client was ever registered


@pytest.mark.parametrize("name", ["localhost", "127.0.0.1"])
def test_the_services_own_page_works_under_each_loopback_name(start_server, browser, tmp_path, name):
    gate = tmp_path / "gate"
    gate.touch()
    server = start_server(args=["-binDir", str(gate_tools(tmp_path / "tools", gate))])
    folder = tmp_path / "photos"
    folder.mkdir()
    original = png_bytes(64, 48)
    (folder / "a.png").write_bytes(original)

    browser.open(f"http://{name}:{server.port}")  # waits for the event stream and the home folder
    browser.browse_to(str(folder))
    browser.compress_this_folder()
    browser.wait("a.png compressed", lambda: [r["state"] for r in browser.rows()] == ["compressed"])
    browser.wait("its thumbnail", lambda: browser.rows()[0]["thumb"]["complete"] and
                 browser.rows()[0]["thumb"]["width"] > 0)
    assert (folder / "a.png").read_bytes() != original

    browser.by_id("restore-all").click()
    browser.confirm()
    browser.wait("a.png restored", lambda: listing(server)[browser.rows()[0]["id"]].get("compressedSize") is None)
    assert (folder / "a.png").read_bytes() == original

    [row] = browser.rows()
    browser.row_element(row["id"]).find_element(By.CSS_SELECTOR, "td.select input").click()
    browser.by_id("remove-selected").click()
    browser.confirm()
    browser.wait("the list emptied", lambda: browser.rows() == [])
    assert listing(server) == {}
    # Every request the page made was its own: none was refused.
    assert "forbidden" not in server.out()
