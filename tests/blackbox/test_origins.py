"""Which pages the service trusts, as a browser's requests show it: the Origin,
the body's media type, fetch metadata, and the headers every reply carries.
The same in a real browser: test_page_origins.py."""
import json
import os
import socket

import pytest
import requests

from conftest import run_binary
from images import png_bytes
from test_http import raw, refused

JSON = "application/json"
POST_ROUTES = ["/include", "/remove", "/restore", "/compress", "/originals/restore"]


def own(server):
    return f"http://127.0.0.1:{server.port}"


def included(server, tmp_path):
    """One PNG registered (and queued for compression); returns (id, path)."""
    folder = tmp_path / "pics"
    folder.mkdir()
    (folder / "a.png").write_bytes(png_bytes(40, 30))
    r = requests.post(server.base + "/include", data=json.dumps({"paths": [str(folder)]}))
    [image] = r.json()["files"]
    return image["id"], image["path"]


@pytest.mark.parametrize("origin", ["chrome-extension://abcdefghijklmnop", "moz-extension://0123-4567", "foo://bar",
                                    "app://bundle", "http://127.0.0.1:1", "http://localhost:3000"])
@pytest.mark.parametrize("method,route", [("GET", "/images"), ("GET", "/folders"), ("POST", "/include"),
                                          ("GET", "/originals"), ("POST", "/originals/restore")])
def test_other_pages_and_extensions_are_refused_on_every_route(server, origin, method, route):
    r = requests.request(method, server.base + route, data=b"{}", headers={"Origin": origin, "Content-Type": JSON})
    refused(server, r, "forbidden origin")
    assert "Access-Control-Allow-Origin" not in r.headers


def test_a_post_with_an_origin_must_be_json_on_every_route(server, tmp_path):
    image_id, _ = included(server, tmp_path)
    body = json.dumps({"ids": [image_id], "paths": [str(tmp_path)], "all": True}).encode()
    for route in POST_ROUTES:
        for content_type in ["text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
                             "multipart/form-data; boundary=x", None]:
            headers = {"Origin": own(server)}
            if content_type:
                headers["Content-Type"] = content_type
            r = requests.post(server.base + route, data=body, headers=headers)
            assert r.status_code == 403, (route, content_type)
    # Nothing was acted on: the image is still there, not restored, not removed.
    assert [f["id"] for f in requests.get(server.base + "/images").json()["files"]] == [image_id]
    # Without an Origin (curl, the client) the media type does not matter.
    assert requests.post(server.base + "/include", data=b"{}", headers={"Content-Type": "text/plain"}).status_code \
        == 200


