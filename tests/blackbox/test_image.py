"""Image delivery: GET /image/:id/:type serves an image's original, compressed and thumbnail renderings."""
import base64
import email.utils
import json
import os
import socket
import stat
import struct
import threading
import time

import pytest
import requests

from images import jpeg_bytes, png_bytes, png_info

FAIL = "#!/bin/sh\nexit 1\n"
# Makes of the file named by one of its arguments its first 100 bytes and a
# marker: smaller, the same leading bytes (so the same sniffed format), and no
# longer decodable. cjpeg-mod writes its result to its output, the others
# replace the file.
SHRINK = """#!/bin/sh
for a; do [ -f "$a" ] && p="$a"; done
case "$0" in
  *cjpeg-mod) head -c 100 "$p"; printf compressed ;;
  *) { head -c 100 "$p"; printf compressed; } > "$p.tmp" && mv "$p.tmp" "$p" ;;
esac
"""
TOOLS = ("pngquant-mod", "advpng", "advdef", "cjpeg-mod")


def fake_tools(tmp_path, script):
    tools = tmp_path / "tools"
    tools.mkdir(exist_ok=True)
    for name in TOOLS:
        (tools / name).write_text(script)
        os.chmod(tools / name, 0o755)
    return tools


def post(server, route, body, **kwargs):
    r = requests.post(server.base + route, data=json.dumps(body), **kwargs)
    assert r.status_code == 200, r.status_code
    return r.json()


def include(server, *paths):
    return {f["path"]: f["id"] for f in post(server, "/include", {"paths": [str(p) for p in paths]})["files"]}


def wait_outcome(server, path, timeout=60):
    """Waits for the compression of `path` to end; returns its log line."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for line in server.out().splitlines():
            if f"compress >>> {path} " in line or f"compress !!! {path} " in line:
                return line
        time.sleep(0.02)
    raise AssertionError(f"no outcome for {path}:\n{server.out()}")


def included_after_failed_compression(start_server, tmp_path, name, content):
    """A service whose tools all fail, and the file `name` holding `content`
    included in it, its compression over (the file left as it was).
    Returns (server, path, id)."""
    server = start_server(args=["-binDir", str(fake_tools(tmp_path, FAIL))])
    img = tmp_path / name
    img.write_bytes(content)
    id_ = include(server, img)[str(img)]
    wait_outcome(server, img)
    return server, img, id_


def get(server, id_, kind, **kwargs):
    return requests.get(f"{server.base}/image/{id_}/{kind}", timeout=30, **kwargs)


def cache_file(server, folder, path):
    return server.cache_dir / folder / base64.urlsafe_b64encode(str(path).encode()).decode()


def warnings_about(server, path=""):
    """The web module's warnings about the file `path` (about any file when empty)."""
    return [l for l in server.out().splitlines() if "| WARN " in l and f"web ▶ {path}" + (" " if path else "") in l]


def test_not_found_causes_reach_the_request_log(start_server, tmp_path):
    server, _, id_ = included_after_failed_compression(start_server, tmp_path, "a.png", png_bytes())

    cases = [
        ("/image/999/original", "image not found"),
        ("/image/999/preview", "image not found"),  # the lookup comes before the type
        ("/image//original", "image not found"),
        (f"/image/{id_}/preview", "unknown image type"),
        (f"/image/{id_}/Original", "unknown image type"),
        (f"/image/{id_}/compressed", "image not compressed"),
    ]
    for path, error in cases:
        r = requests.get(server.base + path)
        assert (r.status_code, r.content, r.headers.get("Content-Length")) == (404, b"", "0"), path
        entry = f" GET     {path}\nError #01: {error}\n"
        assert server.wait_for_output(entry), f"{path}: no {error!r} under its log line:\n{server.out()}"


