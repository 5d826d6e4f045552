"""compress-client against the real service: compress with progress, list, restore, remove, thumbnail."""
import json
import os
import pty
import re
import signal
import subprocess
import time

import pytest
import requests

from conftest import CLIENT_BIN, free_port, run_client, tools_dir
from images import jpeg_bytes, png_bytes

# Writes the JPEG it was given back unchanged: the result is never smaller.
CJPEG_SAME = 'for a; do last="$a"; done\ncat "$last"\n'


def photo_folder(tmp_path):
    """A folder of three images (one in a subfolder) and a text file; returns {path: original bytes}."""
    folder = tmp_path / "pics"
    (folder / "sub").mkdir(parents=True)
    originals = {
        folder / "a.png": png_bytes(96, 64, seed=1),
        folder / "b.jpg": jpeg_bytes(96, 64, seed=2),
        folder / "sub" / "c.png": png_bytes(80, 80, seed=3),
    }
    for path, data in originals.items():
        path.write_bytes(data)
    (folder / "notes.txt").write_text("not an image")
    return {str(p): data for p, data in originals.items()}


def test_compress_list_thumbnail_restore_remove_with_the_real_tools(server, tmp_path):
    originals = photo_folder(tmp_path)
    before = sum(len(d) for d in originals.values())

    # A relative path is sent as an absolute one.
    r = run_client(["compress", "pics"], server=server, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    # Not a terminal: one plain line per image, then the summary.
    image_lines = [l for l in lines if l.startswith("compressed: ")]
    assert sorted(l.rsplit(" ", 1)[1] for l in image_lines) == sorted(originals)
    after = sum(os.path.getsize(p) for p in originals)
    assert after < before
    assert "3 images: 3 compressed, 0 already compressed, 0 not smaller (kept), 0 failed" in lines
    assert any(l.startswith(f"saved {before - after} bytes (") for l in lines), r.stdout
    assert "\r" not in r.stdout and "\x1b" not in r.stdout

    # Again: every image was compressed before, nothing is queued.
    r = run_client(["compress", "--json", str(tmp_path / "pics")], server=server)
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["images"] == summary["alreadyCompressed"] == 3
    # Made with the saved settings: a saved setting that shapes no file (the watcher's) makes none "otherwise".
    assert "otherSettings" not in summary, summary
    assert (summary["bytesBefore"], summary["bytesAfter"], summary["bytesSaved"]) == (before, after, before - after)
    assert {f["path"]: f["size"] for f in summary["files"]} == {p: os.path.getsize(p) for p in originals}
    assert server.out().count("COMPRESS_START") == 3  # in the event log: the second run started no job

    r = run_client(["list", "pics"], server=server, cwd=tmp_path)
    assert r.returncode == 0
    header, *rows = r.stdout.splitlines()
    assert header.split() == ["ID", "STATE", "ORIGINAL", "COMPRESSED", "SAVING", "PATH"]
    cells = [re.fullmatch(r" *(\d+)  (\w+) +([\d.]+ K?i?B)  +([\d.]+ K?i?B)  +([\d.]+%)  (/.*)", row) for row in rows]
    assert all(cells), r.stdout
    assert sorted(c[6] for c in cells) == sorted(originals)
    assert {c[2] for c in cells} == {"compressed"}
    listed = json.loads(run_client(["list", "--json"], server=server).stdout)["files"]
    assert listed == requests.get(server.base + "/images").json()["files"]

    ids = {f["path"]: f["id"] for f in listed}
    thumb = tmp_path / "thumb.png"
    r = run_client(["thumbnail", ids[str(tmp_path / "pics" / "b.jpg")], "-o", str(thumb)], server=server)
    assert r.returncode == 0, r.stderr
    assert thumb.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")

    # Restore by folder brings every original back byte for byte.
    r = run_client(["restore", "pics/sub", ids[str(tmp_path / "pics" / "a.png")]], server=server, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "2 restored, 0 not compressed"
    r = run_client(["restore", str(tmp_path / "pics")], server=server)
    assert r.stdout.splitlines()[-1] == "1 restored, 2 not compressed"
    for path, data in originals.items():
        assert open(path, "rb").read() == data, path

    # Remove forgets; the files stay. A name that matches nothing fails.
    r = run_client(["remove", str(tmp_path / "pics" / "sub"), "999"], server=server)
    assert r.returncode == 1
    assert "no registered image has the ID 999" in r.stderr
    assert sorted(f["path"] for f in requests.get(server.base + "/images").json()["files"]) == sorted(
        p for p in originals if "/sub/" not in p)
    assert os.path.exists(tmp_path / "pics" / "sub" / "c.png")


def test_failed_and_not_smaller_images(start_server, tmp_path):
    tools = tools_dir(tmp_path / "tools", {"pngquant-mod": "echo 'bad palette' >&2\nexit 1\n",
                                           "cjpeg-mod": CJPEG_SAME})
    server = start_server(args=["-binDir", str(tools)])
    folder = tmp_path / "pics"
    folder.mkdir()
    png, jpg = folder / "a.png", folder / "b.jpg"
    png.write_bytes(png_bytes())
    jpg.write_bytes(jpeg_bytes())

    r = run_client(["compress", str(folder)], server=server)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    assert f"failed: COMPRESS_FAILED {png}" in out
    assert f"not smaller, kept: {len(jpeg_bytes()) / 1024:.1f} KiB {jpg}" in out
    assert "2 images: 0 compressed, 0 already compressed, 1 not smaller (kept), 1 failed" in out
    assert out[out.index("failed (the causes are in the service's log):") + 1] == f"  COMPRESS_FAILED {png}"
    assert "saved 0 bytes" in r.stdout

    # Registered and not compressed: a second run queues both again.
    r = run_client(["compress", "--json", str(folder)], server=server)
    assert r.returncode == 1
    summary = json.loads(r.stdout)
    assert (summary["failed"], summary["notSmaller"], summary["compressed"]) == (1, 1, 0)
    assert [(f["path"], f["outcome"], f.get("error")) for f in summary["files"]] == [
        (str(png), "failed", "COMPRESS_FAILED"), (str(jpg), "not smaller", None)]


def test_images_an_earlier_run_left_compressed(start_server, tmp_path):
    originals = photo_folder(tmp_path)
    first = start_server()
    assert run_client(["compress", str(tmp_path / "pics")], server=first).returncode == 0
    first.stop()
    # A new service on the same cache: the include answers the files as
    # compressed and their events may come before its reply.
    second = start_server()
    r = run_client(["compress", "--json", str(tmp_path / "pics")], server=second, timeout=30)
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["images"] == summary["compressed"] == 3
    assert summary["bytesAfter"] == sum(os.path.getsize(p) for p in originals)
    assert run_client(["restore", str(tmp_path / "pics")], server=second).returncode == 0
    for path, data in originals.items():
        assert open(path, "rb").read() == data, path


def test_interrupt_stops_the_client_not_the_jobs(start_server, tmp_path):
    tools = tools_dir(tmp_path / "tools", {"pngquant-mod": "sleep 2\n"})
    server = start_server(args=["-binDir", str(tools)])
    img = tmp_path / "slow.png"
    img.write_bytes(png_bytes())
    client = subprocess.Popen([CLIENT_BIN, "--server", server.base, "compress", str(img)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert server.wait_for_output("COMPRESS_START")
    time.sleep(0.3)  # the client takes the start event off the WebSocket
    client.send_signal(signal.SIGINT)
    out, _ = client.communicate(timeout=10)
    assert client.returncode == 130
    assert "interrupted: 1 images not finished (1 running, 0 waiting); the service goes on with them" in out
    assert server.wait_for_output("COMPRESS_LARGER")  # the job ran to its end


def test_terminal_gets_one_line_redrawn_in_place(server, tmp_path):
    photo_folder(tmp_path)
    leader, follower = pty.openpty()
    client = subprocess.Popen([CLIENT_BIN, "--server", server.base, "compress", str(tmp_path / "pics")],
                              stdout=follower, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    os.close(follower)
    output = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the client closed its end
            break
        if not chunk:
            break
        output += chunk
    assert client.wait(timeout=60) == 0
    text = output.decode()
    redraws = re.findall(r"\r\x1b\[K(\d+)/3 images ", text)
    assert redraws and redraws[-1] == "3"
    assert "compressed: " not in text  # no per-image lines on a terminal
    assert "3 images: 3 compressed" in text


@pytest.mark.parametrize("args,message", [
    ([], "A subcommand is required"),
    (["compress"], "PATH is required"),
    (["--server", "ftp://x", "list"], "unsupported server URL ftp://x"),
    (["--server", "http://localhost:99999", "list"], "bad server URL"),
    (["compress", "/no/such/folder"], "no such file or folder: /no/such/folder"),
])
def test_usage_errors_exit_2(args, message):
    r = run_client(args)
    assert r.returncode == 2
    assert message in r.stderr


@pytest.mark.parametrize("args", [["list"], ["compress", "{tmp}"], ["restore", "1"]])
def test_unreachable_service_exits_2_naming_the_url(args, tmp_path):
    url = f"http://127.0.0.1:{free_port()}"
    r = run_client(["--server", url] + [a.format(tmp=tmp_path) for a in args], timeout=20)
    assert r.returncode == 2
    assert f"cannot reach the service at {url}: Connection refused" in r.stderr
    assert "make run" in r.stderr
