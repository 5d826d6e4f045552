"""No original is lost when the service dies at any point of a compression or restore, or when the disk is full."""
import json
import os
import socket
import time

import pytest
import requests

import conftest
from conftest import small_tmpfs
from images import png_bytes
from test_restart import backup_of, fake_tools, post, wait_compressed

CRASH_EXIT = 86

# Point, what the tools do, whether the crash comes from a restore, whether the record says the work was under way
# (not before the backup's record, nor after the job's put-back), whether the result was in place at the crash.
POINTS = [
    ("backup-written", "halve", False, False, False),
    ("backup-renamed", "halve", False, False, False),
    ("between-tools", "halve", False, True, False),
    ("between-tools", "halve-then-fail", False, True, False),
    ("put-back-written", "halve", False, True, False),
    ("put-back-exchanged", "halve", False, True, True),
    ("put-back-done", "halve", False, True, True),
    ("restore", "halve", True, True, False),
    ("copied-back-unrenamed", "halve", True, True, False),
]


def originals_kept(server):
    """The backup files (backups, generations, kept edits) under the service's cache, by name."""
    folder = server.cache_dir / "backup"
    return {p.name: p.read_bytes() for p in folder.iterdir() if not p.name.endswith(".rec")} if folder.exists() else {}


@pytest.mark.parametrize("user_saves", [False, True], ids=["", "then the user saves a new photo"])
@pytest.mark.parametrize("point,tools_do,on_restore,under_way,in_place", POINTS,
                         ids=[f"{p}{' (restore)' if r else ''}" for p, _, r, _, _ in POINTS])
def test_a_crash_at_any_point_loses_nothing(start_server, tmp_path, point, tools_do, on_restore, under_way, in_place,
                                            user_saves):
    tools, log = fake_tools(tmp_path)
    if tools_do == "halve-then-fail":
        (tools / "advpng").write_text("#!/bin/sh\nexit 1\n")
    original = png_bytes(80, 60)
    img = tmp_path / "photo.png"
    img.write_bytes(original)

    env = {"COMPRESS_SERVER_CRASH_AT": point}
    if on_restore:
        # Compress with a service that does not crash, restore with one that does.
        first = start_server(args=["-binDir", str(tools)])
        post(first, "/include", {"paths": [str(img)]})
        wait_compressed(first, 1)
        first.stop()
        server = start_server(args=["-binDir", str(tools)], env=env)
        assert post(server, "/include", {"paths": [str(img)]}).json()["files"][0]["compressedSize"] > 0
        try:
            requests.post(server.base + "/restore", data=json.dumps({"ids": [str(img)]}), timeout=10)
        except requests.ConnectionError:
            pass  # the service died while answering
    else:
        server = start_server(args=["-binDir", str(tools)], env=env)
        post(server, "/include", {"paths": [str(img)]})
    assert server.proc.wait(timeout=20) == CRASH_EXIT, server.out()
    result = img.read_bytes()

    # At the crash the original is whole somewhere: at its path or in the backup.
    backup = backup_of(server, img)
    assert result == original or (backup.exists() and backup.read_bytes() == original)

    new_photo = png_bytes(70, 50, seed=9)
    if user_saves:
        img.write_bytes(new_photo)

    again = start_server(args=["-binDir", str(tools)])
    assert requests.get(again.base + "/info").json() == {"ack": True}
    if user_saves:
        # Nothing the service cannot identify is written over; the original stays in the cache, for good.
        assert img.read_bytes() == new_photo, again.out()
        assert original in originals_kept(again).values()
        if under_way:
            warned = [line for line in again.out().splitlines() if "WARN" in line and str(img) in line]
            kept = [name for name, data in originals_kept(again).items() if data == original and "." in name]
            assert kept and any(name in line for line in warned for name in kept), again.out()
        return
    if in_place:
        # The result was in place: the job had done its work, and the service says so.
        assert img.read_bytes() == result != original, again.out()
        ran = len(log.read_text().splitlines())
        files = post(again, "/include", {"paths": [str(img)]}).json()["files"]
        assert files[0]["compressedSize"] == len(result) and "originalUnavailable" not in files[0]
        post(again, "/restore", {"ids": [files[0]["id"]]})
        assert len(log.read_text().splitlines()) == ran  # never compressed again
    # A new service on the same cache directory has put the original back before it serves (or a restore did).
    assert img.read_bytes() == original, again.out()


