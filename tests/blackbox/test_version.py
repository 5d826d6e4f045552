"""-version and --version: the programs name themselves and the project's version."""
import os
import re
import socket

import pytest

from conftest import run_binary, run_client


def project_version():
    """The version the build gives the programs: project(... VERSION x) in CMakeLists.txt."""
    with open(os.path.join(os.path.dirname(__file__), "../../CMakeLists.txt")) as f:
        m = re.search(r"^project\(\w+ VERSION ([0-9.]+)\b", f.read(), re.M)
    assert m, "no project(... VERSION ...) in CMakeLists.txt"
    return m.group(1)


@pytest.mark.parametrize("args", [
    ["-version"],
    ["--version"],
    ["-version=true"],
    # A switch: what follows is never its value, and parsing goes on after it.
    ["-version", "-cacheDir", "{cache}"],
    ["-version", "leftover", "-port", "80a"],
    # Printed before the cache directory or the port is touched.
    ["-cacheDir", "{cache}", "-port", "{busy}", "-version"],
])
def test_server_prints_its_version_and_exits_0(args, tmp_path):
    cache = tmp_path / "cache"
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        argv = [a.format(cache=cache, busy=busy.getsockname()[1]) for a in args]
        r = run_binary(argv, env={"HOME": str(tmp_path), "XDG_DATA_HOME": str(tmp_path / "data")})
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, f"compress-server {project_version()}\n", "")
    assert sorted(os.listdir(tmp_path)) == [], "the version run created files"


@pytest.mark.parametrize("args,status", [
    (["-version=false", "-port", "80a"], 2),  # off: the bad port is refused as usual
    (["-version", "-port", "80a"], 2),        # a bad command line wins over the version
    (["-version", "-nosuch"], 2),
])
def test_server_version_with_a_bad_command_line(args, status):
    r = run_binary(args)
    assert r.returncode == status
    assert r.stdout == b""
    assert r.stderr.decode().startswith(("invalid value", "flag provided but not defined"))


@pytest.mark.parametrize("args", [
    ["--version"],
    ["--server", "http://localhost:1", "--version"],
    ["list", "--version"],
    ["compress", "--version"],  # its paths are not asked for
])
def test_client_prints_its_version_and_exits_0(args, tmp_path):
    r = run_client(args, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"compress-client {project_version()}\n", "")
