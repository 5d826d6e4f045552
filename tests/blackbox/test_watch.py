"""Watched folders: the list and its routes, and what the watcher compresses by itself (new, changed, moved in,
settled) and what never (its own writes, restored originals, not-smaller files, other programs' temporary files)."""
import json
import os
import re
import shutil
import signal
import time

import pytest
import requests

from conftest import tools_dir
from images import png_bytes, jpeg_bytes

TIMEOUT = 120  # generous: sanitizer builds on one processor


def config_env(tmp_path):
    return {"XDG_CONFIG_HOME": str(tmp_path / "config")}


def settings_file(tmp_path):
    return tmp_path / "config" / "compress-server" / "settings.json"


def post_json(server, route, body):
    return requests.post(server.base + route, data=json.dumps(body) if not isinstance(body, str) else body)


def watch(server, *paths, route="/watch"):
    r = post_json(server, route, {"paths": [str(p) for p in paths]})
    assert r.status_code == 200, r.text
    return r.json()["folders"]


def listed(server):
    return {f["path"]: f for f in requests.get(server.base + "/watch").json()["folders"]}


def images(server):
    return {f["path"]: f for f in requests.get(server.base + "/images?detail=1").json()["files"]}


def jobs(server, path):
    """How many compression jobs the service started for `path`."""
    return len(re.findall(r"compress \.\.\. " + re.escape(str(path)) + r"\s*$", server.out(), re.M))


def left_count(server, path):
    """How many times the watcher looked at `path` and found nothing to do."""
    return len(re.findall(r"watch: " + re.escape(str(path)) + r" is left as it is\s*$", server.out(), re.M))


def wait_for(what, check, server, timeout=TIMEOUT):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}\n{server.out()[-6000:]}")


def wait_state(server, path, states=("compressed",)):
    return wait_for(f"{path} in {states}", lambda: images(server).get(str(path), {}).get("state") in states
                    and images(server)[str(path)], server)


def set_settle(server, seconds):
    r = post_json(server, "/settings", {"watchSettleSeconds": seconds})
    assert r.status_code == 200 and r.json()["watchSettleSeconds"] == seconds, r.text


@pytest.fixture
def watched(start_server, tmp_path):
    """A service with its settings under tmp_path, watching tmp_path/pics with no settle time."""
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path))
    set_settle(server, 0)
    watch(server, pics)
    return server, pics


# ---- The list and its routes.

