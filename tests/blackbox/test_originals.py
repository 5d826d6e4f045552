"""Originals at the edges: long and non-Latin paths, a recovery that cannot finish, later edits, the default folder."""
import asyncio
import json
import os

import requests
import websockets

from conftest import small_tmpfs
from images import png_bytes, png_info
from test_restart import backup_of, cache_name, fake_tools, listing, post, wait_compressed

CRASH_EXIT = 86


def path_of_length(base, total, units, name="photo.png"):
    """A path under `base` of exactly `total` bytes: folders of each of `units` in turn, repeated up to about 100
    bytes, then `name`."""
    parts = [str(base)]

    def length(ps):
        return len(("/".join(ps) + "/" + name).encode())

    i = 0
    while length(parts + [units[i % len(units)]]) < total:
        unit = units[i % len(units)]
        folder = unit
        while len(folder.encode()) < 100 and length(parts + [folder + unit]) < total:
            folder += unit
        parts.append(folder)
        i += 1
    parts[-1] += "x" * (total - length(parts))
    path = "/".join(parts) + "/" + name
    assert len(path.encode()) == total
    return path


def test_long_and_non_latin_paths_compress_restore_and_get_thumbnails(start_server, tmp_path):
    paths = [
        path_of_length(tmp_path, 190, ["d", "e"]),
        path_of_length(tmp_path, 240, ["写真", "旅行"]),
        str(tmp_path / ("c" * 196 + ".png")),
    ]
    original = png_bytes(600, 300)  # a thumbnail fits it into 400 x 200
    for p in paths:
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(original)
    assert len(os.path.basename(paths[2]).encode()) == 200
    server = start_server()  # the real tools
    post(server, "/include", {"paths": paths})
    files = wait_compressed(server, 3)
    assert "COMPRESS_FAILED" not in server.out() and "too long" not in server.out()
    for f in files:
        assert f["originalSize"] == len(original)
        assert f["compressedSize"] < len(original)
        assert backup_of(server, f["path"]).read_bytes() == original
        thumbs = [requests.get(f"{server.base}/image/{f['id']}/thumbnail") for _ in range(2)]
        for t in thumbs:
            assert t.status_code == 200
            assert png_info(t.content)[:2] == (400, 200), f["path"]
        assert thumbs[0].content == thumbs[1].content
        assert (server.cache_dir / "thumbnail" / cache_name(f["path"])).read_bytes() == thumbs[0].content
    post(server, "/restore", {"ids": [f["id"] for f in files]})
    for p in paths:
        with open(p, "rb") as fh:
            assert fh.read() == original


async def _events_of_include(server, body, count):
    async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws",
                                      origin=f"http://127.0.0.1:{server.port}") as ws:
        await asyncio.get_running_loop().run_in_executor(None, lambda: post(server, "/include", body))
        return [json.loads(await asyncio.wait_for(ws.recv(), 10)) for _ in range(count)]


