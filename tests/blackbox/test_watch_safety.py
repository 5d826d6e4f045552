"""Watched folders under stress: saves racing the watcher's own work, files still open for writing, links and
another account's files, folders that come and go or are swapped for links, and the settle time changed while
files wait."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
import requests

from conftest import small_tmpfs, tools_dir
from images import jpeg_bytes, png_bytes
from test_restart import fake_tools
from test_watch import (config_env, images, jobs, listed, post_json, set_settle, settings_file, wait_for, wait_state,
                        watch)


SETPRIV = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def originals(server, folder):
    r = requests.get(server.base + "/originals", params={"folder": str(folder)})
    assert r.status_code == 200, r.text
    return {o["path"]: o for o in r.json()["originals"]}


def backup_bytes(server, name):
    return (server.cache_dir / "backup" / name).read_bytes()


def events_read(server, folder):
    """Returns once the watcher has read every file event queued before the call. The watcher takes a change of the
    list before it reads the events that woke it with it: the second of two changes (a folder listed already, which
    changes nothing) is taken after the events that came with the first."""
    watch(server, folder)
    watch(server, folder)


def halving_after(gate, started):
    """A quantiser that says it has started, waits for `gate`, then halves the image."""
    return (f'touch "{started}"; while [ ! -e "{gate}" ]; do sleep 0.01; done; '
            'head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.t" && mv "$1.t" "$1"')


def test_folder_given_as_a_link_or_through_one_is_refused(start_server, tmp_path):
    real = tmp_path / "disk" / "pics"
    real.mkdir(parents=True)
    link = tmp_path / "Pictures"
    link.symlink_to(real)
    (tmp_path / "mnt").symlink_to(tmp_path / "disk")
    server = start_server(env=config_env(tmp_path))
    # Whoever owns the folder holding a link could point it elsewhere at any time: the real folder is the one to watch.
    for path, text in [(link, f"not a folder but a link: {link}"),
                       (tmp_path / "mnt" / "pics", f"the path goes through a link: {tmp_path / 'mnt' / 'pics'} "
                                                  f"(the folder is {real})")]:
        r = post_json(server, "/watch", {"paths": [str(path)]})
        assert (r.status_code, r.text.strip()) == (400, text), path
    assert listed(server) == {}
    assert [f["path"] for f in watch(server, real)] == [str(real)]


def save_in_place(photo, data, tmp_path):
    photo.write_bytes(data)


def save_by_rename(photo, data, tmp_path):
    # As editors save: a whole new file under another name, renamed over the photo.
    tmp = photo.parent / (".~" + photo.name)
    tmp.write_bytes(data)
    os.rename(tmp, photo)


@pytest.mark.parametrize("saved_by_rename", [False, True])
def test_users_save_while_the_watchers_compression_runs_is_kept_and_every_version_restorable(start_server, tmp_path,
                                                                                             saved_by_rename):
    gate, started = tmp_path / "gate", tmp_path / "started"
    tools, _ = fake_tools(tmp_path, quantiser=halving_after(gate, started))
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path), args=["-binDir", str(tools)])
    set_settle(server, 0)
    watch(server, pics)
    photo = pics / "photo.png"
    first = png_bytes(80, 60, seed=1)
    photo.write_bytes(first)
    wait_for("the tool started", started.exists, server)
    save = png_bytes(80, 60, seed=2)
    (save_by_rename if saved_by_rename else save_in_place)(photo, save, tmp_path)
    gate.touch()
    # The save is never overwritten by the result of the first version; it is compressed in turn.
    wait_for("the save compressed", lambda: jobs(server, photo) == 2, server)
    image = wait_state(server, photo)
    assert image["originalSize"] == len(save)
    o = originals(server, pics)[str(photo)]
    kept = [backup_bytes(server, g["name"]) for g in o["generations"]]
    assert first in kept, o
    r = post_json(server, "/restore", {"ids": [image["id"]]})
    assert r.status_code == 200, r.text
    assert photo.read_bytes() == save


def test_a_save_over_a_watched_compressed_file_keeps_every_version(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path), args=["-binDir", str(tools)])
    set_settle(server, 0)
    watch(server, pics)
    for n, (how, after_restore) in enumerate([(save_in_place, False), (save_by_rename, False),
                                              (save_in_place, True), (save_by_rename, True)]):
        photo = pics / f"photo{n}.png"
        first = png_bytes(80, 60, seed=10 + n)
        photo.write_bytes(first)
        image = wait_state(server, photo)
        if after_restore:
            assert post_json(server, "/restore", {"ids": [image["id"]]}).status_code == 200
            wait_state(server, photo, ("restored",))
            assert photo.read_bytes() == first
        save = png_bytes(80, 60, seed=40 + n)
        how(photo, save, tmp_path)
        wait_for(f"{how.__name__}: the save compressed", lambda: jobs(server, photo) == 2, server)
        image = wait_state(server, photo)
        assert image["originalSize"] == len(save), (how.__name__, image)
        # The version before the save is still kept by the store, under the photo's path.
        kept = []
        for o in requests.get(server.base + "/originals", params={"folder": str(pics)}).json()["originals"]:
            if o["path"] == str(photo):
                kept += [backup_bytes(server, g["name"]) for g in o["generations"]]
        assert first in kept, (how.__name__, after_restore, originals(server, pics).get(str(photo)))
        assert post_json(server, "/restore", {"ids": [image["id"]]}).status_code == 200
        assert photo.read_bytes() == save, how.__name__


def test_file_another_account_drops_into_a_shared_watched_folder_is_left_alone(start_server, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("making a file as uid 65534 needs root")
    # pytest's own folders are closed to other accounts; resolved, as a watched path never goes through a link.
    base = os.path.realpath(tempfile.mkdtemp(prefix="shared-watch-"))
    try:
        os.chmod(base, 0o755)
        shared = os.path.join(base, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        server = start_server(env=config_env(tmp_path))
        set_settle(server, 0)
        watch(server, shared)
        dropped = os.path.join(shared, "dropped.png")
        data = png_bytes(80, 60, seed=4)
        r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c",
                                      f"import sys; open({dropped!r}, 'wb').write(sys.stdin.buffer.read())"],
                           input=data, capture_output=True, timeout=30, cwd="/")
        assert r.returncode == 0, r.stderr
        # The service's own file after it: once that is done, the dropped one has been looked at too.
        own = os.path.join(shared, "own.png")
        with open(own, "wb") as f:
            f.write(png_bytes(80, 60, seed=5))
        wait_state(server, own)
        left = f"watch: {dropped} is left alone: it belongs to another account (uid 65534; the service runs as uid 0)"
        wait_for("the dropped file looked at", lambda: left in server.out(), server)
        # Met again as it is (closed after writing, with nothing written): left without another word.
        r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", f"open({dropped!r}, 'ab').close()"],
                           capture_output=True, timeout=30, cwd="/")
        assert r.returncode == 0, r.stderr
        own2 = os.path.join(shared, "own2.png")
        with open(own2, "wb") as f:
            f.write(png_bytes(80, 60, seed=6))
        wait_state(server, own2)
        assert server.out().count(left) == 1, server.out()
        assert jobs(server, dropped) == 0 and dropped not in images(server), images(server).get(dropped)
        st = os.lstat(dropped)
        assert (st.st_uid, open(dropped, "rb").read()) == (65534, data)
        assert not os.listdir(server.cache_dir / "backup") or all(
            backup_bytes(server, n) != data for n in os.listdir(server.cache_dir / "backup"))
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_watched_folder_removed_and_made_again_is_watched_again(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    server = start_server(env=config_env(tmp_path), args=["-watchScanSeconds", "1"])
    set_settle(server, 0)
    watch(server, pics)
    shutil.rmtree(pics)
    wait_for("the loss seen", lambda: not listed(server)[str(pics)]["watching"], server)
    pics.mkdir()
    wait_for("watched again", lambda: listed(server)[str(pics)]["watching"], server)
    (pics / "new.png").write_bytes(png_bytes(seed=6))
    wait_state(server, pics / "new.png")


def test_file_still_settling_at_shutdown_is_compressed_at_the_next_start(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    env = config_env(tmp_path)
    server = start_server(env=env)
    set_settle(server, 3600)
    watch(server, pics)
    photo = pics / "late.png"
    photo.write_bytes(png_bytes(80, 60, seed=8))
    events_read(server, pics)  # it waits out the hour
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    # Started with no settle time: the start-up walk alone must find it.
    settings = json.loads(settings_file(tmp_path).read_text())
    settings["watchSettleSeconds"] = 0
    settings_file(tmp_path).write_text(json.dumps(settings))
    server = start_server(env=env)
    wait_state(server, photo)


def test_settle_time_lowered_applies_at_once_to_files_already_settling(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    # No tick within the test: the change of the setting alone must bring the file in.
    server = start_server(env=config_env(tmp_path), args=["-watchScanSeconds", "3600"])
    set_settle(server, 3600)
    watch(server, pics)
    photo = pics / "waiting.png"
    photo.write_bytes(png_bytes(80, 60, seed=9))
    events_read(server, pics)  # met while the settle time is an hour
    assert jobs(server, photo) == 0
    set_settle(server, 0)
    wait_state(server, photo)
    assert jobs(server, photo) == 1


def test_unwatch_while_a_file_settles_compresses_nothing(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    other = tmp_path / "other"
    other.mkdir()
    server = start_server(env=config_env(tmp_path))
    set_settle(server, 1)
    watch(server, pics, other)
    (pics / "left.png").write_bytes(png_bytes(80, 60, seed=11))
    watch(server, pics, route="/unwatch")
    (other / "sentinel.png").write_bytes(png_bytes(80, 60, seed=12))
    wait_state(server, other / "sentinel.png")
    assert jobs(server, pics / "left.png") == 0


@pytest.mark.skipif(os.environ.get("WATCH_FLOOD") != "1",
                    reason="about 5 minutes: set WATCH_FLOOD=1 to run it (test_watch.py floods 2 000 files)")
def test_flood_past_the_kernels_event_queue_is_all_included(start_server, tmp_path):
    # More events than the kernel queues (a create and a close for each file, copied in at the file system's
    # pace): the queue overflows, and the walk after it must lose none.
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    count = limit * 2
    tools = tools_dir(tmp_path / "tools", {})  # never smaller: quick, and nothing put back
    pics, staging = tmp_path / "pics", tmp_path / "staging"
    pics.mkdir()
    staging.mkdir()
    server = start_server(env=config_env(tmp_path), args=["-binDir", str(tools)])
    set_settle(server, 0)
    watch(server, pics)
    data = png_bytes(8, 8, seed=1)
    names = [f"f{i:05}.png" for i in range(count)]
    for n in names:
        (staging / n).write_bytes(data)
    subprocess.run(["cp", "-r", f"{staging}/.", str(pics)], check=True)  # as fast as the file system takes them
    paths = [str(pics / n) for n in names]

    def missing():
        got = images(server)
        return [p for p in paths if got.get(p, {}).get("state") not in ("notSmaller", "compressed")]

    deadline = time.time() + 600
    while missing() and time.time() < deadline:
        time.sleep(5)  # each look lists every image in detail
    left = missing()
    assert not left, (len(left), left[:5], "overflowed" in server.out())


@pytest.mark.parametrize("how", ["folder moved in while a file in it is written", "scanned folder",
                                 "real tools, a JPEG in a folder moved in"])
def test_file_still_open_for_writing_is_never_compressed_half_way(start_server, tmp_path, how):
    pics = tmp_path / "pics"
    pics.mkdir()
    args = ["-watchScanSeconds", "1"]
    if not how.startswith("real tools"):
        tools, _ = fake_tools(tmp_path)  # halves whatever it is given: a half-written file "compresses" too
        args += ["-binDir", str(tools)]
    if how == "scanned folder":
        args += ["-watchLimitForTests", "0"]
    server = start_server(env=config_env(tmp_path), args=args)
    set_settle(server, 1)
    f = watch(server, pics)[0]
    assert f["mode"] == ("scan" if how == "scanned folder" else "events"), f
    name = "import.jpg" if "JPEG" in how else "import.png"
    data = jpeg_bytes(640, 480, seed=13) if "JPEG" in how else png_bytes(96, 64, seed=13)
    if how == "scanned folder":
        photo = pics / name
        writer = open(photo, "wb")
    else:
        album = tmp_path / "album"
        album.mkdir()
        writer = open(album / name, "wb")
        photo = pics / "album" / name
    with writer:
        writer.write(data[:len(data) // 2])
        writer.flush()
        if how != "scanned folder":
            os.rename(album, pics / "album")
        # A pause in the writing (a slow disk, a stalled download) until the watcher has met the half file settled.
        wait_for("the half file looked at", lambda: f"watch: {photo} is open for writing" in server.out()
                 or jobs(server, photo), server)
        half_way = jobs(server, photo)
        if half_way:
            wait_for("the half-way job done", lambda: images(server).get(str(photo), {}).get("state")
                     not in (None, "waiting", "compressing"), server)
        writer.write(data[len(data) // 2:])
    # Whatever happened meanwhile, the whole file the writer wrote is what the path (or its backup) holds.
    image = wait_state(server, photo, ("compressed", "notSmaller", "failed", "restored"))
    if image["state"] == "compressed":
        assert post_json(server, "/restore", {"ids": [image["id"]]}).status_code == 200
    assert photo.read_bytes() == data, (image, len(photo.read_bytes()), len(data))
    assert half_way == 0, "compressed while still open for writing"


def test_links_planted_in_a_shared_watched_folder_are_never_followed(start_server, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("acting as uid 65534 needs root")
    base = os.path.realpath(tempfile.mkdtemp(prefix="shared-watch-"))
    try:
        os.chmod(base, 0o755)
        shared, private = os.path.join(base, "shared"), os.path.join(base, "private")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.makedirs(os.path.join(private, "sub"))
        secret = os.path.join(private, "secret.png")
        with open(secret, "wb") as f:
            f.write(png_bytes(80, 60, seed=20))
        server = start_server(env=config_env(tmp_path))
        set_settle(server, 1)
        watch(server, shared)
        script = f"""