def test_watch_list_is_checked_changed_kept_and_never_part_of_the_settings(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    assert listed(server) == {}
    pics, other, afile = tmp_path / "pics", tmp_path / "other", tmp_path / "a.png"
    pics.mkdir()
    other.mkdir()
    afile.write_bytes(png_bytes())
    settings_dir = tmp_path / "config" / "compress-server"
    assert post_json(server, "/settings", {"keepDates": False}).status_code == 200  # makes the settings folder
    # Each refusal names the path, and nothing changes.
    os.symlink(pics, tmp_path / "link")
    for path, text in [("pics", "not an absolute path"), (afile, "not a folder"), (tmp_path / "link", "a link"),
                       (tmp_path / "missing", "no such folder"), (server.cache_dir / "backup", "inside the cache"),
                       (tmp_path, "holds the cache"), (settings_dir, "inside the settings"),
                       (tmp_path / "config", "holds the settings")]:
        r = post_json(server, "/watch", {"paths": [str(pics), str(path)]})
        assert r.status_code == 400 and text in r.text and str(path) in r.text, (path, r.status_code, r.text)
        assert listed(server) == {}
    r = post_json(server, "/unwatch", {"paths": [str(pics)]})
    assert r.status_code == 400 and r.text.strip() == f"not a watched folder: {pics}", r.text

    # Cleaned as text; a folder listed already is left as it is.
    folders = watch(server, str(pics) + "//", other)
    assert [f["path"] for f in folders] == [str(other), str(pics)]
    for f in folders:
        assert f["watching"] is True and f["mode"] == "events" and f["reason"] is None and f["compressed"] == 0
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", f["lastWatched"]), f
    assert watch(server, str(pics) + "/.") == folders
    assert requests.get(server.base + "/watch").text == json.dumps({"folders": folders}, separators=(",", ":")) + "\n"

    # Never through /settings: not shown there, refused there and in a call's settings; the settle time is.
    s = requests.get(server.base + "/settings").json()
    assert "watch" not in s and s["watchSettleSeconds"] == 2 and list(s) == sorted(s)
    for body in ({"watch": [str(tmp_path)]}, {"watchSettleSeconds": -1}, {"watchSettleSeconds": 3601},
                 {"watchSettleSeconds": 1.5}, {"watchSettleSeconds": "2"}):
        r = post_json(server, "/settings", body)
        assert r.status_code == 400 and next(iter(body)) in r.text, (body, r.text)
    r = post_json(server, "/include", {"paths": [str(afile)], "settings": {"watchSettleSeconds": 5}})
    assert r.status_code == 400 and "watchSettleSeconds" in r.text, r.text
    assert images(server) == {}
    set_settle(server, 3600)
    saved = json.loads(settings_file(tmp_path).read_text())
    assert saved["watchSettleSeconds"] == 3600
    assert [w["path"] for w in saved["watch"]] == [str(other), str(pics)]

    # Kept across a restart; removing one leaves the other.
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    server = start_server(env=config_env(tmp_path))
    assert {p: (f["watching"], f["mode"]) for p, f in listed(server).items()} == {
        str(other): (True, "events"), str(pics): (True, "events")}
    assert requests.get(server.base + "/settings").json()["watchSettleSeconds"] == 3600
    assert [f["path"] for f in watch(server, other, route="/unwatch")] == [str(pics)]
    assert [w["path"] for w in json.loads(settings_file(tmp_path).read_text())["watch"]] == [str(pics)]


def test_settings_file_of_an_earlier_version_or_with_a_damaged_watch_member(start_server, tmp_path):
    path = settings_file(tmp_path)
    path.parent.mkdir(parents=True)
    os.chmod(path.parent, 0o700)
    # No watch member: an empty list, the default settle time.
    path.write_text('{"jpegQuality":80,"keepDates":false,"mode":"lossy","pngQuality":"10-98","stripLocation":false}')
    server = start_server(env=config_env(tmp_path))
    assert listed(server) == {}
    s = requests.get(server.base + "/settings").json()
    assert (s["jpegQuality"], s["watchSettleSeconds"]) == (80, 2)
    server.stop()
    # A damaged watch member costs the list only, said in a WARNING; the file is kept aside at the next save.
    damaged = '{"jpegQuality":81,"watch":[{"path":"relative"}],"watchSettleSeconds":5}'
    path.write_text(damaged)
    server = start_server(env=config_env(tmp_path))
    assert listed(server) == {}
    s = requests.get(server.base + "/settings").json()
    assert (s["jpegQuality"], s["watchSettleSeconds"]) == (81, 5)
    assert re.search(r"WARN .*watch: not a clean absolute path", server.out()), server.out()
    (tmp_path / "pics").mkdir()
    watch(server, tmp_path / "pics")
    assert (path.parent / "settings.json.bad").read_text() == damaged
    saved = json.loads(path.read_text())
    assert (saved["jpegQuality"], saved["watchSettleSeconds"], [w["path"] for w in saved["watch"]]) == (
        81, 5, [str(tmp_path / "pics")])


def test_missing_folder_stays_listed_and_is_watched_once_it_is_back(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    env = config_env(tmp_path)
    server = start_server(env=env)
    watch(server, pics)
    server.stop()
    shutil.rmtree(pics)
    server = start_server(env=env, args=["-watchScanSeconds", "1"])
    f = listed(server)[str(pics)]
    assert (f["watching"], f["mode"], f["reason"]) == (False, None, "the folder is missing"), f
    pics.mkdir()
    wait_for("the folder watched again", lambda: listed(server)[str(pics)]["watching"], server)
    set_settle(server, 0)
    (pics / "new.png").write_bytes(png_bytes(seed=3))
    wait_state(server, pics / "new.png")
    # Deleted while watched: listed as gone, and watched again once it is back.
    shutil.rmtree(pics)
    f = wait_for("the folder gone", lambda: (lambda f: not f["watching"] and f)(listed(server)[str(pics)]), server)
    assert (f["mode"], f["reason"]) == (None, "the folder was moved or deleted"), f
    pics.mkdir()
    wait_for("the folder watched again", lambda: listed(server)[str(pics)]["watching"], server)
    (pics / "again.png").write_bytes(png_bytes(seed=4))
    wait_state(server, pics / "again.png")


# ---- What is compressed.

def test_file_written_slowly_is_compressed_once_after_it_settles(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path))
    watch(server, pics)  # the default settle time, 2 s
    data = png_bytes(96, 64, seed=5)
    target = pics / "slow.png"
    third = len(data) // 3
    for i, piece in enumerate((data[:third], data[third:2 * third], data[2 * third:])):
        if i:
            time.sleep(1.5)
            assert jobs(server, target) == 0, "compressed before it settled"
        with open(target, "ab") as f:
            f.write(piece)
    got = wait_state(server, target)
    assert got["originalSize"] == len(data)  # the whole file was backed up, never a part
    assert jobs(server, target) == 1
    assert listed(server)[str(pics)]["compressed"] == 1


def test_moved_in_new_subfolder_folder_moved_in_and_download_renamed(watched, tmp_path):
    server, pics = watched
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "moved.jpg").write_bytes(jpeg_bytes(seed=1))
    os.rename(outside / "moved.jpg", pics / "moved.jpg")
    (pics / "sub").mkdir()
    (pics / "sub" / "inner").mkdir()
    (pics / "sub" / "inner" / "deep.png").write_bytes(png_bytes(seed=2))
    album = outside / "album"
    (album / "day").mkdir(parents=True)
    (album / "a.png").write_bytes(png_bytes(seed=3))
    (album / "day" / "b.jpg").write_bytes(jpeg_bytes(seed=4))
    os.rename(album, pics / "album")
    # A download: written under .part, renamed when done; another program's temporary names stay alone.
    (pics / "x.png.part").write_bytes(png_bytes(seed=6))
    for name in (".hidden.png", "backup.png~", "y.png.tmp", "z.png.crdownload"):
        (pics / name).write_bytes(png_bytes(seed=7))
    os.rename(pics / "x.png.part", pics / "x.png")
    want = [pics / "moved.jpg", pics / "sub" / "inner" / "deep.png", pics / "album" / "a.png",
            pics / "album" / "day" / "b.jpg", pics / "x.png"]
    for p in want:
        wait_state(server, p)
    assert sorted(images(server)) == sorted(str(p) for p in want)
    assert all(jobs(server, p) == 1 for p in want)
    wait_for("the count", lambda: listed(server)[str(pics)]["compressed"] == len(want), server)

    # A copy of a compressed file is, byte for byte, the service's output: listed compressed, never a job.
    shutil.copyfile(pics / "x.png", outside / "copy.png")
    os.rename(outside / "copy.png", pics / "copy.png")
    wait_state(server, pics / "copy.png")
    assert jobs(server, pics / "copy.png") == 0

    # A folder renamed within the watched one brings nothing new: its files stay as they are.
    os.rename(pics / "album", pics / "renamed")
    (pics / "renamed" / "later.png").write_bytes(png_bytes(seed=8))  # its watch followed it
    wait_state(server, pics / "renamed" / "later.png")
    assert str(pics / "renamed" / "a.png") not in images(server)
    assert jobs(server, pics / "renamed" / "a.png") == 0


