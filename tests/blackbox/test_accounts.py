"""Only the account that runs the service may use it: other local accounts'
connections are refused, and the cache folders are private."""
import json
import os
import stat
import subprocess
import time

import pytest
import requests

from conftest import SERVER_BIN, TOOLS_DIR, free_port, run_binary
from images import png_bytes

OTHER_UID = 65534  # nobody: an account no test creates and nothing else runs as
REFUSAL = "forbidden: connection from another account"

# The other account's client: one new connection per request, plain sockets
# (nothing it imports needs more than the standard library). Prints, per
# request, the reply's status line, headers, body and whether the service
# closed the connection after it.
CLIENT = r'''
import json, socket, sys
port, todo = int(sys.argv[1]), json.loads(sys.argv[2])
out = []
for raw, wait_close in todo:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.lower(): v for k, _, v in (l.partition(": ") for l in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        closed = None
        if wait_close:
            rest = s.recv(65536)
            closed = rest == b""
    out.append({"status": lines[0], "headers": headers, "body": body.decode("latin-1"), "closed": closed})
print(json.dumps(out))
'''

SETPRIV = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups"]


@pytest.fixture(scope="module")
def other_account():
    """Skips where this machine cannot run a process as another account."""
    try:
        r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", "import os; print(os.geteuid())"],
                           capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"cannot run a client as uid {OTHER_UID}: {e}")
    if r.returncode != 0 or r.stdout.strip() != str(OTHER_UID):
        pytest.skip(f"cannot run a client as uid {OTHER_UID} (setpriv needs root): {r.stderr.strip()}")


def as_other(server, requests_):
    """Sends each (raw request, wait for close) over its own connection as
    the other account; returns the replies."""
    r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", CLIENT, str(server.port), json.dumps(requests_)],
                       capture_output=True, text=True, timeout=60, cwd="/")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def http(server, method, path, body=None):
    data = "" if body is None else json.dumps(body)
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            f"Content-Length: {len(data)}\r\n\r\n{data}")


