"""Task commands end to end: include, list, compress with the real tools, restore, remove."""
import base64
import os
import stat
import time

import requests

from conftest import post, tools_dir
from images import jpeg_bytes, png_bytes


def wait_compressed(server, count, timeout=60):
    """Polls /images until `count` images show a compressedSize; returns the list."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        files = requests.get(server.base + "/images").json()["files"]
        if sum("compressedSize" in f for f in files) >= count:
            return files
        time.sleep(0.05)
    raise AssertionError(f"not compressed in time: {files}\n{server.out()}")


def backup_of(server, path):
    return server.cache_dir / "backup" / base64.urlsafe_b64encode(path.encode()).decode()


def test_include_compress_restore_remove_with_the_real_tools(server, tmp_path):
    folder = tmp_path / "pics"
    folder.mkdir()
    png, jpg = png_bytes(96, 64), jpeg_bytes(96, 64)
    (folder / "b.png").write_bytes(png)
    (folder / "a.jpg").write_bytes(jpg)
    (folder / "notes.txt").write_text("not an image")
    os.chmod(folder / "b.png", 0o600)

    r = post(server, "/include", {"paths": [str(folder)]})
    files = r.json()["files"]
    a, b = str(folder / "a.jpg"), str(folder / "b.png")
    assert [f["path"] for f in files] == [a, b]
    assert int(files[1]["id"]) == int(files[0]["id"]) + 1
    assert files[0]["originalSize"] == len(jpg)
    # Members in ascending name order; IDs are JSON texts, sizes numbers.
    assert r.text.startswith('{"files":[{')
    assert f'"id":"{files[0]["id"]}","originalSize":{len(jpg)},"path":' in r.text

    # Including the same folder again adds nothing.
    assert post(server, "/include", {"paths": [str(folder)]}).content == b'{"files":[]}\n'

    listed = wait_compressed(server, 2)
    by_path = {f["path"]: f for f in listed}
    assert list(by_path) == [a, b]
    for path, original in ((a, jpg), (b, png)):
        size = os.path.getsize(path)
        assert by_path[path]["compressedSize"] == size < len(original)
        assert backup_of(server, path).read_bytes() == original
        assert f"compress >>> {path} {size}" in server.out()
    assert stat.S_IMODE(os.stat(b).st_mode) == 0o600
    with open(a, "rb") as f:
        assert f.read(2) == b"\xff\xd8"
    with open(b, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"

    # Restore by ID and by path; the originals come back byte for byte.
    assert post(server, "/restore", {"ids": [files[0]["id"], b, "no such key"]}).json() == {"success": True}
    assert (folder / "a.jpg").read_bytes() == jpg
    assert (folder / "b.png").read_bytes() == png
    assert all("compressedSize" not in f for f in requests.get(server.base + "/images").json()["files"])

    # Compress by path queues the image again.
    assert post(server, "/compress", {"ids": [b]}).json() == {"ack": True}
    wait_compressed(server, 1)

    # Remove forgets the image; its file stays as it is.
    before = (folder / "b.png").read_bytes()
    assert post(server, "/remove", {"ids": [files[1]["id"]]}).json() == {"success": True}
    assert [f["path"] for f in requests.get(server.base + "/images").json()["files"]] == [a]
    assert (folder / "b.png").read_bytes() == before


def test_not_smaller_result_is_rolled_back(start_server, tmp_path):
    tools = tools_dir(tmp_path / "tools", {})
    server = start_server(args=["-binDir", str(tools)])
    img = tmp_path / "same.png"
    img.write_bytes(png_bytes())
    files = post(server, "/include", {"paths": [str(img)]}).json()["files"]
    assert server.wait_for_output("COMPRESS_LARGER")
    assert f"compress !!! {img} COMPRESS_LARGER" in server.out()
    assert img.read_bytes() == png_bytes()
    listed = requests.get(server.base + "/images").json()["files"]
    assert listed == [{"id": files[0]["id"], "originalSize": len(png_bytes()), "path": str(img)}]