def test_adding_a_folder_compresses_nothing_in_it_and_a_restart_catches_up(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    (pics / "before.png").write_bytes(png_bytes(seed=1))
    env = config_env(tmp_path)
    server = start_server(env=env)
    set_settle(server, 0)
    watch(server, pics)
    (pics / "sentinel.png").write_bytes(png_bytes(seed=2))
    wait_state(server, pics / "sentinel.png")
    assert str(pics / "before.png") not in images(server)
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    # Added while the service was down: compressed at the next start; the rest left as it was.
    (pics / "while-down.png").write_bytes(png_bytes(seed=3))
    server = start_server(env=env)
    wait_state(server, pics / "while-down.png")
    assert jobs(server, pics / "while-down.png") == 1
    assert jobs(server, pics / "before.png") == 0 and jobs(server, pics / "sentinel.png") == 0
    assert listed(server)[str(pics)]["compressed"] >= 2  # kept across the restart, counted on


# ---- What is never compressed.

def test_own_put_back_and_a_restore_are_never_followed_by_a_compression_before_and_after_a_restart(
        start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    env = config_env(tmp_path)
    server = start_server(env=env)
    set_settle(server, 0)
    watch(server, pics)
    kept, restored = pics / "kept.png", pics / "restored.png"
    kept.write_bytes(png_bytes(80, 60, seed=1))
    original = png_bytes(80, 60, seed=2)
    restored.write_bytes(original)
    wait_state(server, kept)
    image = wait_state(server, restored)
    # The put-back's rename is an event for the image's name: met and left, by the record.
    wait_for("the put-backs looked at", lambda: left_count(server, kept) >= 1 and left_count(server, restored) >= 1,
             server)
    r = post_json(server, "/restore", {"ids": [image["id"]]})
    assert r.status_code == 200, r.text
    assert restored.read_bytes() == original
    wait_for("the restore looked at", lambda: left_count(server, restored) >= 2, server)
    assert jobs(server, kept) == 1 and jobs(server, restored) == 1
    assert images(server)[str(restored)]["state"] == "restored"

    # After a restart (killed: nothing saved at the stop), the start-up walk meets both again (their status
    # changed while the service was down) and leaves them, by the records.
    server.stop()
    os.chmod(kept, 0o640)
    os.chmod(restored, 0o640)
    server = start_server(env=env)
    wait_for("the walk", lambda: left_count(server, kept) >= 1 and left_count(server, restored) >= 1, server)
    assert jobs(server, kept) == 0 and jobs(server, restored) == 0
    assert restored.read_bytes() == original
    # The same bytes written again are still that original; other content is compressed.
    restored.write_bytes(original)
    wait_for("the rewrite looked at", lambda: left_count(server, restored) >= 2, server)
    assert jobs(server, restored) == 0
    restored.write_bytes(png_bytes(80, 60, seed=3))
    wait_state(server, restored)
    assert jobs(server, restored) == 1


def test_not_smaller_is_not_tried_again_until_it_changes_and_a_save_over_an_output_is_kept(
        start_server, tmp_path):
    # A tool that leaves the file as it was: never smaller.
    tools = tools_dir(tmp_path / "tools", {})
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path), args=["-binDir", str(tools)])
    set_settle(server, 0)
    watch(server, pics)
    same = pics / "same.png"
    data = png_bytes(seed=1)
    same.write_bytes(data)
    wait_state(server, same, ("notSmaller",))
    same.write_bytes(data)  # written again, the same bytes
    wait_for("the rewrite looked at", lambda: left_count(server, same) >= 1, server)
    assert jobs(server, same) == 1
    same.write_bytes(png_bytes(seed=2))
    wait_for("a second job", lambda: jobs(server, same) == 2, server)
    wait_state(server, same, ("notSmaller",))
    assert listed(server)[str(pics)]["compressed"] == 0


