"""Only the account that runs the service may use it: other local accounts'
connections are refused, and the cache folders are private."""
import contextlib
import ipaddress
import json
import os
import re
import signal
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest
import requests

from conftest import SERVER_BIN, TOOLS_DIR, free_port, run_binary
from images import png_bytes

OTHER_UID = 65534  # nobody: an account no test creates and nothing else runs as
REFUSAL = "forbidden: connection from another account"

# The other account's client: one new connection per request, plain sockets
# (nothing it imports needs more than the standard library), to `host`,
# from the address `source` when one is given. Prints, per request, the
# reply's status line, headers, body and whether the service closed the
# connection after it. A request given as a list is sent in those pieces,
# a moment apart.
CLIENT = r'''
import json, socket, sys, time
port, todo, host, source = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
out = []
for raw, wait_close in todo:
    with socket.create_connection((host, port), timeout=10, source_address=(source, 0) if source else None) as s:
        for piece in raw if isinstance(raw, list) else [raw]:
            s.sendall(piece.encode())
            time.sleep(0.1)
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
            try:
                s.settimeout(5)
                closed = s.recv(65536) == b""
            except socket.timeout:
                closed = False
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


def as_other(server, requests_, host="127.0.0.1", source=None):
    """Sends each (raw request, wait for close) over its own connection as
    the other account, to `host`, from the address `source` when given;
    returns the replies."""
    r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", CLIENT, str(server.port), json.dumps(requests_), host,
                                  source or ""],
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


def _addresses():
    """(version, address, network) of every address of this machine, as `ip` lists them, leaving out those it cannot
    use yet (tentative) or at all (failed duplicate detection)."""
    r = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True, timeout=30)
    found = []
    for line in r.stdout.splitlines():
        m = re.search(r"\binet6? (\S+)", line)
        if not m or "tentative" in line or "dadfailed" in line:
            continue
        iface = ipaddress.ip_interface(m.group(1))
        found.append((iface.version, iface.ip, iface.network))
    return found


# Addresses the fixture below may add to loopback, where the machine has no
# address of a family but loopback (documentation ranges, which no network
# routes); the first clear of the machine's own networks is taken.
EXTRA_ADDRESSES = {4: ["192.0.2.10", "198.51.100.38", "203.0.113.38"], 6: ["2001:db8::10", "2001:db8:38::10"]}


@pytest.fixture(scope="module")
def own_addresses():
    """One address of this machine per IP version that is not loopback, {4: "a.b.c.d", 6: "x::y"}: one it has (not
    link-local, whose use needs a scope), else one added to loopback for this module and removed afterwards. A
    version that cannot be had is left out, with the reason in "why"."""
    if not os.path.exists("/proc/net/tcp6"):
        pytest.skip("no IPv6 on this machine")
    found, added, why = {}, [], []
    try:
        present = _addresses()
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"cannot list this machine's addresses (ip, of iproute2): {e}")
    for version, ip, _ in present:
        if version not in found and not ip.is_loopback and not ip.is_link_local:
            found[version] = str(ip)
    for version, candidates in EXTRA_ADDRESSES.items():
        if version in found:
            continue
        pick = next((a for a in candidates if not any(ipaddress.ip_address(a) in net for _, _, net in present)), None)
        if pick is None:
            why.append(f"no IPv{version} address to add clear of this machine's networks")
            continue
        argv = (["ip", "addr", "add", f"{pick}/32", "dev", "lo"] if version == 4
                else ["ip", "-6", "addr", "add", f"{pick}/128", "dev", "lo", "nodad"])
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        if r.returncode == 0:
            added.append(argv)
        elif "exists" not in r.stderr.lower():  # another run's: used, and left to it
            why.append(f"cannot add {pick} to loopback: {r.stderr.strip()}")
            continue
        found[version] = pick
    found["why"] = "; ".join(why)
    try:
        yield found
    finally:
        for argv in added:
            subprocess.run([a if a != "add" else "del" for a in argv], capture_output=True, timeout=30)


def ways_in(own):
    """(host, source address) of each way another account reaches the service on loopback: plainly, and from an
    address of the machine that is not loopback (the service must not take it for another machine's)."""
    ways = [("127.0.0.1", None)]
    if 4 in own:
        ways.append(("127.0.0.1", own[4]))
    if 6 in own:
        ways.append(("::1", own[6]))
    if len(ways) < 3:
        pytest.skip(f"this machine has no IPv4 or no IPv6 address but loopback, and none can be added: {own['why']}")
    return ways


def test_another_account_is_refused_on_every_route(other_account, own_addresses, start_server, tmp_path):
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
        http(s, "GET", "/originals"),
        http(s, "POST", "/originals/restore", {"all": True}),
        http(s, "GET", "/info/"),  # would be a redirect
        [http(s, "GET", "/folders")[:20], http(s, "GET", "/folders")[20:]],  # a head in two pieces
        ws_upgrade(s),
    ]
    ways = ways_in(own_addresses)
    for host, source in ways:
        replies = as_other(s, [[raw, True] for raw in asked], host, source)
        for raw, reply in zip(asked, replies):
            first = ("".join(raw).split("\r\n", 1)[0], host, source)
            assert reply["status"] == "HTTP/1.1 403 Forbidden", first
            assert reply["body"] == REFUSAL, first
            assert reply["headers"]["content-type"] == "text/plain; charset=utf-8", first
            assert reply["headers"]["connection"] == "close", first
            assert reply["closed"], first

    # One warning names the account, however often and from wherever it
    # tries; every refusal is in the request log, with the address it came
    # from.
    refused = len(asked) * len(ways)
    assert eventually(lambda: s.out().count(" 403 \x1b[0m|") == refused), s.out()
    assert warnings(s.out()) == [f"connection from uid {OTHER_UID} refused: the service serves only uid {os.geteuid()}"]
    assert s.out().count("Error #01: " + REFUSAL) == refused
    for host, source in ways[1:]:
        shown = f"[{source}]" if ":" in source else source
        assert s.out().count(f"| {shown}:") == len(asked), source

    # Nothing of it happened, and the owner is served as before.
    images = requests.get(s.base + "/images").json()["files"]
    assert [f["path"] for f in images] == [str(owned / "a.png")]
    assert requests.get(s.base + "/info").json() == {"ack": True}
    assert requests.get(s.base + "/image/1/original").status_code == 200
    assert ((victim / "b.png").read_bytes(), os.stat(victim / "b.png").st_mtime_ns) == before


def test_another_account_is_refused_on_a_wildcard_listener(other_account, own_addresses, start_server):
    # Listening on every interface, the service is reached on the machine's
    # own addresses too: the kernel still knows the client's end.
    ways_in(own_addresses)
    s = start_server(args=["-host", "::"])
    v4, v6 = own_addresses[4], own_addresses[6]
    for host, source in [(v4, None), (v6, None), ("127.0.0.1", v4), ("::1", None)]:
        reply = as_other(s, [[http(s, "GET", "/info"), True]], host, source)[0]
        assert (reply["status"], reply["body"]) == ("HTTP/1.1 403 Forbidden", REFUSAL), (host, source)
    for host in (v4, f"[{v6}]"):
        assert requests.get(f"http://{host}:{s.port}/info", timeout=10).json() == {"ack": True}, host
    assert warnings(s.out()) == [f"connection from uid {OTHER_UID} refused: the service serves only uid {os.geteuid()}"]


@pytest.fixture
def other_machine():
    """A stand-in for another machine: a network namespace of its own, at 198.51.100.2, linked to this one, at
    198.51.100.1, by a pair of virtual interfaces. Yields (this machine's address there, the command prefix that
    runs a program there); skips where namespaces or links cannot be made."""
    name = f"cs{os.getpid() % 100000}"
    steps = [["ip", "netns", "add", name],
             ["ip", "link", "add", f"{name}a", "type", "veth", "peer", "name", f"{name}b"],
             ["ip", "link", "set", f"{name}b", "netns", name],
             ["ip", "addr", "add", "198.51.100.1/30", "dev", f"{name}a"],
             ["ip", "link", "set", f"{name}a", "up"],
             ["ip", "-n", name, "addr", "add", "198.51.100.2/30", "dev", f"{name}b"],
             ["ip", "-n", name, "link", "set", f"{name}b", "up"]]
    try:
        for argv in steps:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            if r.returncode != 0:
                pytest.skip(f"cannot make a network namespace linked to this one ({' '.join(argv)}): {r.stderr.strip()}")
        yield "198.51.100.1", ["ip", "netns", "exec", name]
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)  # its end of the link goes too
        subprocess.run(["ip", "link", "del", f"{name}a"], capture_output=True, timeout=30)


def test_only_connections_from_other_machines_are_exempt(other_account, other_machine, start_server):
    here, run_there = other_machine
    s = start_server(args=["-host", "0.0.0.0"])
    # From another machine, whatever its account: no local account to ask
    # about, served.
    r = subprocess.run(run_there + SETPRIV + ["/usr/bin/python3", "-c", CLIENT, str(s.port),
                                              json.dumps([[http(s, "GET", "/info"), False]]), here, ""],
                       capture_output=True, text=True, timeout=60, cwd="/")
    assert r.returncode == 0, r.stderr
    reply = json.loads(r.stdout)[0]
    assert (reply["status"], reply["body"]) == ("HTTP/1.1 200 OK", '{"ack":true}\n')
    # From this machine, with no socket left to name its account (the
    # client reset the connection while the service was stopped, before it
    # could ask): refused, and said why.
    os.kill(s.proc.pid, signal.SIGSTOP)
    try:
        with socket.create_connection(("127.0.0.1", s.port)) as c:
            c.sendall(http(s, "GET", "/info").encode())
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        os.kill(s.proc.pid, signal.SIGCONT)
    why = "its account cannot be determined (no socket with the connection's addresses)"
    assert eventually(lambda: any(w.endswith(why) for w in warnings(s.out()))), s.out()
    assert eventually(lambda: s.out().count(" 403 \x1b[0m|") == 1), s.out()
    assert requests.get(s.base + "/info").json() == {"ack": True}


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


# The other account's idle client: opens `n` connections and sends nothing;
# says "ready", then once told (a line on its input) reads each connection
# to its end and prints what came on each.
IDLE_CLIENT = r'''
import json, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(n)]
print("ready", flush=True)
sys.stdin.readline()
replies = []
for c in conns:
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    replies.append(data.decode("latin-1"))
print(json.dumps(replies))
'''


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)$", f.read(), re.M).group(1))


def settled_threads(pid):
    """The thread count of `pid` once it has stayed the same for 0.3 s."""
    last, since = threads(pid), time.time()
    while time.time() - since < 0.3:
        time.sleep(0.05)
        now = threads(pid)
        if now != last:
            last, since = now, time.time()
    return last


@contextlib.contextmanager
def most_threads(pid):
    """Yields a list whose one value, once the block ends, is the most threads `pid` had at once meanwhile."""
    most, done = [threads(pid)], threading.Event()

    def watch():
        while not done.is_set():
            most[0] = max(most[0], threads(pid))
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield most
    finally:
        done.set()
        watcher.join()


def test_idle_connections_of_another_account_take_no_thread(other_account, start_server):
    s = start_server()
    assert requests.get(s.base + "/info").json() == {"ack": True}
    before = settled_threads(s.proc.pid)
    with most_threads(s.proc.pid) as most:
        idle = subprocess.Popen(SETPRIV + ["/usr/bin/python3", "-c", IDLE_CLIENT, str(s.port), "300"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd="/")
        try:
            assert idle.stdout.readline() == "ready\n", idle.stderr.read()
            for _ in range(5):  # the owner is served meanwhile
                assert requests.get(s.base + "/info").json() == {"ack": True}
            out, err = idle.communicate("go\n", timeout=60)
        finally:
            idle.kill()
            idle.wait()
    # Each was held without a thread of its own, waiting for a request head
    # for a second, then got the 403; none had a head to log.
    assert most[0] <= before + 3, (before, most[0])
    replies = json.loads(out)
    assert len(replies) == 300, err
    for reply in replies:
        assert reply.startswith("HTTP/1.1 403 Forbidden\r\n") and reply.endswith("\r\n\r\n" + REFUSAL), reply
    assert " 403 \x1b[0m|" not in s.out()
    assert warnings(s.out()) == [f"connection from uid {OTHER_UID} refused: the service serves only uid {os.geteuid()}"]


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


def open_folder_above(tmp_path):
    """A folder above the cache directory that another group may write in:
    that group could rename the cache directory away and put its own in its
    place, after start-up."""
    above = tmp_path / "shared"
    above.mkdir()
    os.chown(above, -1, OTHER_UID)  # nogroup: not the service's own private group
    os.chmod(above, 0o770)
    cache = above / "cache"
    return cache, f"cache directory {cache}: folder {above} can be written by other accounts and is not sticky (mode 0770)"


def foreign_folder_above(tmp_path):
    """A folder above the cache directory that another account owns."""
    above = tmp_path / "theirs"
    (above / "cache").mkdir(parents=True)
    os.chown(above, OTHER_UID, OTHER_UID)
    cache = above / "cache"
    return cache, (f"cache directory {cache}: folder {above} is owned by another account "
                   f"(uid {OTHER_UID}; the service runs as uid {os.geteuid()})")


def link_into_open_folder(tmp_path):
    """A cache directory named through a link, into a folder anyone may
    write in: the folders the kernel walks count, not the name's."""
    target = tmp_path / "open"
    (target / "cache").mkdir(parents=True)
    os.chmod(target, 0o777)
    cache = tmp_path / "cache-link"
    os.symlink(target / "cache", cache)
    return cache, f"cache directory {cache}: folder {target} can be written by other accounts and is not sticky (mode 0777)"


def snapshot(root):
    """Every path under `root` (links not followed) with its mode and content."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            content = open(p, "rb").read() if os.path.isfile(p) and not os.path.islink(p) else None
            found[p] = (stat.S_IMODE(os.lstat(p).st_mode), content)
    return found


@pytest.mark.parametrize("layout", [planted_backup, linked_thumbnail, shared_cache, open_folder_above,
                                    foreign_folder_above, link_into_open_folder])
def test_unsafe_cache_folders_stop_the_start_up(tmp_path, layout):
    if layout in (planted_backup, open_folder_above, foreign_folder_above) and os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another account or group")
    cache, message = layout(tmp_path)
    before = snapshot(tmp_path)
    r = run_binary(["-port", str(free_port()), "-cacheDir", str(cache), "-binDir", TOOLS_DIR], timeout=30)
    assert r.returncode == 2, r.stdout
    assert r.stderr.decode().splitlines()[0] == message
    assert snapshot(tmp_path) == before  # nothing made, changed or followed


@pytest.mark.parametrize("opened", ["tools", "above"])
def test_a_tools_directory_others_can_write_in_stops_the_start_up(tmp_path, opened):
    # Whoever can put a program there has it run as the owner.
    tools = tmp_path / "above" / "tools"
    tools.mkdir(parents=True)
    for name in ("pngquant-mod", "advpng", "advdef", "cjpeg-mod"):
        os.symlink(os.path.join(os.path.abspath(TOOLS_DIR), name), tools / name)
    os.chmod(tmp_path / opened if opened == "above" else tools, 0o777)
    folder = tmp_path / "above" if opened == "above" else tools
    r = run_binary(["-port", str(free_port()), "-cacheDir", str(tmp_path / "cache"), "-binDir", str(tools)], timeout=30)
    assert r.returncode == 2, r.stdout
    assert r.stderr.decode().splitlines()[0] == (
        f"tools directory {tools}: folder {folder} can be written by other accounts and is not sticky (mode 0777)")
    assert not (tmp_path / "cache").exists()


# The debug log file's path, the same for every run of the service: any
# account can make something there first.
DEBUG_LOG = "/tmp/log.txt"


def in_private_tmp(plant, argv, env):
    """Runs `argv` once the shell commands `plant` have run, in a mount
    namespace of its own whose /tmp is a fresh tmpfs: what is planted at the
    debug log's path touches nothing of the machine's. The program is opened
    before the mount and run through that descriptor, since a checkout under
    /tmp is hidden by it."""
    wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c"]
    probe = subprocess.run(wrap + ["mount -t tmpfs tmpfs /tmp"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs of its own on /tmp: {probe.stderr.strip()}")
    script = f'exec 3< "$1" && shift && mount -t tmpfs tmpfs /tmp && {plant} && exec /proc/self/fd/3 "$@"'
    return subprocess.run(wrap + [script, "sh"] + argv,
                          capture_output=True, text=True, env=env, timeout=30, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("plant,problem", [
    (f"echo mine > /tmp/mine && ln /tmp/mine {DEBUG_LOG}", "has 2 links, not one (remove the other names, or the file)"),
    (f"echo mine > /tmp/mine && ln -s /tmp/mine {DEBUG_LOG}", "a symbolic link"),
    (f"mkfifo {DEBUG_LOG}", "not a regular file"),
    (f"mkdir {DEBUG_LOG}", "Is a directory"),
    (f"echo theirs > {DEBUG_LOG} && chown {OTHER_UID} {DEBUG_LOG}",
     f"owned by uid {OTHER_UID}, not by the service's uid {os.geteuid()}"),
    ("true", None),  # nothing there: it is made, and the start-up goes on
])
def test_an_unsafe_debug_log_stops_the_start_up(tmp_path, plant, problem):
    if os.geteuid() != 0:
        pytest.skip("needs root for a mount namespace")
    env = {k: v for k, v in os.environ.items() if k not in ("GOPATH", "XDG_DATA_HOME")}
    env.update(zoh_debug="1", HOME=str(tmp_path))
    # An invalid port ends a start-up that got past the log file at once.
    r = in_private_tmp(plant, [SERVER_BIN, "-port", "70000", "-cacheDir", "/tmp/cache", "-binDir", TOOLS_DIR], env)
    assert r.returncode == 2, r.stdout
    first = r.stderr.splitlines()[0]
    if problem is None:  # in debug mode the framework's lines come first
        assert "listen tcp: address 70000: invalid port" in r.stderr.splitlines(), r.stderr
        assert DEBUG_LOG not in r.stderr
    else:
        assert first == f"open {DEBUG_LOG}: {problem}", r.stderr
        assert "Server Starting" not in r.stdout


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