def test_original_and_compressed_before_and_after_compression(start_server, tmp_path):
    tools = fake_tools(tmp_path, FAIL)
    server = start_server(args=["-binDir", str(tools)])
    # JPEG data under a .png name: served as image/png from its path, but
    # sniffed as image/jpeg from its backup, which has no extension.
    img = tmp_path / "x.png"
    original = jpeg_bytes(64, 48)
    img.write_bytes(original)
    id_ = include(server, img)[str(img)]
    assert "compress !!!" in wait_outcome(server, img)

    r = get(server, id_, "original")
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", original)
    assert get(server, id_, "compressed").status_code == 404

    fake_tools(tmp_path, SHRINK)
    post(server, "/compress", {"ids": [id_]})
    assert server.wait_for_output(f"compress >>> {img} ")
    compressed = img.read_bytes()
    assert compressed == original[:100] + b"compressed"

    r = get(server, id_, "original")
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/jpeg", original)
    assert r.headers["Accept-Ranges"] == "bytes"
    assert int(r.headers["Content-Length"]) == len(original)
    r = get(server, id_, "compressed")
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", compressed)

    # Byte ranges and conditional requests work through the route.
    r = get(server, id_, "original", headers={"Range": "bytes=2-5"})
    assert (r.status_code, r.content, r.headers["Content-Range"]) == (206, original[2:6], f"bytes 2-5/{len(original)}")
    last_modified = r.headers["Last-Modified"]
    assert email.utils.parsedate_to_datetime(last_modified).timestamp() == int(
        os.stat(cache_file(server, "backup", img)).st_mtime)
    r = get(server, id_, "original", headers={"If-Modified-Since": last_modified})
    assert (r.status_code, r.content) == (304, b"")

    post(server, "/restore", {"ids": [id_]})
    assert get(server, id_, "original").content == original == img.read_bytes()
    assert get(server, id_, "compressed").status_code == 404


def test_thumbnail_is_made_from_the_original_once_then_served_from_its_file(start_server, tmp_path):
    server = start_server(args=["-binDir", str(fake_tools(tmp_path, SHRINK))])
    img = tmp_path / "wide.png"
    img.write_bytes(png_bytes(500, 250))
    id_ = include(server, img)[str(img)]
    assert "compress >>>" in wait_outcome(server, img)  # the file at the path no longer decodes

    r = get(server, id_, "thumbnail")
    assert (r.status_code, r.headers["Content-Type"]) == (200, "image/png")
    assert png_info(r.content)[:2] == (400, 200)
    cached = cache_file(server, "thumbnail", img)
    assert cached.read_bytes() == r.content
    assert not warnings_about(server)

    # A second request sends the cache file as it is now.
    other = png_bytes(20, 10, seed=2)
    cached.write_bytes(other)
    r = get(server, id_, "thumbnail")
    assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", other)


def test_undecodable_image_is_served_as_its_original_with_a_warning(start_server, tmp_path):
    content = b"\x89PNG\r\n\x1a\n" + b"not a png at all" * 8
    server, img, id_ = included_after_failed_compression(start_server, tmp_path, "bad.png", content)

    for attempt in (1, 2):  # nothing is cached: each request tries again
        r = get(server, id_, "thumbnail")
        assert (r.status_code, r.headers["Content-Type"], r.content) == (200, "image/png", content)
        assert server.wait_for_output(f"web ▶ {img} png: ")
        assert len(warnings_about(server, img)) == attempt, server.out()
    assert not (server.cache_dir / "thumbnail").exists() or not os.listdir(server.cache_dir / "thumbnail")


def test_file_gone_from_disk_gets_the_plain_text_404(start_server, tmp_path):
    server, img, id_ = included_after_failed_compression(start_server, tmp_path, "gone.jpg", jpeg_bytes())
    img.unlink()

    for kind in ("original", "thumbnail"):
        r = get(server, id_, kind)
        assert r.status_code == 404, kind
        assert r.content == b"404 page not found\n"
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
    # The thumbnail fell back to the missing original, with its warning.
    assert len(warnings_about(server, img)) == 1


BIG = 32 * 1024 * 1024


