"""The HTTP server and route table, against the real binary."""
import re
import select
import socket
import struct
import time

import pytest
import requests

from conftest import MEMORY_FACTOR, run_binary, tcp_sockets

NOT_FOUND = b"404 page not found"
LOG_LINE = re.compile(
    r"\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \|\x1b\[(?P<scol>[0-9;]+)m (?P<status>[ \d]{3}) \x1b\[0m\| "
    r"(?P<time>.{13}) \| (?P<client>\S+) \|\x1b\[(?P<mcol>[0-9;]+)m  \x1b\[0m (?P<method>.{7}) (?P<path>\S*)\n")


def log_lines(server):
    return [m.groupdict() for m in LOG_LINE.finditer(server.out())]


def wait_log(server, count, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline and len(log_lines(server)) < count:
        time.sleep(0.02)
    return log_lines(server)


def raw(server, data, timeout=5.0):
    """Sends raw bytes and reads until the server closes (or the timeout passes)."""
    with socket.create_connection((server.host, server.port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except socket.timeout:
            pass
        return out


def test_info(server):
    r = requests.get(server.base + "/info")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.content == b'{"ack":true}\n'


@pytest.mark.parametrize("method,path", [
    ("GET", "/nope"), ("GET", "/include"), ("POST", "/info"), ("PUT", "/info"), ("POST", "/"),
    ("DELETE", "/images"), ("GET", "/image"), ("GET", "/ws/x"),
])
def test_not_found_is_the_same_for_unknown_paths_and_methods(server, method, path):
    r = requests.request(method, server.base + path, allow_redirects=False)
    assert r.status_code == 404
    assert r.headers["Content-Type"] == "text/plain"
    assert r.content == NOT_FOUND
    line = wait_log(server, 1)[-1]
    assert line["status"] == "404" and line["method"].strip() == method and line["path"] == path


def test_trailing_slash_redirects(server):
    r = requests.get(server.base + "/info/", allow_redirects=False)
    assert (r.status_code, r.headers["Location"]) == (301, "/info")
    assert r.content == b'<a href="/info">Moved Permanently</a>.\n\n'
    r = requests.post(server.base + "/include/", data=b"{}", allow_redirects=False)
    assert (r.status_code, r.headers["Location"], r.content) == (307, "/include", b"")
    # Redirects are not logged as requests.
    time.sleep(0.2)
    assert log_lines(server) == []


@pytest.mark.parametrize("route,reply", [
    ("/include", b'{"files":[]}\n'),
    ("/remove", b'{"success":true}\n'),
    ("/restore", b'{"success":true}\n'),
    ("/compress", b'{"ack":true}\n'),
])
@pytest.mark.parametrize("body", [
    b"null", b"{}", b'{"paths":[],"ids":[]}', b'{"PATHS":[],"IDS":null}', b'{"Paths":["/none"]} trailing {',
    b' {"ids":["1"],"unknown":{"a":[1,2]}}',
])
def test_task_commands_accept_bodies_that_decode(server, route, reply, body):
    r = requests.post(server.base + route, data=body)
    assert (r.status_code, r.content) == (200, reply)
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"


def test_images_lists_nothing_yet(server):
    r = requests.get(server.base + "/images")
    assert (r.status_code, r.content) == (200, b'{"files":[]}\n')


@pytest.mark.parametrize("route,body,message", [
    ("/include", b"{", "unexpected EOF"),
    ("/include", b"", "EOF"),
    ("/include", b'{"paths":"/a"}', None),
    ("/compress", b'{"ids":"7"}', None),
    ("/remove", b"[]", None),
    ("/restore", b"not json", None),
])
def test_bodies_that_do_not_decode_get_500_and_a_recovery_message(server, route, body, message):
    r = requests.post(server.base + route, data=body)
    assert r.status_code == 500
    assert r.content == b""
    assert server.wait_for_output("Panic recovery -> ")
    out = server.out()
    m = re.search(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Panic recovery -> (.*)\n", out)
    assert m, out
    if message is not None:
        assert m.group(1) == message
    assert re.search(r"task\.cpp:\d+ \(0x[0-9a-f]+\)\n", out), "the trace names the handler"
    # The request that failed has no request log line; the next one does.
    requests.get(server.base + "/info")
    lines = wait_log(server, 1)
    assert [(l["method"].strip(), l["path"]) for l in lines] == [("GET", "/info")]


def test_request_log_line(server):
    requests.get(server.base + "/info", headers={"X-Real-Ip": "10.0.0.7"})
    requests.get(server.base + "/info", headers={"X-Forwarded-For": "10.0.0.8, 10.0.0.9"})
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(b"POST /images HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    s.recv(4096)
    peer_port = s.getsockname()[1]
    s.close()
    lines = wait_log(server, 3)
    assert [(l["status"], l["client"], l["method"], l["path"], l["scol"], l["mcol"]) for l in lines] == [
        ("200", "10.0.0.7", "GET    ", "/info", "97;42", "97;44"),
        ("200", "10.0.0.8", "GET    ", "/info", "97;42", "97;44"),
        ("404", f"127.0.0.1:{peer_port}", "POST   ", "/images", "97;43", "97;46"),
    ]
    for l in lines:
        assert re.fullmatch(r" *\d+(\.\d+)?(ns|µs|ms|s)", l["time"]), l["time"]


def test_keep_alive_serves_pipelined_requests_on_one_connection(server):
    req = b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n"
    out = raw(server, req + req + b"GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert out.count(b"HTTP/1.1 200 OK\r\n") == 3
    assert out.endswith(b'{"ack":true}\n')


def test_replies_are_the_same_bytes_on_the_wire(server):
    """Whole replies of the real binary, the date aside: the status line, the fields in their order, the body;
    one kept alive, one closed, and the not-found reply."""
    common = b"X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
    info = (b"HTTP/1.1 200 OK\r\n" + common + b"Vary: Origin\r\nContent-Type: application/json; charset=utf-8\r\n"
            b"Content-Length: 13\r\nDate: D\r\n")
    req = b"GET /info HTTP/1.1\r\nHost: localhost\r\n"
    out = raw(server, req + b"\r\n" + req + b"Connection: close\r\n\r\n")
    assert re.sub(rb"Date: [^\r]+", b"Date: D", out) == (
        info + b"\r\n{\"ack\":true}\n" + info + b"Connection: close\r\n\r\n{\"ack\":true}\n")
    out = raw(server, b"GET /nope HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert re.sub(rb"Date: [^\r]+", b"Date: D", out) == (
        b"HTTP/1.1 404 Not Found\r\n" + common + b"Vary: Origin\r\nContent-Type: text/plain\r\n"
        b"Content-Length: 18\r\nDate: D\r\nConnection: close\r\n\r\n" + NOT_FOUND)


def test_http10_without_host_is_served_and_closed(server):
    out = raw(server, b"GET /info HTTP/1.0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Connection: close\r\n" in out


def test_malformed_request_gets_400(server):
    out = raw(server, b"NOT HTTP AT ALL\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n")


def refused(server, r, error):
    assert r.status_code == 403
    assert r.content == b""
    assert server.wait_for_output(f"Error #01: {error}\n")
    assert re.search(r" 403 \x1b\[0m\|.*\n" + f"Error #01: {error}\n", server.out())


@pytest.mark.parametrize("host", ["evil.example", "evil.example:8080", "localhost.evil.example", "127.0.0.2"])
def test_foreign_host_is_refused(server, host):
    refused(server, requests.get(server.base + "/info", headers={"Host": host}), "forbidden host")


@pytest.mark.parametrize("host", ["localhost", "LOCALHOST:1234", "127.0.0.1:9", "[::1]:8080"])
def test_loopback_hosts_pass(server, host):
    assert requests.get(server.base + "/info", headers={"Host": host}).status_code == 200


def test_on_every_interface_the_host_check_lets_the_machines_names_through(start_server):
    s = start_server(args=["-host", "0.0.0.0"])
    name = socket.gethostname()
    for host in [f"{name}:{s.port}", f"{name.upper()}.local:{s.port}", f"127.0.0.1:{s.port}", "localhost"]:
        assert requests.get(s.base + "/info", headers={"Host": host}).status_code == 200, host
    # Each address of the machine is one of its names: the one its traffic
    # leaves by, where it has a route out (a UDP connect sends nothing).
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("192.0.2.1", 9))
            address = probe.getsockname()[0]
        except OSError:
            address = None
    if address:
        assert requests.get(s.base + "/info", headers={"Host": f"{address}:{s.port}"}).status_code == 200, address
    # A foreign name (DNS rebinding from any site) is refused.
    for host in ["my-machine.lan:8080", f"{name}.evil.example", "evil.example"]:
        refused(s, requests.get(s.base + "/info", headers={"Host": host}), "forbidden host")
    # The page under the machine's name is its own origin; another port's is not.
    own = requests.post(s.base + "/include", data=b"{}", headers={
        "Host": f"{name}:{s.port}", "Origin": f"http://{name}:{s.port}", "Content-Type": "application/json"})
    assert own.status_code == 200
    r = requests.get(s.base + "/info", headers={"Host": f"{name}:{s.port}", "Origin": f"http://{name}:1"})
    assert r.status_code == 403


@pytest.mark.parametrize("host", ["LOCALHOST", "127.1", "127.0.0.1"])
def test_host_check_follows_the_address_bound_not_its_spelling(start_server, host):
    s = start_server(args=["-host", host])
    refused(s, requests.get(s.base + "/info", headers={"Host": "evil.example"}), "forbidden host")
    assert requests.get(s.base + "/info", headers={"Host": "localhost"}).status_code == 200


@pytest.mark.parametrize("request_head", [
    b"GET /info HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
    b"GET /info HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n",
    b"GET /info HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
    b"GET /info HTTP/1.0\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
    b"GET /info HTTP/1.1\r\n\r\n",
])
def test_missing_or_repeated_host_is_a_bad_request(server, request_head):
    out = raw(server, request_head)
    assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:200]


JSON = "application/json"


# Only the service's own page (SELF), a desktop window (file://) and origins
# named with -allowOrigin are trusted; other loopback ports and other schemes
# are not. A POST with an Origin must be JSON.
@pytest.mark.parametrize("origin,content_type,ok", [
    ("http://evil.example", JSON, False),
    ("https://evil.example", JSON, False),
    ("http://localhost.evil.example:3000", JSON, False),
    ("http://localhost:5173", JSON, False),
    ("https://127.0.0.1", JSON, False),
    ("http://[::1]:3000", JSON, False),
    ("http://127.0.0.1:1", JSON, False),
    ("app://bundle", JSON, False),
    ("chrome-extension://x", JSON, False),
    ("moz-extension://0123-4567", JSON, False),
    ("foo://bar", JSON, False),
    ("null", "text/plain", False),
    ("null", None, False),
    ("file://", None, False),
    ("file://", "text/plain", False),
    ("SELF", "text/plain", False),
    ("SELF", "application/x-www-form-urlencoded", False),
    ("SELF", "multipart/form-data; boundary=x", False),
    ("file://", JSON, True),
    ("SELF", JSON, True),
    ("SELF", "application/json; charset=utf-8", True),
    ("null", JSON, True),
    ("null", "application/json; charset=utf-8", True),
])
def test_origin_policy(server, origin, content_type, ok):
    headers = {"Origin": origin.replace("SELF", f"http://127.0.0.1:{server.port}")}
    if content_type:
        headers["Content-Type"] = content_type
    r = requests.post(server.base + "/include", data=b"{}", headers=headers)
    if ok:
        assert (r.status_code, r.content) == (200, b'{"files":[]}\n')
    else:
        refused(server, r, "forbidden origin")


def test_same_host_origin_passes(server):
    base = f"http://127.0.0.1:{server.port}"
    assert requests.get(server.base + "/info", headers={"Origin": base}).status_code == 200


def test_declared_body_over_64_mib_gets_413_and_close(server):
    out = raw(server, b"POST /include HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n\r\n{}")
    assert out.startswith(b"HTTP/1.1 413 ")
    assert b"Content-Length: 0\r\n" in out and out.endswith(b"\r\n\r\n")


def test_streamed_body_over_64_mib_gets_413_and_close(server):
    head = b"POST /include HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
    chunk = b"x" * (1 << 20)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head)
        out = b""
        try:
            for _ in range(70):
                s.sendall(b"100000\r\n" + chunk + b"\r\n")
        except OSError:
            pass  # the server stopped reading once the limit was passed
        try:
            while data := s.recv(65536):
                out += data
        except OSError:
            pass
    assert out.startswith(b"HTTP/1.1 413 "), out[:100]


def test_body_at_the_limit_is_read(server):
    body = b'{"paths":[]}' + b" " * (64 * 1024 * 1024 - 12)
    r = requests.post(server.base + "/include", data=body)
    assert (r.status_code, r.content) == (200, b'{"files":[]}\n')


def test_header_over_64_kib_is_refused(server):
    out = raw(server, b"GET /info HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * (65 * 1024) + b"\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 431 ")


def test_stuck_header_and_idle_connection_are_closed(start_server):
    s = start_server(env={"COMPRESS_SERVER_IO_TIMEOUT_MS": "300"})
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(b"GET /info HTTP/1.1\r\nHost: local")
        start = time.time()
        assert c.recv(100) == b""
        assert time.time() - start < 4
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert c.recv(4096).startswith(b"HTTP/1.1 200 OK")
        start = time.time()
        assert c.recv(100) == b""
        assert time.time() - start < 4


def test_body_has_one_deadline_however_it_trickles(start_server):
    s = start_server(env={"COMPRESS_SERVER_IO_TIMEOUT_MS": "500"})
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(b"POST /include HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n")
        start = time.time()
        closed_after = None
        # One byte every 100 ms: each arrives well within the limit, but the
        # body as a whole would take 100 s.
        while closed_after is None and time.time() - start < 6:
            try:
                c.sendall(b" ")
                if select.select([c], [], [], 0.1)[0] and c.recv(4096) == b"":
                    closed_after = time.time() - start
            except OSError:
                closed_after = time.time() - start
    assert closed_after is not None, "a trickled body kept the connection for 6 s"
    assert closed_after < 3


def big_include_request(tmp_path):
    """A POST /include whose reply is about 5.4 MB, more than the kernel's
    socket buffers hold (each '<' of the paths is written as \\u003c)."""
    deep = tmp_path / "images"
    for _ in range(12):
        deep = deep / ("<" * 250)
    deep.mkdir(parents=True)
    for i in range(300):
        (deep / f"{i}.png").write_bytes(b"")
    body = b'{"paths":["' + str(tmp_path / "images").encode() + b'"]}'
    return (b"POST /include HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def small_window_connection(port):
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    c.settimeout(10)
    c.connect(("127.0.0.1", port))
    return c


def connections(pid):
    """How many TCP connections (sockets not listening) process `pid` holds."""
    return sum(1 for state, _, _ in tcp_sockets(pid) if state != "0A")


def wait_connections(pid, predicate, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline and not predicate(connections(pid)):
        time.sleep(0.05)
    return connections(pid)


def test_slow_reader_that_keeps_reading_gets_the_whole_reply(start_server, tmp_path):
    # Read in small steps well inside the limit, but taking many times the
    # limit in all.
    request = big_include_request(tmp_path)
    s = start_server(env={"COMPRESS_SERVER_IO_TIMEOUT_MS": "300"})
    with small_window_connection(s.port) as c:
        c.sendall(request)
        out = b""
        start = time.time()
        while chunk := c.recv(32768):
            out += chunk
            time.sleep(0.01)
        elapsed = time.time() - start
    head, _, chunked = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert chunked.endswith(b"\r\n0\r\n\r\n"), "the reply was cut off"
    assert chunked.count(b'.png"') == 300
    assert elapsed > 1, "the reply was not read slowly enough to test anything"


def test_reader_that_stops_reading_is_dropped(start_server, tmp_path):
    request = big_include_request(tmp_path)
    s = start_server(env={"COMPRESS_SERVER_IO_TIMEOUT_MS": "300"})
    # Connections are accepted in order: once this one is answered, the
    # start-up probe has been accepted too, and only its end is to wait for.
    assert requests.get(s.base + "/info").status_code == 200
    assert wait_connections(s.proc.pid, lambda n: n == 0) == 0  # the start-up probe is gone
    with small_window_connection(s.port) as c:
        c.sendall(request)
        c.recv(1024)  # the reply has started; read nothing more
        assert connections(s.proc.pid) == 1
        assert wait_connections(s.proc.pid, lambda n: n == 0) == 0, "the server still holds the stalled connection"


def test_client_address_comes_from_accept(server):
    # Each client sends a request and resets the connection at once; the
    # request is still served, and its log line must still name the peer.
    for _ in range(50):
        c = socket.create_connection(("127.0.0.1", server.port))
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
        c.close()
    deadline = time.time() + 5
    while time.time() < deadline and server.out().count(" GET     /info\n") < 50:
        time.sleep(0.05)
    lines = [l for l in server.out().splitlines() if l.endswith(" GET     /info")]
    assert lines
    for line in lines:
        assert re.search(r"\| 127\.0\.0\.1:\d+ \|", line), line


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1))


def test_fatal_errors_on_fresh_connections_do_not_grow_memory(server):
    before = rss_kib(server.proc.pid)
    for _ in range(30):
        r = requests.post(server.base + "/include", data=b"{", headers={"Connection": "close"})
        assert r.status_code == 500
    grown_mib = (rss_kib(server.proc.pid) - before) / 1024
    assert grown_mib < 100 * MEMORY_FACTOR, f"resident memory grew by {grown_mib:.0f} MiB"
    assert server.out().count("Panic recovery -> ") == 30


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not has_ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_ipv6_wildcard_takes_ipv4_and_ipv6(start_server):
    s = start_server(args=["-host", "::"])  # reached through 127.0.0.1: started means IPv4 works
    for family, addr, host in [(socket.AF_INET, "127.0.0.1", "127.0.0.1"), (socket.AF_INET6, "::1", "[::1]")]:
        with socket.socket(family) as c:
            c.settimeout(5)
            c.connect((addr, s.port))
            c.sendall(b"GET /info HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n\r\n")
            assert c.recv(4096).startswith(b"HTTP/1.1 200 OK"), addr
    # An IPv4 client shows with its plain address, not as mapped IPv6.
    assert s.wait_for_output("| [::1]:")
    assert re.search(r"\| 127\.0\.0\.1:\d+ \|", s.out()), s.out()


def test_localhost_also_listens_on_ipv6_loopback(server):
    try:
        c = socket.create_connection(("::1", server.port), timeout=2)
    except OSError:
        pytest.skip("no IPv6 loopback on this machine")
    with c:
        c.sendall(b"GET /info HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n")
        assert c.recv(4096).startswith(b"HTTP/1.1 200 OK")
    assert re.search(r"\| \[::1\]:\d+ \|", server.out())


def test_port_in_use_ends_the_process(server, tmp_path):
    p = run_binary(["-port", str(server.port), "-cacheDir", str(tmp_path)])
    assert p.returncode == 2
    assert b"address already in use" in p.stderr.lower()


def test_debug_mode_lines(start_server):
    s = start_server(env={"zoh_debug": "1"})
    requests.get(s.base + "/info/", allow_redirects=False)
    deadline = time.time() + 5
    while time.time() < deadline and "redirecting" not in s.err():
        time.sleep(0.02)
    err = s.err()
    assert "[HTTP] GET   /info                     --> web.Info (3 handlers)\n" in err
    assert "[HTTP] GET   /image/:id/:type          --> web.Image (3 handlers)\n" in err
    assert "[HTTP] POST  /include                  --> web.Include (3 handlers)\n" in err
    assert f"[HTTP] Listening and serving HTTP on localhost:{s.port}\n" in err
    assert "[HTTP] redirecting request 301: /info/ --> /info\n" in err


def test_release_mode_prints_no_debug_lines(server):
    requests.get(server.base + "/info/", allow_redirects=False)
    requests.get(server.base + "/info")
    wait_log(server, 1)
    assert "[HTTP]" not in server.err()
