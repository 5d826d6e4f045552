"""Paths from clients: one image per file however it is spelled, bad paths skipped without failing the call."""
import os
import socket

import requests

from conftest import post, tools_dir
from images import png_bytes


def test_one_image_per_file_and_bad_paths_skipped(start_server, tmp_path):
    tools = tools_dir(tmp_path / "tools", {}, default="exit 1\n")
    server = start_server(args=["-binDir", str(tools)])
    d = tmp_path / "d"
    d.mkdir()
    (d / "x.png").write_bytes(png_bytes())
    os.mkfifo(d / "fifo.png")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(d / "sock.png"))
        os.symlink(d / "missing.png", d / "dangling.png")
        link = tmp_path / "link"
        os.symlink(d, link)

        r = post(server, "/include", {"paths": [
            f"{d}//x.png", str(link / "x.png"), f"{d}/./x.png", "d/x.png", "/etc/passwd\u0000.png", str(d)]})
    files = r.json()["files"]
    assert [f["path"] for f in files] == [str(d / "x.png")]
    # Each path or entry skipped with a WARNING is counted: the relative one, the NUL, the link's spelling, and
    # the FIFO, the socket and the dangling link met in the folder.
    assert r.json()["skipped"] == 6
    out = server.out()
    for why in ("not an absolute path", "the path holds a NUL byte", "not a regular file", "a link to nothing",
                f"the same file as {d}/x.png"):
        assert why in out, why
    assert "/etc/passwd" in out
    # Keys are cleaned and resolved the same way.
    post(server, "/remove", {"ids": [f"{link}//x.png"]})
    assert requests.get(server.base + "/images").json()["files"] == []