@pytest.mark.parametrize("client", ["stops reading", "resets"])
def test_transfer_holds_the_image_until_the_client_is_gone(start_server, tmp_path, client):
    # While the original is being sent, a restore of that image waits for the
    # image's lock (holding the manager's). A client that stops reading is cut
    # off by the write-stall limit; one that resets the connection at once.
    limit_ms = 1000
    env = {"COMPRESS_SERVER_IO_TIMEOUT_MS": str(limit_ms)} if client == "stops reading" else {}
    server = start_server(args=["-binDir", str(fake_tools(tmp_path, SHRINK))], env=env)
    img = tmp_path / "big.jpg"
    original = b"\xff\xd8\xff\xe0" + os.urandom(BIG - 4)
    img.write_bytes(original)
    os.chmod(img, 0o640)
    id_ = include(server, img)[str(img)]
    assert "compress >>>" in wait_outcome(server, img)

    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    c.settimeout(10)
    c.connect(("127.0.0.1", server.port))
    c.sendall(f"GET /image/{id_}/original HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    assert c.recv(1024).startswith(b"HTTP/1.1 200 OK\r\n")  # the transfer has started

    restored = {}

    def restore():
        start = time.time()
        restored["reply"] = post(server, "/restore", {"ids": [id_]}, timeout=60)
        restored["after"] = time.time() - start

    t = threading.Thread(target=restore)
    t.start()
    try:
        if client == "resets":
            time.sleep(0.3)  # let the restore queue behind the transfer
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        t.join(timeout=30)
        assert not t.is_alive(), "the restore still waits for the image"
    finally:
        c.close()
        t.join()
    assert restored["reply"] == {"success": True}
    if client == "stops reading":
        assert restored["after"] >= limit_ms / 1000 * 0.9, "the restore did not wait for the transfer"
    else:
        assert restored["after"] < 10
    assert img.read_bytes() == original
    assert stat.S_IMODE(os.stat(img).st_mode) == 0o640
    assert "compressedSize" not in requests.get(server.base + "/images").json()["files"][0]


def test_renderings_end_to_end_with_the_real_tools(server, tmp_path):
    folder = tmp_path / "photos"
    folder.mkdir()
    srgb, gama = (b"sRGB", b"\x00"), (b"gAMA", struct.pack(">I", 45455))
    # name: (content, mode, thumbnail size)
    photos = {
        "plain.png": (png_bytes(480, 320, seed=3), 0o644, (400, 266)),
        "srgb.png": (png_bytes(420, 300, seed=4, extra_chunks=[srgb]), 0o600, (400, 285)),
        "gama-small.png": (png_bytes(120, 90, seed=5, extra_chunks=[gama]), 0o644, (120, 90)),
        "photo.jpg": (jpeg_bytes(640, 480, seed=6), 0o640, (400, 300)),
        "portrait.jpg": (jpeg_bytes(300, 500, seed=7), 0o644, (240, 400)),
        "small.jpg": (jpeg_bytes(96, 64, seed=8, quality=60), 0o644, (96, 64)),
    }
    for name, (content, mode, _) in photos.items():
        (folder / name).write_bytes(content)
        os.chmod(folder / name, mode)

    ids = include(server, folder)
    assert sorted(ids) == sorted(str(folder / n) for n in photos)
    outcomes = {name: wait_outcome(server, folder / name) for name in photos}
    listed = {f["path"]: f for f in requests.get(server.base + "/images").json()["files"]}
    compressed = set()
    for name, (content, _, _) in photos.items():
        path = folder / name
        if "compress >>>" in outcomes[name]:
            compressed.add(name)
            assert listed[str(path)]["compressedSize"] == os.path.getsize(path) < len(content), name
        else:
            assert "compressedSize" not in listed[str(path)], name
            assert path.read_bytes() == content, name
    assert {"plain.png", "srgb.png", "photo.jpg"} <= compressed, outcomes

    for name, (content, _, size) in photos.items():
        path, id_ = folder / name, ids[str(folder / name)]
        r = get(server, id_, "original")
        assert (r.status_code, r.content) == (200, content), name
        r = get(server, id_, "compressed")
        if name in compressed:
            assert (r.status_code, r.content) == (200, path.read_bytes()), name
        else:
            assert r.status_code == 404, name
        r = get(server, id_, "thumbnail")
        assert (r.status_code, r.headers["Content-Type"]) == (200, "image/png"), name
        assert png_info(r.content)[:2] == size, name
    assert not warnings_about(server)

    post(server, "/restore", {"ids": list(ids.values())})
    for name, (content, mode, _) in photos.items():
        assert (folder / name).read_bytes() == content, name
        assert stat.S_IMODE(os.stat(folder / name).st_mode) == mode, name
