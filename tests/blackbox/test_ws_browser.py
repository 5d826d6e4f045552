"""The event stream in a real browser: Debian's Chromium, headless, driven
through the DevTools protocol, loads a page from another loopback port that
connects to /ws and writes down every event it gets: let in only when the
service was told to trust that page's origin."""
import asyncio
import json
import os
import shutil
import subprocess
import time
import urllib.request

import pytest
import websockets

from conftest import page_server
from images import jpeg_bytes
from test_ws import post, wait_until, ws_log

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None, reason="chromium is not installed; scripts/install-deps installs Debian's chromium package")

PAGE = """<!doctype html><meta charset="utf-8"><title>events</title><script>
window.events = [];
const ws = window.ws = new WebSocket(`ws://127.0.0.1:${new URLSearchParams(location.search).get("port")}/ws`);
ws.onopen = () => window.events.push("OPEN");
ws.onmessage = (e) => window.events.push(e.data);
ws.onerror = () => window.events.push("ERROR");
ws.onclose = (e) => window.events.push("CLOSE " + e.code);
</script>"""


@pytest.fixture
def page_port():
    """A web server on another loopback port with the page that connects to the service on the port its query
    names (?port=N)."""
    with page_server(PAGE.encode()) as httpd:
        yield httpd.server_address[1]


@pytest.fixture
def devtools_url(tmp_path):
    """Starts headless Chromium with a fresh profile; yields its page's DevTools WebSocket address."""
    profile = tmp_path / "profile"
    proc = subprocess.Popen(
        [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         f"--user-data-dir={profile}", "--remote-debugging-port=0",
         "--host-resolver-rules=MAP foreign.test 127.0.0.1", "about:blank"]
        + (["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = profile / "DevToolsActivePort"
        deadline = time.time() + 60
        while not (port_file.exists() and port_file.read_text().strip()):
            assert proc.poll() is None, "chromium exited at start"
            assert time.time() < deadline, "chromium did not open its DevTools port"
            time.sleep(0.1)
        port = int(port_file.read_text().splitlines()[0])
        while True:
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10))
            pages = [t for t in targets if t["type"] == "page"]
            if pages:
                break
            assert time.time() < deadline, "chromium has no page"
            time.sleep(0.1)
        yield pages[0]["webSocketDebuggerUrl"]
    finally:
        proc.kill()
        proc.wait(timeout=10)


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.last_id = 0

    async def call(self, method, **params):
        self.last_id += 1
        await self.ws.send(json.dumps({"id": self.last_id, "method": method, "params": params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if reply.get("id") == self.last_id:
                assert "error" not in reply, reply
                return reply["result"]

    async def page_events(self):
        """What the page wrote down so far (None before its script ran)."""
        r = await self.call("Runtime.evaluate", expression="JSON.stringify(window.events || null)",
                            returnByValue=True)
        value = r["result"].get("value")
        return json.loads(value) if value else None

    async def wait_page_events(self, predicate, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            events = await self.page_events()
            if events is not None and predicate(events):
                return events
            await asyncio.sleep(0.1)
        raise AssertionError(f"the page never showed {what}: {await self.page_events()}")


def test_an_allowed_page_gets_every_event_and_other_pages_are_refused(start_server, page_port, devtools_url,
                                                                       tmp_path):
    server = start_server(args=["-allowOrigin", f"http://127.0.0.1:{page_port}"])
    folder = tmp_path / "pics"
    folder.mkdir()
    (folder / "a.jpg").write_bytes(jpeg_bytes(96, 64))
    (folder / "b.png").write_bytes(b"not an image")

    def registered():
        return [m[4:] for _, m in ws_log(server) if m.startswith("+++ ")]

    async def main():
        async with websockets.connect(devtools_url, max_size=None, ping_interval=None) as ws:
            tab = DevTools(ws)
            # A page from another local port is let in, being allowed.
            await tab.call("Page.navigate", url=f"http://127.0.0.1:{page_port}/?port={server.port}")
            assert await tab.wait_page_events(lambda e: e, "the connection opening") == ["OPEN"]
            wait_until("the browser's registration", lambda: len(registered()) == 1, server)

            files = post(server, "/include", {"paths": [str(folder)]})["files"]
            got = await tab.wait_page_events(lambda e: len(e) >= 5, "four events")
            # The page closes: the service answers the close frame, so the
            # browser sees a clean close rather than 1006.
            await tab.call("Runtime.evaluate", expression="ws.close(1000)")
            closed = await tab.wait_page_events(lambda e: e[-1].startswith("CLOSE"), "the close")
            assert closed == got[:5] + ["CLOSE 1000"]

            # The same page under another name is another origin, not
            # allowed: another loopback port's page, and a foreign site's.
            refused = []
            for host in ["localhost", "foreign.test"]:
                await tab.call("Page.navigate", url=f"http://{host}:{page_port}/?port={server.port}")
                refused.append(await tab.wait_page_events(
                    lambda e: "OPEN" not in e and any(x.startswith("CLOSE") for x in e), f"the refusal on {host}"))
            return files, got, refused

    files, got, refused = asyncio.run(main())
    ids = {os.path.basename(f["path"]): f["id"] for f in files}
    assert got[0] == "OPEN"
    assert sorted(got[1:]) == sorted([
        f'{{"event":"COMPRESS_START","id":"{ids["a.jpg"]}"}}',
        f'{{"compressedSize":{os.path.getsize(folder / "a.jpg")},"event":"COMPRESS_SUCCESS","id":"{ids["a.jpg"]}"}}',
        f'{{"event":"COMPRESS_START","id":"{ids["b.png"]}"}}',
        f'{{"error":"COMPRESS_FAILED","event":"COMPRESS_FAILED","id":"{ids["b.png"]}"}}',
    ])
    for name in ids:
        mine = [e for e in got[1:] if f'"id":"{ids[name]}"' in e]
        assert "COMPRESS_START" in mine[0], mine
    assert refused == [["ERROR", "CLOSE 1006"]] * 2

    # The refused page was never registered.
    [browser] = registered()
    wait_until("the browser's removal", lambda: any(m == f"xxx {browser}" for _, m in ws_log(server)), server)
    assert [m for _, m in ws_log(server) if m.startswith("!!! ")] == ["!!! EOF"]
    wait_until("the three request log lines", lambda: server.out().count(" /ws\n") == 3, server)
