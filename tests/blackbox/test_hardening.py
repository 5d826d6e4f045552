"""Hostile requests and exhausted resources: the service refuses what it must and survives the rest."""
import json
import os
import resource
import signal
import socket
import time

import pytest
import requests

from images import png_bytes


def raw(port, data, timeout=5.0):
    """Sends raw bytes and reads until the server closes (or the timeout passes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except OSError:
            pass
        return out


def nofile(soft, hard):
    """A preexec_fn that starts the service under these descriptor limits."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files limit")


def gone(pid):
    """True once `pid` no longer runs (a zombie left for its reaper counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def eventually(cond, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def test_soft_descriptor_limit_is_raised_to_the_hard_one(start_server):
    s = start_server(preexec_fn=nofile(256, 1024))
    assert open_files_limit(s.proc.pid) == (1024, 1024)


def test_running_out_of_descriptors_costs_connections_not_the_server(start_server):
    s = start_server(preexec_fn=nofile(256, 256))
    idle = []
    try:
        for _ in range(300):
            idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=5))
        # Every descriptor the service may have is taken.
        assert eventually(lambda: len(os.listdir(f"/proc/{s.proc.pid}/fd")) >= 250, timeout=5)
        time.sleep(0.3)
        assert s.proc.poll() is None
    finally:
        for c in idle:
            c.close()

    def answers():
        try:
            return requests.get(s.base + "/info", timeout=2).status_code == 200
        except requests.RequestException:
            return False

    assert eventually(answers), s.err()
    assert s.proc.poll() is None


def test_bodies_read_at_once_share_one_budget(start_server):
    s = start_server(env={"COMPRESS_SERVER_BODY_BUDGET_BYTES": "1000"})
    body = b'{"paths":[]}'.ljust(300)
    request = (b"POST /include HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 300\r\n\r\n" +
               body)
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as held:
        # A body of 800 bytes on its way: the 100 Continue shows it is reserved.
        held.sendall(b"POST /include HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                     b"Content-Length: 800\r\nExpect: 100-continue\r\n\r\n")
        assert held.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")

        out = raw(s.port, request)
        head = out.split(b"\r\n\r\n")[0].split(b"\r\n")
        assert head[0] == b"HTTP/1.1 503 Service Unavailable", out
        assert b"Retry-After: 1" in head and b"Connection: close" in head

        held.sendall(b'{"paths":[]}'.ljust(800))
        reply = b""
        while chunk := held.recv(65536):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b'\r\n\r\n{"files":[]}\n'), reply

    # Served bodies give their share back.
    assert raw(s.port, request).startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("size,status", [(600, b"200 OK"), (1200, b"503 Service Unavailable")])
def test_body_of_unknown_length_counts_as_it_arrives(start_server, size, status):
    s = start_server(env={"COMPRESS_SERVER_BODY_BUDGET_BYTES": "1000"})
    body = b'{"paths":[]}'.ljust(size)
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 100]), body[i:i + 100]) for i in range(0, size, 100))
    out = raw(s.port, b"POST /include HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 " + status + b"\r\n"), out


@pytest.mark.parametrize("target,status", [
    (b"http://evil.example/info", 403),
    (b"HTTP://evil.example:{port}/info", 403),
    (b"http://localhost@evil.example/info", 403),
    (b"http://localhost:{port}/info", 200),
    (b"http://127.0.0.1/info", 200),
])
def test_absolute_form_target_is_checked_as_the_host(server, target, status):
    target = target.replace(b"{port}", str(server.port).encode())
    out = raw(server.port, b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 %d " % status), out
    if status == 403:
        assert server.wait_for_output("Error #01: forbidden host\n")


def test_tools_die_with_the_service(start_server, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    pid_file = tmp_path / "tool.pid"
    for name in ("pngquant-mod", "advpng", "advdef", "cjpeg-mod"):
        (tools / name).write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 1000\n")
        os.chmod(tools / name, 0o755)
    s = start_server(args=["-binDir", str(tools)])
    (tmp_path / "a.png").write_bytes(png_bytes())
    r = requests.post(s.base + "/include", data=json.dumps({"paths": [str(tmp_path / "a.png")]}))
    assert r.status_code == 200
    assert eventually(lambda: pid_file.exists() and pid_file.read_text().strip() != "")
    tool = int(pid_file.read_text())
    assert not gone(tool)
    s.proc.kill()
    s.proc.wait(timeout=10)
    try:
        assert eventually(lambda: gone(tool), timeout=5)
    finally:
        if not gone(tool):
            os.kill(tool, signal.SIGKILL)