def test_a_recovery_that_cannot_finish_never_makes_the_compressed_file_the_original(start_server, tmp_path):
    with small_tmpfs(tmp_path / "photos", "1m") as photos:
        tools, _ = fake_tools(tmp_path)
        original = png_bytes(200, 200)
        img = photos / "photo.png"
        img.write_bytes(original)
        first = start_server(args=["-binDir", str(tools)])
        post(first, "/include", {"paths": [str(img)]})
        wait_compressed(first, 1)
        first.stop()
        half = img.read_bytes()
        assert len(half) == len(original) // 2
        # Killed in a restore, once its record says so.
        crashed = start_server(args=["-binDir", str(tools)], env={"COMPRESS_SERVER_CRASH_AT": "restore"})
        post(crashed, "/include", {"paths": [str(img)]})
        try:
            requests.post(crashed.base + "/restore", data=json.dumps({"ids": ["1"]}), timeout=10)
        except requests.ConnectionError:
            pass  # the service died while answering
        assert crashed.proc.wait(timeout=20) == CRASH_EXIT
        assert img.read_bytes() == half
        # Then the photo's disk fills up: there is no room to put the original back.
        st = os.statvfs(photos)
        (photos / "filler").write_bytes(b"\0" * (st.f_bavail * st.f_frsize - 4096))

        server = start_server(args=["-binDir", str(tools)])
        assert f"original of {img} not put back from {backup_of(server, img)} yet" in server.out()
        # The file at the path is still the service's output, and is listed as such.
        events = asyncio.run(_events_of_include(server, {"paths": [str(photos)]}, 2))
        assert events == [{"event": "COMPRESS_START", "id": "1"},
                          {"compressedSize": len(half), "event": "COMPRESS_SUCCESS", "id": "1"}]
        files = listing(server)
        assert files == [{"compressedSize": len(half), "id": "1", "originalSize": len(original), "path": str(img)}]
        assert requests.get(server.base + "/image/1/original").content == original
        # A compression goes no further.
        post(server, "/compress", {"ids": ["1"]})
        post(server, "/compress", {"ids": [str(img)]})
        assert server.wait_for_output("compress !!! " + str(img))
        assert img.read_bytes() == half
        assert backup_of(server, img).read_bytes() == original
        assert sorted(p.name for p in (server.cache_dir / "backup").iterdir() if not p.name.startswith(".")) == \
            sorted([backup_of(server, img).name, backup_of(server, img).name + ".rec"])
        assert requests.post(server.base + "/restore", data=json.dumps({"ids": ["1"]})).status_code == 200
        assert img.read_bytes() == half
        # Once there is room, a restore puts the original back.
        (photos / "filler").unlink()
        post(server, "/restore", {"ids": ["1"]})
        assert img.read_bytes() == original
        assert "compressedSize" not in listing(server)[0]
        assert not list((server.cache_dir / "backup").glob("*.edit-*"))


def test_a_restore_keeps_the_users_edit_of_the_compressed_file(start_server, tmp_path):
    server = start_server()  # the real tools
    original = png_bytes(120, 90)
    img = tmp_path / "edited.png"
    img.write_bytes(original)
    post(server, "/include", {"paths": [str(img)]})
    wait_compressed(server, 1)
    edit = png_bytes(60, 45, seed=7)  # cropped by the user
    img.write_bytes(edit)
    post(server, "/restore", {"ids": ["1"]})
    assert img.read_bytes() == original
    kept = backup_of(server, img).with_name(backup_of(server, img).name + ".edit-1")
    assert kept.read_bytes() == edit
    assert (kept.stat().st_mode & 0o777) == 0o600
    assert f"restore of {img}: the file was changed after it was compressed; the changed file is kept as {kept}" \
        in server.out()


def test_without_a_cache_option_backups_go_to_the_home_and_survive_a_restart(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    original = png_bytes(80, 60)
    img = tmp_path / "photo.png"
    img.write_bytes(original)
    first = start_server(bare=True, args=["-binDir", str(tools)])
    data = first.home / ".local" / "share" / "compress-server"
    post(first, "/include", {"paths": [str(img)]})
    wait_compressed(first, 1)
    backup = data / "backup" / cache_name(img)
    assert backup.read_bytes() == original
    for folder in (data / "backup", data / "thumbnail"):
        assert not folder.exists() or (folder.stat().st_mode & 0o777) == 0o700
    first.stop()

    again = start_server(bare=True, args=["-binDir", str(tools)])
    assert again.home == first.home
    files = post(again, "/include", {"paths": [str(img)]}).json()["files"]
    assert files[0]["originalSize"] == len(original) and "compressedSize" in files[0]
    assert len(log.read_text().splitlines()) == 2  # no tool ran again
    post(again, "/restore", {"ids": [files[0]["id"]]})
    assert img.read_bytes() == original