import os, time
s = {shared!r}
os.symlink({private!r}, os.path.join(s, "dirlink"))
os.symlink({secret!r}, os.path.join(s, "filelink.png"))
os.symlink({secret!r}, os.path.join(s, ".x"))
os.rename(os.path.join(s, ".x"), os.path.join(s, "moved.png"))
# A folder that settles a file, then is swapped for a link to the private folder under the same name.
os.mkdir(os.path.join(s, "swap"))
open(os.path.join(s, "swap", "secret.png"), "wb").write(b"not an image")
os.rename(os.path.join(s, "swap"), os.path.join(s, "swapped"))
os.symlink({private!r}, os.path.join(s, "swap"))
"""
        r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", script], capture_output=True, timeout=30, cwd="/")
        assert r.returncode == 0, r.stderr
        # Files the private folder gets meanwhile.
        with open(os.path.join(private, "sub", "new.png"), "wb") as f:
            f.write(png_bytes(80, 60, seed=21))
        with open(secret, "ab") as f:
            f.write(b"")
        own = os.path.join(shared, "own.png")
        with open(own, "wb") as f:
            f.write(png_bytes(80, 60, seed=22))
        # Written last, it settles last: whatever was met before it has been looked at once it is in.
        wait_state(server, own)
        # Only what really lies in the shared folder is ever looked at (the other account's own file there is
        # another matter); nothing reached through a link.
        inside = {own, os.path.join(shared, "swapped", "secret.png")}
        assert set(images(server)) <= inside, images(server)
        assert not any(jobs(server, p) for p in (secret, os.path.join(private, "sub", "new.png")))
        assert open(secret, "rb").read() == png_bytes(80, 60, seed=20)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_output_copied_in_and_a_not_smaller_file_after_a_restart_get_no_job(start_server, tmp_path):
    pics, elsewhere = tmp_path / "pics", tmp_path / "elsewhere"
    pics.mkdir()
    elsewhere.mkdir()
    env = config_env(tmp_path)
    tools = tools_dir(tmp_path / "tools", {})  # never smaller
    server = start_server(env=env)
    set_settle(server, 0)
    done = elsewhere / "done.png"
    done.write_bytes(png_bytes(80, 60, seed=30))
    assert post_json(server, "/include", {"paths": [str(done)]}).status_code == 200
    wait_state(server, done)
    watch(server, pics)
    shutil.copyfile(done, pics / "copy.png")
    copy = wait_state(server, pics / "copy.png")
    assert jobs(server, pics / "copy.png") == 0, copy
    server.stop()
    server = start_server(env=env, args=["-binDir", str(tools)])
    same = pics / "same.png"
    same.write_bytes(png_bytes(80, 60, seed=31))
    wait_state(server, same, ("notSmaller",))
    server.stop()
    os.chmod(same, 0o640)  # its status changed while the service was down
    server = start_server(env=env, args=["-binDir", str(tools)])
    wait_for("the walk", lambda: f"watch: {same} is left as it is" in server.out(), server)
    assert jobs(server, same) == 0


def test_folder_above_a_watched_one_swapped_for_a_link_by_another_account_is_not_followed(start_server, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("acting as uid 65534 needs root")
    base = os.path.realpath(tempfile.mkdtemp(prefix="shared-watch-"))
    try:
        os.chmod(base, 0o1777)  # as /tmp: anyone may make an entry, and rename only their own
        theirs = os.path.join(base, "theirs")
        os.mkdir(theirs)
        os.chown(theirs, 65534, 65534)
        pics = os.path.join(theirs, "pics")
        os.mkdir(pics)  # the user's own folder, below one the other account owns
        private = tmp_path / "private"
        (private / "pics").mkdir(parents=True)
        other = tmp_path / "other"
        other.mkdir()
        server = start_server(env=config_env(tmp_path), args=["-watchScanSeconds", "1"])
        set_settle(server, 0)
        watch(server, pics, other)
        (private / "pics" / "old.png").write_bytes(png_bytes(80, 60, seed=40))  # changed after the watch began
        script = f"import os; os.rename({theirs!r}, {theirs + '.away'!r}); os.symlink({str(private)!r}, {theirs!r})"
        r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", script], capture_output=True, timeout=30, cwd="/")
        assert r.returncode == 0, r.stderr
        # The user goes on using the folder where it now lies; the other account's link holds its old name.
        moved = os.path.join(theirs + ".away", "pics")
        kept = png_bytes(80, 60, seed=41)
        (private / "pics" / "same.png").write_bytes(kept)
        with open(os.path.join(moved, "same.png"), "wb") as f:
            f.write(png_bytes(80, 60, seed=43))
        (other / "sentinel.png").write_bytes(png_bytes(80, 60, seed=42))
        wait_state(server, other / "sentinel.png")  # written last: what was met before it has been looked at
        # Nothing in the private folder is compressed through the link, under the watched folder's old name; the
        # folder is no longer watched, and says why.
        assert (private / "pics" / "same.png").read_bytes() == kept, sorted(images(server))
        assert (private / "pics" / "old.png").read_bytes() == png_bytes(80, 60, seed=40)
        assert jobs(server, pics + "/same.png") == 0 and jobs(server, pics + "/old.png") == 0, sorted(images(server))
        f = wait_for("the folder dropped", lambda: (lambda f: not f["watching"] and f)(listed(server)[pics]), server)
        assert (f["mode"], f["reason"]) == (None, "the folder was moved or replaced"), f
        # Put back as it was: watched again from scratch, and what changed in it meanwhile is compressed.
        script = f"import os; os.unlink({theirs!r}); os.rename({theirs + '.away'!r}, {theirs!r})"
        r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", script], capture_output=True, timeout=30, cwd="/")
        assert r.returncode == 0, r.stderr
        wait_for("watched again", lambda: listed(server)[pics]["watching"], server)
        wait_state(server, pics + "/same.png")
        (private / "pics" / "later.png").write_bytes(png_bytes(80, 60, seed=44))
        with open(os.path.join(pics, "later.png"), "wb") as f:
            f.write(png_bytes(80, 60, seed=45))
        wait_state(server, pics + "/later.png")
        assert str(private / "pics" / "later.png") not in images(server)
        assert (private / "pics" / "same.png").read_bytes() == kept
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_disk_unplugged_and_plugged_in_again_is_watched_again(start_server, tmp_path):
    disk = tmp_path / "disk"
    with small_tmpfs(disk, "4m"):
        pics = disk / "pics"
        pics.mkdir()
        server = start_server(env=config_env(tmp_path), args=["-watchScanSeconds", "1"])
        set_settle(server, 0)
        watch(server, pics)
        subprocess.run(["umount", str(disk)], check=True)  # unplugged: pics is gone with it
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)], check=True)
        pics.mkdir()
        (pics / "new.png").write_bytes(png_bytes(seed=6))
        # Looked for again every second: the disk back, what is new on it is compressed.
        wait_for("the new file on the disk compressed",
                 lambda: images(server).get(str(pics / "new.png"), {}).get("state") == "compressed", server, timeout=60)
        assert listed(server)[str(pics)]["watching"]