def test_file_and_allowed_origins_are_trusted_and_named(start_server, tmp_path):
    s = start_server(args=["-allowOrigin", "app://Shell", "-allowOrigin", "http://localhost:3000"])
    image_id, _ = included(s, tmp_path)
    for origin in ["file://", "app://shell", "http://localhost:3000"]:
        r = requests.post(s.base + "/compress", data=json.dumps({"ids": [image_id]}),
                          headers={"Origin": origin, "Content-Type": JSON})
        assert r.status_code == 200, origin
        assert r.headers["Access-Control-Allow-Origin"] == origin
        assert r.headers["Cross-Origin-Resource-Policy"] == "cross-origin"
        # A desktop window loads renderings with `crossorigin`, from its own origin.
        r = requests.get(f"{s.base}/image/{image_id}/thumbnail", headers={
            "Origin": origin, "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "image"})
        assert (r.status_code, r.headers["Access-Control-Allow-Origin"]) == (200, origin), origin
        assert r.headers["Cross-Origin-Resource-Policy"] == "cross-origin"
    # Only exactly those: another scheme, host, port or a path is refused.
    for origin in ["app://shell2", "app://other", "http://localhost:3001", "https://localhost:3000",
                   "http://localhost:3000/x"]:
        refused(s, requests.get(s.base + "/images", headers={"Origin": origin}), "forbidden origin")
    # Through a port forward (3000 -> the service) the page names the other
    # port: its own only when the owner said so.
    forwarded = {"Host": "localhost:3000", "Origin": "http://localhost:3000"}
    assert requests.get(s.base + "/images", headers=forwarded).status_code == 200
    plain = start_server(args=["-cacheDir", str(tmp_path / "plain-cache")])  # one service per cache directory
    refused(plain, requests.get(plain.base + "/images", headers=forwarded), "forbidden origin")
    # The page itself is named too, but needs no wider resource policy.
    r = requests.get(s.base + "/images", headers={"Origin": own(s)})
    assert (r.status_code, r.headers["Access-Control-Allow-Origin"]) == (200, own(s))
    assert r.headers["Cross-Origin-Resource-Policy"] == "same-origin"
    # And no preflight is ever granted.
    r = requests.options(s.base + "/include", headers={
        "Origin": "app://shell", "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type"})
    assert r.status_code == 404 and "Access-Control-Allow-Methods" not in r.headers


@pytest.mark.parametrize("value", ["null", "*", "http://*", "http://*.example.org", "http://example.org/",
                                   "http://example.org/app", "example.org", "http://user@example.org",
                                   "http://example.org:99999", "http://", "", "file:///home"])
def test_a_bad_allow_origin_is_a_command_line_error(value):
    r = run_binary(["-allowOrigin", "app://fine", "-allowOrigin", value])
    assert r.returncode == 2
    first, rest = r.stderr.decode().split("\n", 1)
    assert first.startswith(f'invalid value {json.dumps(value)} for flag -allowOrigin: '), first
    assert rest.startswith("Usage of ") and "\n  -allowOrigin value\n" in rest


def test_fetch_metadata_keeps_other_sites_from_images_and_listings(server, tmp_path):
    image_id, path = included(server, tmp_path)
    thumbnails = server.cache_dir / "thumbnail"
    before = sorted(os.listdir(thumbnails)) if thumbnails.exists() else []
    for site in ["cross-site", "same-site"]:
        for route, dest in [(f"/image/{image_id}/thumbnail", "image"), (f"/image/{image_id}/original", "image"),
                            ("/folders", "script"), ("/images", "script"), ("/info", "empty")]:
            r = requests.get(server.base + route, headers={
                "Sec-Fetch-Site": site, "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": dest})
            refused(server, r, "forbidden origin")
    # No thumbnail was made on another site's behalf.
    assert (sorted(os.listdir(thumbnails)) if thumbnails.exists() else []) == before
    # A link from elsewhere opens the page; the page's own requests and typed addresses pass.
    nav = {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
    assert requests.get(server.base + "/", headers={"Sec-Fetch-Site": "cross-site", **nav}).status_code == 200
    assert requests.get(server.base + "/info", headers={"Sec-Fetch-Site": "cross-site", **nav}).status_code == 403
    assert requests.get(f"{server.base}/image/{image_id}/thumbnail", headers={
        "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"}).status_code == 200
    assert requests.get(f"{server.base}/image/{image_id}/original", headers={
        "Sec-Fetch-Site": "none", **nav}).status_code == 200


def test_every_reply_carries_nosniff_and_the_resource_policy(server, tmp_path):
    image_id, _ = included(server, tmp_path)
    replies = {
        "json": requests.get(server.base + "/images"),
        "image": requests.get(f"{server.base}/image/{image_id}/original"),
        "thumbnail": requests.get(f"{server.base}/image/{image_id}/thumbnail"),
        "page": requests.get(server.base + "/"),
        "script": requests.get(server.base + "/ui/app.js"),
        "not found": requests.get(server.base + "/nope"),
        "redirect": requests.get(server.base + "/info/", allow_redirects=False),
        "foreign host": requests.get(server.base + "/info", headers={"Host": "evil.example"}),
        "foreign origin": requests.get(server.base + "/info", headers={"Origin": "http://evil.example"}),
        "bad body": requests.post(server.base + "/include", data=b"{"),
    }
    for what, r in replies.items():
        assert r.headers.get("X-Content-Type-Options") == "nosniff", what
        assert r.headers.get("Cross-Origin-Resource-Policy") == "same-origin", what
        assert "Access-Control-Allow-Origin" not in r.headers, what
    # Refusals written before any route is looked up carry them too.
    for request in [b"NOT HTTP\r\n\r\n", b"GET /info HTTP/1.1\r\n\r\n"]:
        head = raw(server, request).split(b"\r\n\r\n")[0]
        assert head.startswith(b"HTTP/1.1 400 ")
        assert b"\r\nX-Content-Type-Options: nosniff" in head
        assert b"\r\nCross-Origin-Resource-Policy: same-origin" in head


def upgrade(server, origin, host=None):
    head = (f"GET /ws HTTP/1.1\r\nHost: {host or f'127.0.0.1:{server.port}'}\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Origin: {origin}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n", 1)[0]


def test_the_event_stream_opens_only_for_trusted_origins(start_server):
    s = start_server(args=["-allowOrigin", "app://shell"])
    for origin in [own(s), "file://", "app://shell"]:
        assert upgrade(s, origin) == b"HTTP/1.1 101 Switching Protocols", origin
    for origin in ["http://127.0.0.1:1", f"http://localhost:{s.port}", "chrome-extension://x", "foo://bar", "null",
                   "http://evil.example"]:
        assert upgrade(s, origin) == b"HTTP/1.1 403 Forbidden", origin
    # The page reached as localhost is its own origin there.
    assert upgrade(s, f"http://localhost:{s.port}", host=f"localhost:{s.port}") == b"HTTP/1.1 101 Switching Protocols"
