"""compress-client watch / unwatch against the real service: the list as a table and as JSON, relative paths made
absolute, refusals shown with exit status 1, usage errors with 2, a folder gone while the service was down listed
with its reason and taken off all the same, and an image dropped into a watched folder counted."""
import json
import re
import time

import pytest
import requests

from conftest import run_client
from images import png_bytes
from test_settings import config_env, post_json


def watch_list(server):
    r = requests.get(server.base + "/watch")
    assert r.status_code == 200, r.text
    return r.json()["folders"]


def table(stdout):
    """The rows of the client's watch table as (state, compressed, last watched, path), and the note lines."""
    header, *lines = stdout.splitlines()
    assert header.split() == ["STATE", "COMPRESSED", "LAST", "WATCHED", "PATH"], stdout
    rows, notes = [], []
    for line in lines:
        m = re.fullmatch(r"(watching|scanning|not watched) +(\d+)  (never|\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ) +(/.*)",
                         line)
        if m:
            rows.append(m.groups())
        else:
            assert line.startswith(" ") and line.strip(), stdout
            notes.append(line.strip())
    return rows, notes


def test_watch_list_unwatch_and_the_refused_paths(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    settings_folder = tmp_path / "config" / "compress-server"
    settings_folder.mkdir(parents=True, exist_ok=True)
    shots = tmp_path / "shots"
    (shots / "deeper").mkdir(parents=True)
    (shots / "a.png").write_bytes(png_bytes())

    r = run_client(["watch"], server=server)
    assert (r.returncode, r.stdout, r.stderr) == (0, "no folders are watched\n", "")

    # Relative paths are taken against the client's folder and cleaned, as the service compares them.
    for args in (["watch", "shots"], ["watch", "./shots/deeper/..//"]):
        r = run_client(args, server=server, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        rows, notes = table(r.stdout)
        assert rows == [("watching", "0", rows[0][2], str(shots))] and notes == [], r.stdout
    assert [f["path"] for f in watch_list(server)] == [str(shots)]
    r = run_client(["watch", "--json"], server=server)
    assert r.returncode == 0 and json.loads(r.stdout) == {"folders": watch_list(server)}, r.stdout

    # Refused by the service: its text on standard error, exit status 1, and the list unchanged.
    cases = [
        (["watch", str(shots / "a.png")], 1, str(shots / "a.png")),
        (["watch", str(server.cache_dir)], 1, str(server.cache_dir)),
        (["watch", str(settings_folder)], 1, str(settings_folder)),
        (["watch", str(tmp_path)], 1, str(tmp_path)),  # holds both
        (["unwatch", str(tmp_path)], 1, f"not a watched folder: {tmp_path}"),
        # A path that is not there is the command line's fault, as for compress.
        (["watch", str(tmp_path / "nowhere")], 2, f"no such file or folder: {tmp_path / 'nowhere'}"),
    ]
    for args, status, text in cases:
        r = run_client(args, server=server)
        assert r.returncode == status and text in r.stderr and r.stdout == "", (args, r.returncode, r.stderr)
        assert [f["path"] for f in watch_list(server)] == [str(shots)], args
    # Every path is checked before any is added.
    r = run_client(["watch", str(shots / "deeper"), str(shots / "a.png")], server=server)
    assert r.returncode == 1 and [f["path"] for f in watch_list(server)] == [str(shots)]

    r = run_client(["unwatch", "--json", "shots/"], server=server, cwd=tmp_path)
    assert r.returncode == 0 and json.loads(r.stdout) == {"folders": []}, r.stderr
    assert watch_list(server) == []


def test_a_folder_gone_while_the_service_was_down_is_listed_with_its_reason_and_taken_off(start_server, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    first = start_server(env=config_env(tmp_path))
    assert run_client(["watch", str(disk)], server=first).returncode == 0
    first.stop()
    disk.rmdir()  # a disk unplugged
    second = start_server(env=config_env(tmp_path))
    r = run_client(["watch"], server=second)
    assert r.returncode == 0, r.stderr
    rows, notes = table(r.stdout)
    [folder] = watch_list(second)
    assert folder["watching"] is False and folder["reason"], folder
    # Watched once, by the first service: when shows.
    when = folder["lastWatched"].replace("T", " ")
    assert rows == [("not watched", "0", when, str(disk))], r.stdout
    assert notes == [f"not watched: {folder['reason']}"], r.stdout
    # Taken off without being there.
    r = run_client(["unwatch", str(disk)], server=second)
    assert (r.returncode, r.stdout) == (0, "no folders are watched\n"), r.stderr


def test_an_image_dropped_into_a_watched_folder_is_counted_with_the_real_tools(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    assert post_json(server, "/settings", {"watchSettleSeconds": 0}).status_code == 200
    shots = tmp_path / "shots"
    shots.mkdir()
    assert run_client(["watch", str(shots)], server=server).returncode == 0
    data = png_bytes(96, 64, seed=4)
    (shots / "new.png").write_bytes(data)
    deadline = time.time() + 60
    while watch_list(server)[0]["compressed"] < 1:
        assert time.time() < deadline, (watch_list(server), server.out())
        time.sleep(0.05)
    r = run_client(["watch"], server=server)
    rows, _ = table(r.stdout)
    assert [(s, n, p) for s, n, _, p in rows] == [("watching", "1", str(shots))], r.stdout
    assert (shots / "new.png").stat().st_size < len(data)


@pytest.mark.parametrize("args,message", [
    (["unwatch"], "FOLDER is required"),
    (["watch", "--all"], "The following argument was not expected: --all"),
    (["unwatch", "--json"], "FOLDER is required"),
])
def test_watch_usage_errors_exit_2(args, message):
    r = run_client(args)
    assert r.returncode == 2 and message in r.stderr, r.stderr
