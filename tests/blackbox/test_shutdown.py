"""An orderly stop on SIGINT or SIGTERM: the tools end, every file stays as it was, clients hear it, exit 0."""
import asyncio
import json
import signal
import subprocess
import time

import pytest
import websockets

from images import png_bytes
from test_restart import fake_tools, post


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_ends_running_jobs_and_their_tools_and_leaves_the_files(start_server, tmp_path, sig):
    # The quantiser damages its copy, says so, then takes its time (and ignores SIGTERM).
    marks = tmp_path / "running"
    marks.mkdir()
    tools, _ = fake_tools(tmp_path, quantiser="head -c 40 \"$1\" > \"$1.t\"; mv \"$1.t\" \"$1\"; "
                                              f"touch \"{marks}/$$\"; trap '' TERM; sleep 30")
    originals = {}
    for name in ("a.png", "b.png"):
        originals[tmp_path / name] = png_bytes(80, 60, seed=len(originals))
        (tmp_path / name).write_bytes(originals[tmp_path / name])
    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(p) for p in originals]})
    deadline = time.time() + 20
    while len(list(marks.iterdir())) < len(originals):
        assert time.time() < deadline, server.out()
        time.sleep(0.02)

    events = []

    async def stop_and_listen():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws",
                                          origin=f"http://127.0.0.1:{server.port}") as ws:
            server.proc.send_signal(sig)
            try:
                while True:
                    events.append(json.loads(await asyncio.wait_for(ws.recv(), timeout=10)))
            except websockets.ConnectionClosed as closed:
                return closed.rcvd.code if closed.rcvd else None

    start = time.time()
    close_code = asyncio.run(stop_and_listen())
    assert server.proc.wait(timeout=10) == 0
    assert time.time() - start < 5.5
    assert close_code == 1001
    # The jobs were cut off, not failed: no failure is announced, and the log says why each ended.
    assert events == [], events
    assert server.out().count("interrupted by the stop") == len(originals), server.out()
    for path, data in originals.items():
        assert path.read_bytes() == data
    assert subprocess.run(["pgrep", "-f", str(tools)], capture_output=True).stdout == b""
    assert "stopped" in server.out()
    # Nothing was left for the next start to undo.
    again = start_server(args=["-binDir", str(tools)])
    assert "interrupted" not in again.out()


def test_an_idle_service_stops_at_once(start_server):
    server = start_server()
    start = time.time()
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=5) == 0
    assert time.time() - start < 2