def test_a_start_that_recovers_then_meets_a_taken_port_says_where_the_original_went(start_server, tmp_path,
                                                                                     monkeypatch):
    # The start-up recovers before it listens. The port it is given first is
    # taken, so the start is made again on another one: by then the first
    # attempt has settled the slot, and its log is where the warning is.
    tools, _ = fake_tools(tmp_path)
    original = png_bytes(80, 60)
    img = tmp_path / "photo.png"
    img.write_bytes(original)
    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(img)]})
    wait_compressed(first, 1)
    first.stop()
    server = start_server(args=["-binDir", str(tools)], env={"COMPRESS_SERVER_CRASH_AT": "copied-back-unrenamed"})
    post(server, "/include", {"paths": [str(img)]})
    try:
        requests.post(server.base + "/restore", data=json.dumps({"ids": [str(img)]}), timeout=10)
    except requests.ConnectionError:
        pass  # the service died while answering
    assert server.proc.wait(timeout=20) == CRASH_EXIT, server.out()
    new_photo = png_bytes(70, 50, seed=9)
    img.write_bytes(new_photo)

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))  # bound, not listening: the service's bind fails, a connection is refused
        held = taken.getsockname()[1]
        picks = [held]
        monkeypatch.setattr(conftest, "free_port", lambda real=conftest.free_port: picks.pop() if picks else real())
        again = start_server(args=["-binDir", str(tools)])
    assert again.port != held and not picks and f"{held}: bind: " in again.err()  # the start was made twice
    assert img.read_bytes() == new_photo
    kept = [name for name, data in originals_kept(again).items() if data == original and "." in name]
    warned = [line for line in again.out().splitlines() if "WARN" in line and str(img) in line]
    assert kept and any(name in line for line in warned for name in kept), again.out()
    assert not any(name in again.out(earlier=False) for name in kept)  # the running process had nothing to settle


def test_a_full_cache_disk_fails_the_job_and_leaves_the_file(start_server, tmp_path):
    with small_tmpfs(tmp_path / "small-cache", "64k") as cache:
        tools, log = fake_tools(tmp_path)
        server = start_server(args=["-binDir", str(tools), "-cacheDir", str(cache)])
        big = png_bytes(256, 256)  # about 200 KB stored: larger than the disk
        small = png_bytes(40, 30)
        (tmp_path / "pics").mkdir()
        (tmp_path / "pics" / "big.png").write_bytes(big)
        (tmp_path / "pics" / "small.png").write_bytes(small)
        post(server, "/include", {"paths": [str(tmp_path / "pics" / "big.png")]})
        assert server.wait_for_output(f"compress !!! {tmp_path / 'pics' / 'big.png'}", timeout=20), server.out()
        assert (tmp_path / "pics" / "big.png").read_bytes() == big
        # Once the failed backup's space is free again, a small one fits and is
        # compressed (one at a time: two backups at once would share the space).
        post(server, "/include", {"paths": [str(tmp_path / "pics" / "small.png")]})
        files = wait_compressed(server, 1)
        assert [f["path"] for f in files if "compressedSize" in f] == [str(tmp_path / "pics" / "small.png")]
        assert requests.get(server.base + "/info").json() == {"ack": True}
        assert not any(name.startswith(".tmp") for name in os.listdir(cache / "backup"))
        post(server, "/restore", {"ids": [str(tmp_path / "pics" / "small.png")]})
        assert (tmp_path / "pics" / "small.png").read_bytes() == small
        server.stop()


def descendants(pid):
    """The processes under `pid`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def test_kill_9_during_a_real_tool_run_loses_nothing(start_server, tmp_path):
    original = png_bytes(1200, 900, seed=7)  # big enough for the real tools to take a moment
    img = tmp_path / "big.png"
    img.write_bytes(original)
    server = start_server()
    post(server, "/include", {"paths": [str(img)]})
    deadline = time.time() + 30
    while not descendants(server.proc.pid):
        assert time.time() < deadline, "no tool ever ran\n" + server.out()
        time.sleep(0.005)
    server.stop()  # SIGKILL while a tool runs

    again = start_server()
    assert img.read_bytes() == original, again.out()
    time.sleep(1)  # a tool that outlived the service would rewrite the file now
    assert img.read_bytes() == original
