"""What survives a restart: compressed files are recognised, interrupted work is undone, older backups are kept."""
import asyncio
import base64
import hashlib
import json
import os
import stat
import time

import pytest
import requests
import websockets

from images import jpeg_bytes, png_bytes


def post(server, route, body):
    r = requests.post(server.base + route, data=json.dumps(body))
    assert r.status_code == 200, r.status_code
    return r


def listing(server):
    return requests.get(server.base + "/images").json()["files"]


def wait_compressed(server, count, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        files = listing(server)
        if sum("compressedSize" in f for f in files) >= count:
            return files
        time.sleep(0.05)
    raise AssertionError(f"not compressed in time: {files}\n{server.out()}")


def cache_name(path):
    """The name of a file's backup and thumbnail: its URL-safe Base64 where that leaves room for the names made
    from it, else "~" and the SHA-256 of the path."""
    name = base64.urlsafe_b64encode(str(path).encode()).decode()
    return name if len(name) + 16 <= 255 else "~" + hashlib.sha256(str(path).encode()).hexdigest()


def backup_of(server, path):
    return server.cache_dir / "backup" / cache_name(path)


def fake_tools(tmp_path, quantiser='head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.t" && mv "$1.t" "$1"'):
    """Tools that append their calls to calls.log; the quantiser halves a PNG, cjpeg-mod halves a JPEG."""
    tools = tmp_path / "tools"
    tools.mkdir(exist_ok=True)
    log = tmp_path / "calls.log"
    bodies = {
        "pngquant-mod": quantiser,
        "advpng": "",
        "advdef": "",
        "cjpeg-mod": 'head -c $(( $(wc -c < "$8") / 2 )) "$8"',
    }
    for name, body in bodies.items():
        (tools / name).write_text(f'#!/bin/sh\necho "{name} $*" >> "{log}"\n{body}\n')
        os.chmod(tools / name, 0o755)
    return tools, log


def calls(log):
    return log.read_text().splitlines() if log.exists() else []


def test_compressed_files_are_recognised_after_a_restart(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    folder = tmp_path / "pics"
    folder.mkdir()
    originals = {folder / "a.png": png_bytes(80, 60), folder / "b.jpg": jpeg_bytes(80, 60)}
    for path, data in originals.items():
        path.write_bytes(data)
        os.utime(path, ns=(1_400_000_000_000_000_000, 1_400_000_000_123_456_789))
    os.chmod(folder / "a.png", 0o640)
    before = {p: os.stat(p) for p in originals}

    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(folder)]})
    compressed = {f["path"]: f["compressedSize"] for f in wait_compressed(first, 2)}
    first.stop()
    ran = calls(log)
    assert len(ran) == 3

    second = start_server(args=["-binDir", str(tools)])

    async def include_and_listen():
        # Connected before the include, as a client waiting for every image's final event is.
        async with websockets.connect(f"ws://127.0.0.1:{second.port}/ws",
                                          origin=f"http://127.0.0.1:{second.port}") as ws:
            reply = await asyncio.to_thread(post, second, "/include", {"paths": [str(folder)]})
            events = [json.loads(await asyncio.wait_for(ws.recv(), timeout=10)) for _ in range(4)]
            return reply.json()["files"], events

    files, events = asyncio.run(include_and_listen())
    assert [f["path"] for f in files] == sorted(str(p) for p in originals)
    for f in files:
        mine = [e for e in events if e["id"] == f["id"]]
        assert mine == [{"event": "COMPRESS_START", "id": f["id"]},
                        {"compressedSize": f["compressedSize"], "event": "COMPRESS_SUCCESS", "id": f["id"]}]
    for f in files:
        assert f["compressedSize"] == compressed[f["path"]]
        assert f["originalSize"] == len(originals[folder / os.path.basename(f["path"])])
    assert listing(second) == files
    for path, data in originals.items():
        assert backup_of(second, path).read_bytes() == data  # never overwritten with a compressed file
    # Compressing again is refused as for any compressed image, without a tool.
    post(second, "/compress", {"ids": [files[0]["id"]]})
    assert second.wait_for_output(f"compress !!! {files[0]['path']} already compressed")
    assert calls(log) == ran

    post(second, "/restore", {"ids": [f["id"] for f in files]})
    for path, data in originals.items():
        assert path.read_bytes() == data
        st = os.stat(path)
        assert stat.S_IMODE(st.st_mode) == stat.S_IMODE(before[path].st_mode)
        assert st.st_mtime_ns == before[path].st_mtime_ns
    assert all("compressedSize" not in f for f in listing(second))


def test_a_service_killed_mid_compression_settles_the_file_before_serving(start_server, tmp_path):
    # The quantiser damages its copy, says so, then takes its time.
    running = tmp_path / "running"
    tools, _ = fake_tools(tmp_path, quantiser=f'head -c 40 "$1" > "$1.t"; mv "$1.t" "$1"; touch "{running}"; sleep 30')
    original = png_bytes(80, 60)
    img = tmp_path / "slow.png"
    img.write_bytes(original)
    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(img)]})
    deadline = time.time() + 20
    while not running.exists():
        assert time.time() < deadline, first.out()
        time.sleep(0.02)
    first.stop()  # SIGKILL
    assert img.read_bytes() == original  # the tools never touched it

    second = start_server(args=["-binDir", str(tools)])  # returns once it accepts connections
    assert img.read_bytes() == original
    assert "compression of " + str(img) + " had been interrupted" in second.out()
    assert "WARN" in [line for line in second.out().splitlines() if "interrupted" in line][0]
    # A third start has nothing to undo and says nothing about it.
    second.stop()
    third = start_server(args=["-binDir", str(tools)])
    assert "interrupted" not in third.out()


def spoil_record(server, path):
    (backup_of(server, path).parent / (backup_of(server, path).name + ".rec")).unlink()


def truncate_record(server, path):
    rec = backup_of(server, path).parent / (backup_of(server, path).name + ".rec")
    rec.write_bytes(rec.read_bytes()[:-10])


def other_hash(server, path):
    rec = backup_of(server, path).parent / (backup_of(server, path).name + ".rec")
    text = rec.read_text()
    start = text.index("compressed_sha256 ") + len("compressed_sha256 ")
    rec.write_text(text[:start] + "0" * 64 + text[start + 64:])


def user_edit(server, path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("change", [spoil_record, truncate_record, other_hash, user_edit],
                         ids=["record missing", "record truncated", "other hash", "file edited"])
def test_a_file_not_provably_ours_is_compressed_again_and_the_old_backup_kept(start_server, tmp_path, change):
    tools, log = fake_tools(tmp_path)
    original = png_bytes(80, 60)
    img = tmp_path / "x.png"
    img.write_bytes(original)
    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(img)]})
    wait_compressed(first, 1)
    first.stop()
    change(first, img)
    current = img.read_bytes()

    second = start_server(args=["-binDir", str(tools)])
    files = post(second, "/include", {"paths": [str(img)]}).json()["files"]
    assert "compressedSize" not in files[0]
    wait_compressed(second, 1)
    assert len(calls(log)) == 4  # compressed a second time
    generation = backup_of(second, img).parent / (backup_of(second, img).name + ".1")
    assert generation.read_bytes() == original
    assert backup_of(second, img).read_bytes() == current
    assert f"kept as {generation}" in second.out()
