"""The service serves a bounded number of connections at once, each on a
thread of its own: beyond the cap a new connection is told to come back."""
import socket
import time

import pytest
import requests

from conftest import tcp_sockets


def held_connections(server):
    """How many connections to the service's port the service holds, whatever their state."""
    return sum(1 for state, _, port in tcp_sockets(server.proc.pid) if state != "0A" and port == server.port)


def read_reply(c):
    """The reply read from socket `c`: its head (status line and headers) and its body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    length = next((int(l.split(":", 1)[1]) for l in head.split("\r\n") if l.lower().startswith("content-length:")), 0)
    while len(body) < length:
        chunk = c.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def eventually(cond, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def served(server):
    try:
        return requests.get(server.base + "/info", timeout=10).status_code == 200
    except requests.ConnectionError:
        return False


@pytest.mark.parametrize("cap", [256, 5])
def test_connections_beyond_the_cap_get_503_until_others_close(start_server, cap):
    # 256 is the default; a smaller cap comes from the environment.
    s = start_server(env={} if cap == 256 else {"COMPRESS_SERVER_MAX_CONNECTIONS": str(cap)})
    # The start-up probe's connection must be gone before counting.
    assert eventually(lambda: held_connections(s) == 0)
    held = []
    try:
        # A WebSocket connection counts like any other.
        ws = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        held.append(ws)
        ws.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    f"Origin: http://127.0.0.1:{s.port}\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        assert read_reply(ws)[0].startswith("HTTP/1.1 101 ")
        for i in range(cap - 1):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            held.append(c)
            c.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")  # kept alive after the reply
            assert read_reply(c)[0].startswith("HTTP/1.1 200 OK\r\n"), i
        # One more: told to come back in a second, and closed.
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as over:
            over.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head, body = read_reply(over)
            assert head.startswith("HTTP/1.1 503 Service Unavailable\r\n"), head
            assert "\r\nRetry-After: 1" in head
            assert "\r\nConnection: close" in head
            assert body == b"503 Service Unavailable"
            try:  # closed; reset, when the request came after the service had closed its end
                assert over.recv(65536) == b""
            except ConnectionResetError:
                pass
        assert " GET     /info\n" in s.out()  # the served ones are logged, ...
        assert s.out().count(" 503 ") == 0  # ... the one refused at the door is not
    finally:
        for c in held:
            c.close()
    # Their threads end with them: served again.
    assert eventually(lambda: served(s))
