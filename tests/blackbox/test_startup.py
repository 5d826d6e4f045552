"""Start-up: command line, configuration lines, fatal errors."""
import ipaddress
import os
import re

import pytest

from conftest import SERVER_BIN, TOOLS_DIR, free_port, run_binary, tcp_sockets

USAGE = (
    "Usage of {prog}:\n"
    "  -allowOrigin value\n    \talso trust pages of this origin, scheme://host[:port] (e.g. a desktop application's); "
    "repeatable\n"
    "  -allowOtherUsers\n    \tserve connections from every local account, not only the one running the service\n"
    "  -binDir string\n    \tdir for image processing executables\n"
    "  -cacheDir string\n    \tdir for image backups and thumbnails, which must outlive a reboot: backups hold the "
    "originals (default $XDG_DATA_HOME/compress-server, else ~/.local/share/compress-server)\n"
    "  -host string\n    \taddress to listen on (0.0.0.0 or :: for every interface) (default \"localhost\")\n"
    "  -port int\n    \tserver port (default 8080)\n"
    "  -version\n    \tprint the version and exit\n"
).format(prog=SERVER_BIN)

NOTICE = re.compile(
    r"^\x1b\[32m\d\d:\d\d:\d\d\.\d\d\d (main\.cpp:\d+ *) \| NOTI ([0-9a-f]{3,})\x1b\[0m \|       main \u25b6 (.*)$")


def notices(text):
    """The start-up component's NOTICE lines as (position, id, message)."""
    return [m.groups() for m in map(NOTICE.match, text.splitlines()) if m]


@pytest.mark.parametrize("args,line", [
    (["-h"], None),
    (["--help"], None),
    (["-port", "80a"], 'invalid value "80a" for flag -port: parse error'),
    (["-nosuch"], "flag provided but not defined: -nosuch"),
    (["-cacheDir"], "flag needs an argument: -cacheDir"),
    (["---port=1"], "bad flag syntax: ---port=1"),
    (["-allowOrigin", "http://localhost:3000/"],
     'invalid value "http://localhost:3000/" for flag -allowOrigin: an origin has no path, query or fragment'),
    (["-allowOrigin"], "flag needs an argument: -allowOrigin"),
])
def test_command_line_errors_print_usage_and_exit_2(args, line):
    r = run_binary(args)
    assert r.returncode == 2
    want = (line + "\n" if line else "") + USAGE
    assert r.stderr.decode() == want
    assert r.stdout == b""


def test_defaults_are_announced_in_the_fixed_layout(start_server):
    s = start_server(bare=True)
    assert s.wait_for_output("port=", earlier=False)
    lines = notices(s.out(earlier=False))  # one start's lines, even where it had to be retried on another port
    assert [m for _, _, m in lines] == [
        f'cfg{{CacheDir:"{s.home}/.local/share/compress-server", BinDir:"src", Debug:false}}', "Server Starting...",
        f"port={s.port}"]
    for position, ident, _ in lines:
        assert len(position) == 20
        assert len(ident) == 3
    ids = [int(i, 16) for _, i, _ in lines]
    assert ids == sorted(ids) and ids[0] >= 1


@pytest.mark.parametrize("env,record", [
    ({"GOPATH": "/go/"}, 'cfg{CacheDir:"HOME/.local/share/compress-server", BinDir:"/go/src", Debug:false}'),
    ({"GOPATH": "/a:/b"}, 'cfg{CacheDir:"HOME/.local/share/compress-server", BinDir:"/a:/b/src", Debug:false}'),
    ({"zoh_debug": ""}, 'cfg{CacheDir:"HOME/.local/share/compress-server", BinDir:"src", Debug:false}'),
    ({"XDG_DATA_HOME": "/data/me/"}, 'cfg{CacheDir:"/data/me/compress-server", BinDir:"src", Debug:false}'),
    ({"XDG_DATA_HOME": "rel"}, 'cfg{CacheDir:"HOME/.local/share/compress-server", BinDir:"src", Debug:false}'),
    ({"HOME": None}, 'cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}'),
])
def test_environment_defaults(start_server, env, record):
    s = start_server(bare=True, env=env)
    assert s.wait_for_output("port=")
    assert notices(s.out())[0][2] == record.replace("HOME", str(s.home))
    # Every start-up warning comes after the three notices.
    lines = [l for l in s.out().splitlines() if "\u25b6" in l]
    assert [i for i, l in enumerate(lines) if "| NOTI " in l][:3] == [0, 1, 2]
    if "HOME" in env:
        assert "HOME is not set: backups of the originals go to /tmp" in lines[3]