def test_users_save_over_a_compressed_file_is_compressed_and_its_restore_gives_that_save(watched):
    server, pics = watched
    photo = pics / "photo.png"
    photo.write_bytes(png_bytes(80, 60, seed=1))
    wait_state(server, photo)
    edit = png_bytes(80, 60, seed=9)
    photo.write_bytes(edit)  # the user's save over the compressed file
    wait_for("the save compressed", lambda: jobs(server, photo) == 2, server)
    image = wait_state(server, photo)
    assert image["originalSize"] == len(edit)
    r = post_json(server, "/restore", {"ids": [image["id"]]})
    assert r.status_code == 200, r.text
    assert photo.read_bytes() == edit


def test_flood_of_files_copied_in_at_once_is_all_compressed(watched, tmp_path):
    server, pics = watched
    count = 2000
    for i in range(count):
        (pics / f"f{i:04}.png").write_bytes(png_bytes(8, 8, seed=i % 50 + 1))
    paths = [str(pics / f"f{i:04}.png") for i in range(count)]

    def done():
        got = images(server)
        return all(p in got and got[p]["state"] in ("compressed", "notSmaller") for p in paths)

    wait_for(f"{count} images compressed", done, server, timeout=600)
    assert all(jobs(server, p) == 1 for p in paths[:50])


def test_events_lost_to_an_overflow_are_found_by_a_walk(start_server, tmp_path):
    # The kernel's queue is the machine's: its overflow is pretended once a read has brought 20 events.
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path), args=["-watchOverflowForTests", "20"])
    set_settle(server, 0)
    watch(server, pics)
    paths = []
    for d in range(3):
        (pics / f"d{d}").mkdir()  # new folders too: their watches are made by the walk
        for i in range(60):
            paths.append(pics / f"d{d}" / f"f{i:02}.png")
            paths[-1].write_bytes(png_bytes(8, 8, seed=d * 60 + i + 1))

    def done():
        got = images(server)
        return all(str(p) in got and got[str(p)]["state"] in ("compressed", "notSmaller") for p in paths)

    wait_for("every image after the overflow", done, server)
    assert "the kernel's event queue overflowed" in server.out()
    assert all(jobs(server, p) == 1 for p in paths)
    (pics / "d2" / "later.png").write_bytes(png_bytes(seed=500))  # the walk gave the new folder its watch
    wait_state(server, pics / "d2" / "later.png")


def test_scan_fallback_past_the_watch_limit_compresses_a_new_file_within_its_interval(start_server, tmp_path):
    pics = tmp_path / "pics"
    (pics / "sub").mkdir(parents=True)
    server = start_server(env=config_env(tmp_path), args=["-watchLimitForTests", "1", "-watchScanSeconds", "1"])
    set_settle(server, 0)
    f = watch(server, pics)[0]
    assert (f["watching"], f["mode"]) == (True, "scan"), f
    assert "fs.inotify.max_user_watches" in f["reason"], f
    assert len(re.findall(r"WARN .*limit of inotify watches is reached.*sysctl fs\.inotify\.max_user_watches",
                          server.out())) == 1, server.out()
    (pics / "sub" / "new.png").write_bytes(png_bytes(seed=4))
    wait_state(server, pics / "sub" / "new.png")
    assert jobs(server, pics / "sub" / "new.png") == 1
