"""One service per cache folder, and nothing a tool starts outlives the service."""
import os
import subprocess
import time

import pytest
import requests

from conftest import Server
from images import png_bytes
from test_restart import fake_tools, post, wait_compressed


def wait_for(ok, what, timeout=30):
    """Polls `ok` until it holds; fails naming `what` after a generous `timeout`."""
    deadline = time.time() + timeout
    while not ok():
        assert time.time() < deadline, what
        time.sleep(0.01)


def snapshot(folder):
    """Every file under `folder`: its relative path -> (bytes, mtime in ns); every folder -> None."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = (f.read(), os.lstat(path).st_mtime_ns)
    return found


def halving_after(gate, started):
    """A quantiser that says it has started, waits for `gate` and halves the image."""
    return (f'touch "{started}"; while [ ! -e "{gate}" ]; do sleep 0.01; done; '
            'head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.t" && mv "$1.t" "$1"')


def test_a_second_service_on_the_same_cache_folder_exits_2_and_touches_nothing(start_server, tmp_path):
    gate, started = tmp_path / "gate", tmp_path / "started"
    tools, _ = fake_tools(tmp_path, quantiser=halving_after(gate, started))
    original = png_bytes(80, 60)
    img = tmp_path / "photo.png"
    img.write_bytes(original)
    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(img)]})
    wait_for(started.exists, "the tool never started\n" + first.out())

    before = snapshot(first.cache_dir)
    assert any(name.endswith(".rec") for name in before), before.keys()  # a record mid-way, which recovery would act on
    second = Server(tmp_path, args=["-binDir", str(tools)], wait=False)
    try:
        assert second.proc.wait(timeout=20) == 2, second.out()
    finally:
        second.stop()
    assert f"cache directory {first.cache_dir} is in use by another service" in second.err()
    assert snapshot(first.cache_dir) == before

    # The first one goes on as if nothing had happened.
    gate.touch()
    files = wait_compressed(first, 1)
    assert files[0]["compressedSize"] == len(original) // 2, files
    assert img.read_bytes() == original[:len(original) // 2]
    assert requests.get(first.base + "/info").json() == {"ack": True}


def start_time(pid):
    """The start time of `pid` from /proc (clock ticks since boot), or None once it is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


@pytest.mark.parametrize("escape", ["", "setsid "], ids=["in the tool's group", "in a session of its own"])
def test_what_a_tool_started_dies_with_a_killed_service(start_server, tmp_path, escape):
    # The quantiser starts a sleeper that, once let go, would write to the image,
    # then waits for a gate that never opens while the service runs.
    original = png_bytes(80, 60)
    img = tmp_path / "photo.png"
    img.write_bytes(original)
    sleeper = tmp_path / "sleeper"
    pid_file, sleeper_gate, late = tmp_path / "sleeper.pid", tmp_path / "sleeper-gate", tmp_path / "late"
    sleeper.write_text(f'#!/bin/sh\necho $$ > "{pid_file}.t" && mv "{pid_file}.t" "{pid_file}"\n'
                       f'while [ ! -e "{sleeper_gate}" ]; do sleep 0.01; done\n'
                       f'echo late > "{late}"; echo late >> "{img}"\n')
    os.chmod(sleeper, 0o755)
    tool_pid = tmp_path / "tool.pid"
    tools, _ = fake_tools(tmp_path, quantiser=(
        f'{escape}"{sleeper}" >/dev/null 2>&1 &\n'
        f'while [ ! -e "{pid_file}" ]; do sleep 0.01; done\n'
        f'echo $$ > "{tool_pid}.t" && mv "{tool_pid}.t" "{tool_pid}"\n'
        f'while [ ! -e "{tmp_path / "never"}" ]; do sleep 0.01; done\n'))
    try:
        server = start_server(args=["-binDir", str(tools)])
        post(server, "/include", {"paths": [str(img)]})
        wait_for(tool_pid.exists, "the tool never started\n" + server.out())
        pids = [int(tool_pid.read_text()), int(pid_file.read_text())]
        started = [start_time(pid) for pid in pids]
        assert None not in started

        server.stop()  # SIGKILL
        wait_for(lambda: all(start_time(pid) != at for pid, at in zip(pids, started)),
                 "a process the tool started outlived the service")
        wait_for(lambda: subprocess.run(["pgrep", "-f", str(tools)], capture_output=True).stdout == b"",
                 "a process of the run outlived the service")

        # The next start puts the original back, and nothing is left to spoil it.
        again = start_server(args=["-binDir", str(tools)])
        assert img.read_bytes() == original, again.out()
        sleeper_gate.touch()
        assert all(start_time(pid) != at for pid, at in zip(pids, started))
        assert not late.exists()
        assert img.read_bytes() == original
        assert requests.get(again.base + "/info").json() == {"ack": True}
    finally:
        # Whatever got away is let go, so that it ends.
        sleeper_gate.touch()
        (tmp_path / "never").touch()