def test_options_are_stored_as_written_and_later_arguments_ignored(start_server, tmp_path):
    s = start_server(bare=True, args=["--cacheDir=", "-binDir", "no/such dir", "plain", "-port", "1"])
    assert s.wait_for_output("port=")
    assert notices(s.out())[0][2] == f'cfg{{CacheDir:"{s.home}/.local/share/compress-server", BinDir:"no/such dir", Debug:false}}'


def test_hexadecimal_port(start_server):
    port = free_port()
    s = start_server(bare=True, port=port, args=["-port", hex(port)])
    assert s.wait_for_output("port=")
    assert notices(s.out())[2][2] == f"port={port}"


def test_port_in_use_is_fatal(start_server):
    first = start_server()
    r = run_binary(["-port", str(first.port)])
    assert r.returncode == 2
    err = r.stderr.decode()
    assert "address already in use" in err.lower()
    assert ".cpp:" in err  # a call trace follows the error text


@pytest.mark.parametrize("port", ["70000", "-1"])
def test_port_out_of_range_is_fatal(port):
    r = run_binary(["-port", port])
    assert r.returncode == 2
    assert "invalid port" in r.stderr.decode()


def listening_addresses(pid):
    """The (address, port) pairs of the TCP sockets process `pid` listens on."""
    return [(addr, port) for state, addr, port in tcp_sockets(pid) if state == "0A"]  # 0A: LISTEN


def is_loopback(addr):
    mapped = getattr(addr, "ipv4_mapped", None)
    return (mapped or addr).is_loopback


def test_listens_on_loopback_by_default(server):
    listening = listening_addresses(server.proc.pid)
    assert listening, "no listening socket found"
    assert {port for _, port in listening} == {server.port}
    assert ipaddress.ip_address("127.0.0.1") in {a for a, _ in listening}
    for addr, _ in listening:
        assert is_loopback(addr), f"listening on {addr}"


@pytest.mark.parametrize("host,wildcard", [("0.0.0.0", "0.0.0.0"), ("::", "::")])
def test_wildcard_host_listens_on_every_interface(start_server, host, wildcard):
    if ":" in host and not os.path.exists("/proc/net/tcp6"):
        pytest.skip("no IPv6 on this machine")
    s = start_server(args=["-host", host])
    assert listening_addresses(s.proc.pid) == [(ipaddress.ip_address(wildcard), s.port)]


def test_debug_mode_writes_the_same_lines_to_the_log_file(start_server):
    log_file = "/tmp/log.txt"
    before = os.path.getsize(log_file) if os.path.exists(log_file) else 0
    s = start_server(bare=True, env={"zoh_debug": "0"})
    assert s.wait_for_output("port=")
    with open(log_file, "rb") as f:
        f.seek(before)
        appended = f.read().decode("utf-8", "replace")
    out_lines = [l for l in s.out().splitlines() if "\u25b6" in l]
    assert f'cfg{{CacheDir:"{s.home}/.local/share/compress-server", BinDir:"src", Debug:true}}' in notices(s.out())[0][2]
    for line in out_lines:
        assert line + "\n" in appended


def tool_warnings(text):
    """The messages of the WARNING lines about tools, in order."""
    return [l.split("\u25b6 ", 1)[1] for l in text.splitlines() if "| WARN " in l and "tool" in l]


def test_start_up_warns_once_per_missing_or_unusable_tool(start_server, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "advpng").symlink_to(os.path.join(TOOLS_DIR, "advpng"))  # a link to a tool is a tool
    (tools / "advdef").write_text("#!/bin/sh\n")  # not executable
    (tools / "advdef").chmod(0o644)
    (tools / "cjpeg-mod").mkdir()  # a folder, not a program
    s = start_server(args=["-binDir", str(tools)])
    assert s.wait_for_output("port=", earlier=False)
    assert tool_warnings(s.out(earlier=False)) == [
        f"tool pngquant-mod not found in the tools directory {tools}: No such file or directory",
        f"tool advdef in the tools directory {tools} is not an executable file",
        f"tool cjpeg-mod in the tools directory {tools} is not an executable file",
        f"tool jpegtran not found in the tools directory {tools}: No such file or directory",
    ]


def test_no_tool_warning_when_all_tools_are_there(start_server):
    s = start_server()  # the build's tools directory
    assert s.wait_for_output("port=")
    assert "| WARN " not in s.out()
