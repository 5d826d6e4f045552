"""No original is lost when the service dies at any point of a compression or restore, or when the disk is full."""
import json
import os
import time

import pytest
import requests

from conftest import small_tmpfs
from images import png_bytes
from test_restart import backup_of, fake_tools, post, wait_compressed

CRASH_EXIT = 86

# Point, what the tools do, whether the crash comes from a restore.
POINTS = [
    ("backup-written", "halve", False),
    ("backup-renamed", "halve", False),
    ("between-tools", "halve", False),
    ("between-tools", "halve-then-fail", False),
    ("put-back-written", "halve", False),
    ("put-back-exchanged", "halve", False),
    ("put-back-done", "halve", False),
    ("restore", "halve", True),
    ("copied-back-unrenamed", "halve", True),
]


@pytest.mark.parametrize("point,tools_do,on_restore", POINTS,
                         ids=[f"{p}{' (restore)' if r else ''}" for p, _, r in POINTS])
def test_a_crash_at_any_point_loses_nothing(start_server, tmp_path, point, tools_do, on_restore):
    tools, _ = fake_tools(tmp_path)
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

    # At the crash the original is whole somewhere: at its path or in the backup.
    backup = backup_of(server, img)
    assert img.read_bytes() == original or (backup.exists() and backup.read_bytes() == original)

    # A new service on the same cache directory has put it back before it serves.
    again = start_server(args=["-binDir", str(tools)])
    assert img.read_bytes() == original, again.out()
    assert requests.get(again.base + "/info").json() == {"ack": True}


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