def ws_upgrade(server):
    return (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Origin: http://127.0.0.1:{server.port}\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def warnings(text):
    return [l.split("\u25b6 ", 1)[1] for l in text.splitlines() if "| WARN " in l]


def eventually(cond, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_another_account_is_refused_on_every_route(other_account, start_server, tmp_path):
    owned = tmp_path / "owned"
    owned.mkdir()
    (owned / "a.png").write_bytes(png_bytes(seed=1))
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "b.png").write_bytes(png_bytes(seed=2))
    before = (victim / "b.png").read_bytes(), os.stat(victim / "b.png").st_mtime_ns

    s = start_server()  # the real tools
    # The owner includes (and so compresses) a photo first: ID 1 exists.
    r = requests.post(s.base + "/include", data=json.dumps({"paths": [str(owned)]}))
    assert r.status_code == 200 and [f["id"] for f in r.json()["files"]] == ["1"]

    asked = [
        http(s, "GET", "/info"),
        http(s, "POST", "/include", {"paths": [str(victim)]}),
        http(s, "GET", "/images"),
        http(s, "GET", "/image/1/original"),
        http(s, "POST", "/compress", {"ids": ["1"]}),
        http(s, "POST", "/restore", {"ids": ["1"]}),
        http(s, "POST", "/remove", {"ids": ["1"]}),
        http(s, "GET", "/info/"),  # would be a redirect
        ws_upgrade(s),
    ]
    replies = as_other(s, [[raw, True] for raw in asked])
    for raw, reply in zip(asked, replies):
        first = raw.split("\r\n", 1)[0]
        assert reply["status"] == "HTTP/1.1 403 Forbidden", first
        assert reply["body"] == REFUSAL, first
        assert reply["headers"]["content-type"] == "text/plain; charset=utf-8", first
        assert reply["headers"]["connection"] == "close", first
        assert reply["closed"], first

    # One warning names the account, however often it tries; every refusal
    # is in the request log.
    assert eventually(lambda: s.out().count(" 403 \x1b[0m|") == len(asked)), s.out()
    assert warnings(s.out()) == [f"connection from uid {OTHER_UID} refused: the service serves only uid {os.geteuid()}"]
    assert s.out().count("Error #01: " + REFUSAL) == len(asked)

    # Nothing of it happened, and the owner is served as before.
    images = requests.get(s.base + "/images").json()["files"]
    assert [f["path"] for f in images] == [str(owned / "a.png")]
    assert requests.get(s.base + "/info").json() == {"ack": True}
    assert requests.get(s.base + "/image/1/original").status_code == 200
    assert ((victim / "b.png").read_bytes(), os.stat(victim / "b.png").st_mtime_ns) == before


@pytest.mark.parametrize("args,served", [
    ([], False),
    (["-allowOtherUsers=false"], False),
    # A switch never takes the next argument: "-host" stays an option.
    (["-allowOtherUsers", "-host", "127.0.0.1"], True),
    (["-allowOtherUsers=true"], True),
])
def test_allow_other_users_switches_the_check_off(other_account, start_server, args, served):
    s = start_server(args=args)
    info, ws = as_other(s, [[http(s, "GET", "/info"), False], [ws_upgrade(s), False]])
    if served:
        assert (info["status"], info["body"]) == ("HTTP/1.1 200 OK", '{"ack":true}\n')
        assert ws["status"] == "HTTP/1.1 101 Switching Protocols"
        assert warnings(s.out()) == []
    else:
        assert (info["status"], ws["status"]) == ("HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden")
        assert eventually(lambda: len(warnings(s.out())) == 1)


def test_owner_is_served_on_every_loopback_address(start_server):
    if not os.path.exists("/proc/net/tcp6"):
        pytest.skip("no IPv6 on this machine")
    s = start_server()
    for host in ("127.0.0.1", "[::1]"):
        try:
            r = requests.get(f"http://{host}:{s.port}/info", timeout=10)
        except requests.ConnectionError:
            assert host == "[::1]"  # the machine lacks ::1: not listened on
            continue
        assert r.status_code == 200, host
    assert warnings(s.out()) == []


def test_start_up_stops_when_the_lookup_cannot_work(tmp_path):
    # In a network namespace of its own whose loopback is down, the service
    # can listen but cannot reach itself to try the lookup.
    argv = ["unshare", "--net", SERVER_BIN, "-port", str(free_port()), "-cacheDir", str(tmp_path / "cache"),
            "-binDir", TOOLS_DIR]
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot make a network namespace: {probe.stderr.decode().strip()}")
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 2
    first = r.stderr.splitlines()[0]
    assert first.startswith("cannot tell which account a local connection comes from: ")
    assert first.endswith("; -allowOtherUsers serves every local account without asking")
    # With the check off it serves (nobody can reach it there: it is killed).
    p = subprocess.Popen(argv + ["-allowOtherUsers"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            p.wait(timeout=2)
    finally:
        p.kill()
        p.wait()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def planted_backup(tmp_path):
    """A backup folder another account made first: it would choose what
    start-up "recovers"."""
    cache = tmp_path / "cache"
    (cache / "backup").mkdir(parents=True)
    (cache / "backup" / ".record").write_text("planted")
    os.chown(cache / "backup", OTHER_UID, OTHER_UID)
    os.chmod(cache / "backup", 0o777)
    return cache, (f"cache folder {cache}/backup is owned by another account "
                   f"(uid {OTHER_UID}; the service runs as uid {os.geteuid()})")


def linked_thumbnail(tmp_path):
    """A thumbnail folder that is a link: thumbnails would be written through it."""
    cache = tmp_path / "cache"
    cache.mkdir()
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", cache / "thumbnail")
    return cache, f"cache folder {cache}/thumbnail is a symbolic link (remove it, or choose another -cacheDir)"


def shared_cache(tmp_path):
    """A cache directory anyone may write in, and rename the folders in."""
    cache = tmp_path / "cache"
    cache.mkdir()
    os.chmod(cache, 0o777)
    return cache, f"cache directory {cache} can be written by other accounts and is not sticky (mode 0777)"


def snapshot(root):
    """Every path under `root` (links not followed) with its mode and content."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            content = open(p, "rb").read() if os.path.isfile(p) and not os.path.islink(p) else None
            found[p] = (stat.S_IMODE(os.lstat(p).st_mode), content)
    return found


@pytest.mark.parametrize("layout", [planted_backup, linked_thumbnail, shared_cache])
def test_unsafe_cache_folders_stop_the_start_up(tmp_path, layout):
    if layout is planted_backup and os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another account")
    cache, message = layout(tmp_path)
    before = snapshot(tmp_path)
    r = run_binary(["-port", str(free_port()), "-cacheDir", str(cache), "-binDir", TOOLS_DIR], timeout=30)
    assert r.returncode == 2, r.stdout
    assert r.stderr.decode().splitlines()[0] == message
    assert snapshot(tmp_path) == before  # nothing made, changed or followed


def test_open_cache_folders_are_made_private(start_server, tmp_path):
    cache = tmp_path / "cache"
    (cache / "backup").mkdir(parents=True)
    os.chmod(cache / "backup", 0o775)
    s = start_server()
    assert mode(cache / "backup") == 0o700
    assert mode(cache / "thumbnail") == 0o700
    assert warnings(s.out()) == [f"cache folder {cache}/backup was open to other accounts (mode 0775): set to 0700"]


def test_sticky_shared_cache_directory_works(start_server, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    img = tmp_path / "p" / "a.png"
    img.parent.mkdir()
    img.write_bytes(png_bytes())
    s = start_server(args=["-cacheDir", str(shared)])
    assert mode(shared / "backup") == 0o700
    assert mode(shared / "thumbnail") == 0o700
    assert warnings(s.out()) == []
    r = requests.post(s.base + "/include", data=json.dumps({"paths": [str(img)]}))
    assert r.status_code == 200
    assert eventually(lambda: len(os.listdir(shared / "backup")) > 0)
