"""Fixtures that run the real compress-server binary on a free loopback port."""
import contextlib
import http.server
import ipaddress
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest
import requests

SERVER_BIN = os.environ.get("SERVER_BIN", os.path.join(os.path.dirname(__file__), "../../build/compress-server"))
TOOLS_DIR = os.environ.get("TOOLS_DIR", os.path.join(os.path.dirname(__file__), "../../build/tools"))


def _sanitizer_of(binary):
    """"asan", "tsan" or None: the sanitizer `binary` was built with (its runtime's entry symbol shows)."""
    try:
        with open(binary, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if b"__tsan_init" in data:
        return "tsan"
    if b"__asan_init" in data:
        return "asan"
    return None


SANITIZER = _sanitizer_of(SERVER_BIN)

# How much more resident memory the service takes under its sanitizer, for
# bounds on memory growth: ThreadSanitizer's shadow memory and per-thread
# state (its first 30 connection threads add about 150 MiB, measured, and
# then no more), AddressSanitizer's redzones and its quarantine of freed
# blocks (up to 256 MiB).
MEMORY_FACTOR = {"tsan": 4, "asan": 3}.get(SANITIZER, 1)

# Sanitizer reports of every process the tests start (the service, its tools)
# go to files here, since a service is usually killed, never asked for its
# exit status, and nobody reads its standard error. Appended options win over
# earlier ones of the same name.
SANITIZER_LOG_DIR = tempfile.mkdtemp(prefix="sanitizer-reports-")
for _var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
    _opts = os.environ.get(_var, "")
    os.environ[_var] = (_opts + ":" if _opts else "") + f"log_path={SANITIZER_LOG_DIR}/report"


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    """Fails the test during which a process it started wrote a sanitizer report."""
    before = set(os.listdir(SANITIZER_LOG_DIR))
    yield
    new = sorted(set(os.listdir(SANITIZER_LOG_DIR)) - before)
    if new:
        texts = []
        for name in new:
            with open(os.path.join(SANITIZER_LOG_DIR, name), errors="replace") as f:
                texts.append(f"--- {name}\n{f.read()}")
        pytest.fail("sanitizer report:\n" + "\n".join(texts), pytrace=False)


def pytest_unconfigure(config):
    shutil.rmtree(SANITIZER_LOG_DIR, ignore_errors=True)


@contextlib.contextmanager
def small_tmpfs(path, size):
    """Mounts a tmpfs of `size` (e.g. "64k") on the new folder `path` for the block, to fill a disk on purpose;
    skips the test where that cannot be done."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    path.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=10.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def tcp_sockets(pid):
    """The TCP sockets process `pid` holds, as (state, local address, local port);
    state as the kernel shows it in /proc/net/tcp ("0A" listening, "01" established)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    found = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue  # no IPv6 on this machine
        for row in rows:
            fields = row.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if inode not in inodes:
                continue
            hex_addr, hex_port = local.split(":")
            # The kernel prints each 32-bit word of the address in host (little-endian) order.
            raw_addr = b"".join(bytes.fromhex(hex_addr[i:i + 8])[::-1] for i in range(0, len(hex_addr), 8))
            found.append((state, ipaddress.ip_address(raw_addr), int(hex_port, 16)))
    return found



@contextlib.contextmanager
def page_server(body=b""):
    """A web server on another loopback port, for pages that are not the service's own: it serves
    `server.body` (HTML, changeable meanwhile) at every path. Yields the server; its port is
    `server.server_address[1]`."""
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            data = httpd.body
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    httpd.body = body
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        yield httpd
    finally:
        httpd.shutdown()
        httpd.server_close()

class Server:
    """One running service. `out()`/`err()` read what it wrote so far."""

    def __init__(self, tmp_path, args=(), env=None, port=None, wait=True, bare=False, preexec_fn=None):
        # A port picked here is free on IPv4 loopback when picked; the service
        # listens on IPv6 loopback too, where another process may hold it, or
        # take it meanwhile. Such a start is tried again on a fresh port.
        # The attempt that met the taken port had done its start-up work on
        # the cache directory first (an interrupted job recovered, and its
        # warning written): what it wrote stays part of out() and err().
        self._earlier = []
        for attempt in range(3):
            try:
                self._start(tmp_path, args, env, port or free_port(), wait, bare, preexec_fn)
                return
            except RuntimeError as e:
                if port is not None or attempt == 2 or "address already in use" not in str(e).lower():
                    raise
                self._earlier.append((self.stdout_path, self.stderr_path))

    def _start(self, tmp_path, args, env, port, wait, bare, preexec_fn):
        self.port = port
        self.cache_dir = tmp_path / "cache"
        self.stdout_path = tmp_path / f"stdout-{self.port}.txt"
        self.stderr_path = tmp_path / f"stderr-{self.port}.txt"
        # A home of its own, so that the default data folder is never the
        # real one; an env value of None unsets the variable.
        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        full_env = {k: v for k, v in os.environ.items() if k not in ("zoh_debug", "GOPATH", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        full_env["HOME"] = str(self.home)
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        # `bare` passes only the port, so the built-in defaults show.
        argv = [SERVER_BIN, "-port", str(self.port)]
        if not bare:
            argv += ["-cacheDir", str(self.cache_dir)]
            if "-binDir" not in args:
                argv += ["-binDir", TOOLS_DIR]
        argv += list(args)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=full_env,
                                         preexec_fn=preexec_fn)
        # A -host argument names the address to reach the service on; a
        # wildcard one is reached through IPv4 loopback.
        host = args[list(args).index("-host") + 1] if "-host" in args else "127.0.0.1"
        self.host = "127.0.0.1" if host in ("0.0.0.0", "::", "[::]") else host
        if wait and not wait_listening(self.port, self.proc, host=self.host):
            self.stop()
            raise RuntimeError(f"server did not start: {self.err(earlier=False)}")
        self.base = f"http://{self.host}:{self.port}"

    def _read(self, paths):
        return "".join(path.read_bytes().decode("utf-8", "replace") for path in paths)

    def out(self, earlier=True):
        """Standard output: of every process started for this service, in order (a start retried on another
        port is one start); with earlier=False, of the running process only, for checks of one start-up's lines."""
        return self._read([o for o, _ in (self._earlier if earlier else [])] + [self.stdout_path])

    def err(self, earlier=True):
        """Standard error, as out() reads standard output."""
        return self._read([e for _, e in (self._earlier if earlier else [])] + [self.stderr_path])

    def wait_for_output(self, text, timeout=10.0, earlier=True):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.out(earlier):
                return True
            time.sleep(0.02)
        return False

    def processors(self):
        """N, the processors the service counts for itself: N + 1 jobs run at once."""
        assert self.wait_for_output(" jobs="), self.out()
        return int(re.search(r"processors=(\d+) jobs=", self.out()).group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def start_server(tmp_path):
    """Factory: start_server(args=[...], env={...}) -> Server; all are killed after the test."""
    servers = []

    def start(**kwargs):
        s = Server(tmp_path, **kwargs)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def server(start_server):
    """A service with default options (release mode) and its own cache directory."""
    return start_server()


def run_binary(args, env=None, timeout=10):
    """Runs the binary to completion (for command-line errors); returns the CompletedProcess."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("zoh_debug", "GOPATH", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
    full_env["HOME"] = tempfile.gettempdir() + "/no-such-home-of-the-tests"
    full_env.update(env or {})
    return subprocess.run([SERVER_BIN] + list(args), capture_output=True, env=full_env, timeout=timeout,
                          stdin=subprocess.DEVNULL)


CLIENT_BIN = os.environ.get("CLIENT_BIN", os.path.join(os.path.dirname(__file__), "../../build/compress-client"))


def run_client(args, server=None, cwd=None, timeout=120):
    """Runs compress-client to completion (against `server` when given, with
    --server set to its URL); returns the CompletedProcess with text output."""
    argv = [CLIENT_BIN] + (["--server", server.base] if server else []) + list(args)
    return subprocess.run(argv, capture_output=True, text=True, cwd=cwd, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def tools_dir(path, scripts, default="exit 0\n"):
    """A tools directory of shell scripts: `scripts` maps each of the five
    tool names to its body; the others get `default` (exit 0 leaves the file
    as it was)."""
    path.mkdir()
    for name in ("pngquant-mod", "advpng", "advdef", "cjpeg-mod", "jpegtran"):
        (path / name).write_text("#!/bin/sh\n" + scripts.get(name, default))
        os.chmod(path / name, 0o755)
    return path


def post(server, route, body):
    """POSTs `body` as JSON to `route`; asserts a 200 reply and returns it."""
    r = requests.post(server.base + route, data=json.dumps(body))
    assert r.status_code == 200, r.status_code
    return r
