"""The event hub and its WebSocket endpoint /ws, against the real binary with real clients."""
import asyncio
import base64
import collections
import hashlib
import json
import os
import re
import socket
import struct
import time

import pytest
import requests
import websockets

from images import jpeg_bytes, png_bytes

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_LOG = re.compile(r"\| (?P<level>\S+) +[0-9a-f]{3,}\x1b\[0m \| +WSAPI \u25b6 (?P<msg>.*)$", re.M)
REQUEST_LOG = re.compile(r"\[HTTP\] .*\|\x1b\[[0-9;]+m (?P<status>[ \d]{3}) \x1b\[0m\| (?P<time>.{13}) \| "
                         r"(?P<client>\S+) \|.* (?P<method>\S+) +(?P<path>\S*)$", re.M)


def ws_log(server):
    """The hub's log lines so far, as (level, message)."""
    return [(m["level"], m["msg"]) for m in WS_LOG.finditer(server.out())]


def wait_until(what, predicate, server, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}\n{server.out()}")


def wait_ws_log(server, message, timeout=10.0):
    wait_until(repr(message), lambda: any(m == message for _, m in ws_log(server)), server, timeout)


def accept_of(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def upgrade_request(port, set_headers=(), drop=()):
    headers = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13",
               "Origin": f"http://127.0.0.1:{port}"}
    for name in drop:
        del headers[name]
    headers.update(dict(set_headers))
    return ("GET /ws HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode()


def read_until_closed(sock, timeout=5.0):
    """Everything the server sends until it closes; fails if it does not close."""
    sock.settimeout(timeout)
    out = b""
    while chunk := sock.recv(65536):
        out += chunk
    return out


def read_head(sock):
    """Reads the reply head byte by byte, so no frame after it is consumed."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = sock.recv(1)
        assert b, f"closed after {head!r}"
        head += b
    return head


def read_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        assert chunk, f"closed after {out!r}"
        out += chunk
    return out


def read_frame(sock):
    """One server frame: (first byte, payload). Server frames are never masked."""
    b0, b1 = read_exactly(sock, 2)
    assert b1 & 0x80 == 0, "a server frame was masked"
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exactly(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exactly(sock, 8))[0]
    return b0, read_exactly(sock, n)


def client_frame(first, payload, masked=True):
    key = b"\x01\x02\x03\x04"
    assert len(payload) < 126
    if not masked:
        return bytes([first, len(payload)]) + payload
    return bytes([first, 0x80 | len(payload)]) + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def connect(server, **kwargs):
    return websockets.connect(f"ws://127.0.0.1:{server.port}/ws", origin=f"http://127.0.0.1:{server.port}",
                              ping_interval=None, close_timeout=3, **kwargs)


def peer(ws):
    host, port = ws.local_address[:2]
    return f"{host}:{port}"


def post(server, route, body):
    r = requests.post(server.base + route, data=json.dumps(body), timeout=30)
    assert r.status_code == 200, r.status_code
    return r.json()


def junk_folder(tmp_path, count, name="junk"):
    """PNG-named files that are not images: each compression fails at once."""
    folder = tmp_path / name
    folder.mkdir()
    for i in range(count):
        (folder / f"{i:04}.png").write_bytes(b"not an image")
    return folder


def as_log_text(frame):
    """An event frame as the hub logs it: map[name:value ...], names sorted."""
    event = json.loads(frame)
    return "map[" + " ".join(f"{k}:{event[k]}" for k in sorted(event)) + "]"


@pytest.mark.parametrize("request_bytes, reply", [
    (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"),
    (None, b"HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"),
    (("Sec-WebSocket-Version", "8"),
     b"HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version"),
    ("no origin", b"HTTP/1.1 403 Forbidden\r\n\r\n"),
    (("Origin", "null"), b"HTTP/1.1 403 Forbidden\r\n\r\n"),
    (("Sec-WebSocket-Protocol", "events, other"), b"HTTP/1.1 400 Bad Request\r\n\r\n"),
    (("Origin", "http://evil.example"), b"HTTP/1.1 403 Forbidden\r\n\r\n"),
    (("Origin", "http://127.0.0.1:1"), b"HTTP/1.1 403 Forbidden\r\n\r\n"),
    (("Origin", "http://localhost:3000"), b"HTTP/1.1 403 Forbidden\r\n\r\n"),
    (("Origin", "chrome-extension://abcdefghijklmnop"), b"HTTP/1.1 403 Forbidden\r\n\r\n"),
], ids=["plain GET", "no key", "version 8", "no Origin", "Origin null", "two sub-protocols", "cross-site Origin",
        "another port's Origin", "another loopback name and port", "extension Origin"])
def test_refused_handshakes_get_exact_bytes_and_are_closed(server, request_bytes, reply):
    if request_bytes is None:
        request_bytes = upgrade_request(server.port, drop=["Sec-WebSocket-Key"])
    elif request_bytes == "no origin":
        request_bytes = upgrade_request(server.port, drop=["Origin"])
    elif isinstance(request_bytes, tuple):
        request_bytes = upgrade_request(server.port, [request_bytes])
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(request_bytes)
        assert read_until_closed(s) == reply
    # Logged as any request, with status 200 whatever the outcome; the hub logs nothing.
    wait_until("the request log line", lambda: REQUEST_LOG.search(server.out()), server)
    line = REQUEST_LOG.search(server.out())
    assert (line["status"], line["method"], line["path"]) == ("200", "GET", "/ws")
    assert ws_log(server) == []


def test_raw_protocol_handshake_ping_event_and_unmasked_frame(server, tmp_path):
    key = base64.b64encode(os.urandom(16)).decode()
    folder = junk_folder(tmp_path, 1)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        # A ping sent along with the request head is served after the handshake.
        s.sendall(upgrade_request(server.port, [("Sec-WebSocket-Key", key), ("Sec-WebSocket-Protocol", "events"),
                                                ("Sec-WebSocket-Extensions", "permessage-deflate")])
                  + client_frame(0x89, b"early"))
        assert read_head(s) == (
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept_of(key)}\r\nSec-WebSocket-Protocol: events\r\n\r\n").encode()
        assert read_frame(s) == (0x8A, b"early")
        s.sendall(client_frame(0x89, b"x" * 125))
        assert read_frame(s) == (0x8A, b"x" * 125)
        s.sendall(client_frame(0x8A, b"unsolicited pong"))  # ignored

        # Still registered: events arrive as single final text frames.
        wait_until("registration", lambda: any(m.startswith("+++ ") for _, m in ws_log(server)), server)
        [image] = post(server, "/include", {"paths": [str(folder)]})["files"]
        assert read_frame(s) == (0x81, b'{"event":"COMPRESS_START","id":"%s"}' % image["id"].encode())
        assert read_frame(s) == (
            0x81, b'{"error":"COMPRESS_FAILED","event":"COMPRESS_FAILED","id":"%s"}' % image["id"].encode())

        s.sendall(client_frame(0x81, b"hi", masked=False))
        assert read_frame(s) == (0x88, struct.pack(">H", 1002))
        assert read_until_closed(s) == b""
    wait_ws_log(server, "xxx " + next(m[4:] for _, m in ws_log(server) if m.startswith("+++ ")))
    assert ("ERRO", "!!! EOF") in ws_log(server)


def test_two_clients_get_every_event_of_a_real_compression_and_a_late_client_only_later_ones(server, tmp_path):
    folder = tmp_path / "pics"
    folder.mkdir()
    (folder / "a.jpg").write_bytes(jpeg_bytes(96, 64))
    (folder / "b.png").write_bytes(png_bytes(96, 64))
    (folder / "c.png").write_bytes(b"not an image")

    async def main():
        async with connect(server) as one, connect(server) as two:
            for ws in (one, two):
                wait_ws_log(server, f"+++ {peer(ws)}")
            files = post(server, "/include", {"paths": [str(folder)]})["files"]
            got_one = [await asyncio.wait_for(one.recv(), 60) for _ in range(6)]
            got_two = [await asyncio.wait_for(two.recv(), 10) for _ in range(6)]

            async with connect(server) as late:
                wait_ws_log(server, f"+++ {peer(late)}")
                junk = next(f for f in files if f["path"].endswith("c.png"))
                post(server, "/compress", {"ids": [junk["id"]]})
                first_late = await asyncio.wait_for(late.recv(), 10)
                next_one = await asyncio.wait_for(one.recv(), 10)
            return files, got_one, got_two, first_late, next_one

    files, got_one, got_two, first_late, next_one = asyncio.run(main())
    ids = {os.path.basename(f["path"]): f["id"] for f in files}
    expected = {
        f'{{"event":"COMPRESS_START","id":"{ids[n]}"}}' for n in ids
    } | {
        f'{{"compressedSize":{os.path.getsize(folder / n)},"event":"COMPRESS_SUCCESS","id":"{ids[n]}"}}'
        for n in ("a.jpg", "b.png")
    } | {f'{{"error":"COMPRESS_FAILED","event":"COMPRESS_FAILED","id":"{ids["c.png"]}"}}'}
    assert set(got_one) == expected
    assert got_two == got_one, "clients see the events in one order"
    for image_id in ids.values():
        mine = [json.loads(f)["event"] for f in got_one if json.loads(f)["id"] == image_id]
        assert mine[0] == "COMPRESS_START", f"image {image_id}: {mine}"
    for f in ("a.jpg", "b.png"):
        assert os.path.getsize(folder / f) < len((jpeg_bytes if f.endswith("jpg") else png_bytes)(96, 64))

    start_again = f'{{"event":"COMPRESS_START","id":"{ids["c.png"]}"}}'
    assert first_late == start_again, "the late client got an event from before it connected"
    assert next_one == start_again
    logged = [m for _, m in ws_log(server) if m.startswith("~~> ")]
    assert sorted(logged[:6]) == sorted("~~> " + as_log_text(f) for f in got_one)


def test_text_message_ends_the_connection(server):
    async def main():
        async with connect(server) as ws:
            address = peer(ws)
            wait_ws_log(server, f"+++ {address}")
            await ws.send("hello")
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
        return address

    address = asyncio.run(main())
    wait_ws_log(server, f"xxx {address}")
    assert ws_log(server) == [("INFO", f"+++ {address}"), ("ERRO", "!!! <nil>"), ("INFO", f"xxx {address}")]
    wait_until("the request log line", lambda: REQUEST_LOG.search(server.out()), server)
    line = REQUEST_LOG.search(server.out())
    assert (line["status"], line["client"], line["method"], line["path"]) == ("200", address, "GET", "/ws")


def test_ping_close_and_oversized_message(server):
    async def main():
        async with connect(server) as ws:
            pong = await ws.ping(b"payload-123")
            await asyncio.wait_for(pong, 5)  # resolves only on a pong with this payload
            assert ws.open
            await ws.close()
            closed = ws.close_code
        async with connect(server, max_size=None) as big:
            start = time.time()
            await big.send(b"x" * (2 << 20))
            await asyncio.wait_for(big.wait_closed(), 10)
            # The client closes at once only when the service closes the
            # connection promptly after the close frames.
            closing = time.time() - start
            too_big = big.close_code
        return closed, too_big, closing

    closed, too_big, closing = asyncio.run(main())
    assert closed == 1000, "our close frame was not answered"
    assert too_big == 1009
    assert closing < 2.5, closing
    wait_until("two ends", lambda: sum(m.startswith("xxx ") for _, m in ws_log(server)) == 2, server)
    ends = [m for _, m in ws_log(server) if m.startswith("!!! ")]
    assert ends == ["!!! EOF", "!!! message too big"]


def server_send_queue(server_port, client_port):
    """Bytes the server's socket to `client_port` holds unacknowledged (tx_queue in /proc/net/tcp)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            local, remote = fields[1], fields[2]
            if int(local.rsplit(":", 1)[1], 16) == server_port and int(remote.rsplit(":", 1)[1], 16) == client_port:
                return int(fields[4].split(":")[0], 16)
    return None


def stuck_client(server):
    """A client that completes the handshake and then never reads. Its receive
    buffer is made small first: loopback buffers would absorb megabytes."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", server.port))
    s.sendall(upgrade_request(server.port))
    assert read_head(s).startswith(b"HTTP/1.1 101 ")
    address = f"127.0.0.1:{s.getsockname()[1]}"
    wait_ws_log(server, f"+++ {address}")
    return s, address


def test_client_that_never_reads_is_dropped_while_another_gets_every_event(server, tmp_path):
    ids = [f["id"] for f in post(server, "/include", {"paths": [str(junk_folder(tmp_path, 40))]})["files"]]
    wait_until("the include's jobs", lambda: sum(m.startswith("~~> ") for _, m in ws_log(server)) == 80, server)

    async def main():
        stuck, stuck_address = stuck_client(server)
        async with connect(server, max_queue=None) as reader:
            wait_ws_log(server, f"+++ {peer(reader)}")
            before = sum(m.startswith("~~> ") for _, m in ws_log(server))
            received = []

            async def read_all():
                async for frame in reader:
                    received.append(frame)

            task = asyncio.create_task(read_all())
            for _ in range(500):
                if any(m == "!!! send queue full" for _, m in ws_log(server)):
                    break
                await asyncio.to_thread(post, server, "/compress", {"ids": ids})
            else:
                raise AssertionError("the client that never reads was not dropped")

            # Jobs may still be running: wait until the reader has every
            # event logged so far and no new one came for a while.
            steady = 0
            for _ in range(500):
                sent = [m[4:] for _, m in ws_log(server) if m.startswith("~~> ")][before:]
                steady = steady + 1 if len(received) == len(sent) else 0
                if steady == 10:
                    break
                await asyncio.sleep(0.02)
            assert reader.open, "the reading client was dropped too"
            task.cancel()
        stuck.close()
        return stuck_address, received, sent

    stuck_address, received, sent = asyncio.run(main())
    assert len(sent) > 1024
    assert collections.Counter(as_log_text(f) for f in received) == collections.Counter(sent)
    messages = [m for _, m in ws_log(server)]
    assert messages.index("!!! send queue full") < messages.index(f"xxx {stuck_address}")


def test_client_whose_sends_make_no_progress_is_dropped_after_10s(server, tmp_path):
    ids = [f["id"] for f in post(server, "/include", {"paths": [str(junk_folder(tmp_path, 40))]})["files"]]
    wait_until("the include's jobs", lambda: sum(m.startswith("~~> ") for _, m in ws_log(server)) == 80, server)
    stuck, address = stuck_client(server)
    port = stuck.getsockname()[1]
    with stuck:
        # Fill the kernel's buffers: until the server's send queue stops growing.
        last, steady = None, 0
        for _ in range(300):
            post(server, "/compress", {"ids": ids})
            time.sleep(0.05)
            queued = server_send_queue(server.port, port)
            steady = steady + 1 if queued == last and queued else 0
            last = queued
            if steady == 3:
                break
        else:
            raise AssertionError(f"the server's send queue kept growing: {last}")
        full = time.time()
        for _ in range(3):  # a few hundred frames wait in the service, below the queue limit
            post(server, "/compress", {"ids": ids})
        wait_ws_log(server, "!!! send stalled", timeout=20)
        waited = time.time() - full
    assert 8 < waited < 15, waited
    messages = [m for _, m in ws_log(server)]
    assert "!!! send queue full" not in messages
    wait_ws_log(server, f"xxx {address}")
