"""One file is one image wherever it goes: through a bind mount, moved, renamed, copied or hard-linked, the
service's output is known for what it is, and every original comes back."""
import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest
import requests

from conftest import Server, post, run_client
from images import png_bytes
from test_restart import backup_of, calls, fake_tools, listing, wait_compressed


def by_path(server):
    return {f["path"]: f for f in listing(server)}


def include(server, *paths):
    return post(server, "/include", {"paths": [str(p) for p in paths]}).json()


def restore_all(server):
    return post(server, "/restore", {"ids": [f["id"] for f in listing(server)]}).json()


@contextlib.contextmanager
def bind_mount(source, target):
    """`source` mounted again at the new folder `target` for the block; skips where mounting is refused."""
    target.mkdir()
    r = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot bind-mount a folder here: {r.stderr.strip()}")
    try:
        yield target
    finally:
        subprocess.run(["umount", "-l", str(target)], check=False)


def test_a_folder_through_a_bind_mount_is_the_same_files(start_server, tmp_path):
    # The real tools: the first run compresses, every later look goes by the key or the content.
    photos = tmp_path / "photos"
    photos.mkdir()
    original = png_bytes(120, 90)
    (photos / "a.png").write_bytes(original)
    with bind_mount(photos, tmp_path / "mirror") as mirror:
        first = start_server()
        include(first, photos)
        compressed = wait_compressed(first, 1)[0]["compressedSize"]
        assert compressed < len(original)
        # The same run: the mount's spelling is another spelling of a registered file.
        assert include(first, mirror) == {"files": [], "skipped": 1}
        assert first.wait_for_output(f"include skipped {mirror}/a.png: the same file as {photos}/a.png")
        first.stop()

        # A later run that meets the mount first: its file is the output, the same file as the recorded one.
        second = start_server()
        files = include(second, mirror)["files"]
        assert [(f["path"], f["originalSize"], f.get("compressedSize")) for f in files] == [
            (f"{mirror}/a.png", len(original), compressed)]
        assert include(second, photos) == {"files": [], "skipped": 1}
        assert os.listdir(second.cache_dir / "backup") == os.listdir(first.cache_dir / "backup")  # no second slot
        restore_all(second)
        assert (photos / "a.png").read_bytes() == original
        assert "compressedSize" not in listing(second)[0]
        # Both spellings restored once: nothing left to put back, nothing kept as an edit.
        assert restore_all(second) == {"success": True}
        assert (photos / "a.png").read_bytes() == original
        assert not [n for n in os.listdir(second.cache_dir / "backup") if ".edit-" in n]


def test_a_hard_linked_output_is_recognised_after_a_restart(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    photos, snapshot = tmp_path / "photos", tmp_path / "snapshot"
    photos.mkdir()
    snapshot.mkdir()
    original = png_bytes(80, 60)
    (photos / "a.png").write_bytes(original)
    first = start_server(args=["-binDir", str(tools)])
    include(first, photos)
    wait_compressed(first, 1)
    first.stop()
    lossy = (photos / "a.png").read_bytes()
    os.link(photos / "a.png", snapshot / "a.png")  # a snapshot tool's hard-link tree

    second = start_server(args=["-binDir", str(tools)])
    [f] = include(second, photos)["files"]
    assert (f["originalSize"], f["compressedSize"]) == (len(original), len(lossy))
    assert requests.get(f"{second.base}/image/{f['id']}/original").content == original
    r = run_client(["restore", str(photos / "a.png")], server=second)
    assert r.returncode == 0, r.stderr
    assert "at this name only: the file's other names keep the compressed version" in r.stdout
    assert r.stdout.endswith("1 restored, 0 not compressed\n")
    assert (photos / "a.png").read_bytes() == original
    assert (snapshot / "a.png").read_bytes() == lossy
    assert os.stat(snapshot / "a.png").st_nlink == 1
    assert second.wait_for_output(f"restore of {photos}/a.png: the original is back at this name only; "
                                  "the file's 1 other name keeps the compressed version")
    assert len(calls(log)) == 2  # the first run's tools only


@pytest.mark.parametrize("restart", [False, True])
def test_a_moved_folder_and_a_renamed_file_keep_their_originals(start_server, tmp_path, restart):
    tools, log = fake_tools(tmp_path)
    album, sorted_ = tmp_path / "album", tmp_path / "sorted"
    album.mkdir()
    originals = {"a.png": png_bytes(80, 60, seed=1), "b.png": png_bytes(80, 60, seed=2)}
    for name, data in originals.items():
        (album / name).write_bytes(data)
    server = start_server(args=["-binDir", str(tools)])
    include(server, album)
    wait_compressed(server, 2)
    ran = calls(log)
    album.rename(sorted_)  # the folder renamed ...
    (sorted_ / "b.png").rename(sorted_ / "b-holiday.png")  # ... and a photo in it
    if restart:
        server.stop()
        server = start_server(args=["-binDir", str(tools)])

    files = include(server, sorted_)["files"]
    assert {f["path"]: (f["originalSize"], "compressedSize" in f) for f in files} == {
        f"{sorted_}/a.png": (len(originals["a.png"]), True),
        f"{sorted_}/b-holiday.png": (len(originals["b.png"]), True)}
    assert calls(log) == ran  # recognised, not compressed a second time
    # The old paths' images (this run) are forgotten: their files are at the new paths.
    assert set(by_path(server)) == {f["path"] for f in files}
    # A new photo at an old name is an original of its own, compressed and backed up beside the moved one's.
    album.mkdir()
    newcomer = png_bytes(80, 60, seed=9)
    (album / "a.png").write_bytes(newcomer)
    include(server, album)
    wait_compressed(server, 3)
    assert len(calls(log)) == len(ran) + 2
    restore_all(server)
    assert (sorted_ / "a.png").read_bytes() == originals["a.png"]
    assert (sorted_ / "b-holiday.png").read_bytes() == originals["b.png"]
    assert (album / "a.png").read_bytes() == newcomer
    assert not [n for n in os.listdir(server.cache_dir / "backup") if ".edit-" in n]
    shutil.rmtree(album)

    # The records follow the files: a later run, and a compression, go by the new paths.
    server.stop()
    server = start_server(args=["-binDir", str(tools)])
    files = include(server, sorted_)["files"]
    assert all("compressedSize" not in f for f in files), files
    wait_compressed(server, 2)
    restore_all(server)
    assert (sorted_ / "a.png").read_bytes() == originals["a.png"]
    assert (sorted_ / "b-holiday.png").read_bytes() == originals["b.png"]


@pytest.mark.parametrize("restart", [False, True])
def test_a_copy_of_an_output_restores_and_so_does_the_original_path(start_server, tmp_path, restart):
    tools, log = fake_tools(tmp_path)
    photos = tmp_path / "photos"
    photos.mkdir()
    original = png_bytes(80, 60)
    (photos / "a.png").write_bytes(original)
    server = start_server(args=["-binDir", str(tools)])
    include(server, photos / "a.png")
    wait_compressed(server, 1)
    ran = calls(log)
    shutil.copy2(photos / "a.png", photos / "copy of a.png")
    if restart:
        server.stop()
        server = start_server(args=["-binDir", str(tools)])
    include(server, photos)
    files = by_path(server)
    assert set(files) == {f"{photos}/a.png", f"{photos}/copy of a.png"}
    assert all(f["originalSize"] == len(original) and "compressedSize" in f for f in files.values()), files
    assert calls(log) == ran
    restore_all(server)
    assert (photos / "a.png").read_bytes() == original
    assert (photos / "copy of a.png").read_bytes() == original
    assert not [n for n in os.listdir(server.cache_dir / "backup") if ".edit-" in n]


def test_a_copy_at_a_moved_files_old_name_leaves_the_moved_file_its_original(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    album = tmp_path / "album"
    album.mkdir()
    a, c = png_bytes(80, 60, seed=1), png_bytes(80, 60, seed=2)
    (album / "a.png").write_bytes(a)
    (album / "c.png").write_bytes(c)
    server = start_server(args=["-binDir", str(tools)])
    include(server, album)
    wait_compressed(server, 2)
    ran = calls(log)
    (album / "a.png").rename(album / "moved.png")
    include(server, album)
    assert server.wait_for_output(f"{album}/moved.png is the compressed {album}/a.png moved here")
    shutil.copy(album / "c.png", album / "a.png")  # a copy of c's output where a used to be
    include(server, album)
    files = by_path(server)
    assert {os.path.basename(p): (f["originalSize"], "compressedSize" in f) for p, f in files.items()} == {
        "a.png": (len(c), True), "c.png": (len(c), True), "moved.png": (len(a), True)}
    assert calls(log) == ran
    restore_all(server)
    assert [(album / n).read_bytes() for n in ("moved.png", "a.png", "c.png")] == [a, c, c]
    assert not [n for n in os.listdir(server.cache_dir / "backup") if ".edit-" in n]


@pytest.mark.parametrize("moves", [{"a2.png": "moved.png"}, {"a1.png": "m1.png", "a2.png": "m2.png"}])
def test_one_output_of_two_originals_is_never_given_the_wrong_one(start_server, tmp_path, moves):
    tools, log = fake_tools(tmp_path)  # keeps the first half: these two originals give the same bytes
    album = tmp_path / "album"
    album.mkdir()
    half = png_bytes(80, 60, seed=1)
    originals = {"a1.png": half + b"\x00" * len(half), "a2.png": half + b"\x01" * len(half)}
    for name, data in originals.items():
        (album / name).write_bytes(data)
    earlier = png_bytes(80, 60, seed=3)
    (album / "m1.png").write_bytes(earlier)  # compressed and restored before a1 is moved over it
    server = start_server(args=["-binDir", str(tools)])
    include(server, album)
    wait_compressed(server, 3)
    lossy = (album / "a1.png").read_bytes()
    assert (album / "a2.png").read_bytes() == lossy
    restore_all(server)
    post(server, "/compress", {"ids": [f["id"] for f in listing(server) if not f["path"].endswith("m1.png")]})
    wait_compressed(server, 2)
    server.stop()
    for old, new in moves.items():
        os.replace(album / old, album / new)

    server = start_server(args=["-binDir", str(tools)])
    include(server, album)
    files = {os.path.basename(p): f for p, f in by_path(server).items()}
    if len(moves) == 1:
        # A slot whose path no longer holds the output is the moved file's, before one whose path still does.
        assert "originalUnavailable" not in files["moved.png"]
        restore_all(server)
        assert (album / "moved.png").read_bytes() == originals["a2.png"]
        assert (album / "a1.png").read_bytes() == originals["a1.png"]
        return
    # Both moved: nothing tells which original is whose. Listed compressed, nothing put back, nothing backed up,
    # whatever the record of the path says of the photo it had before.
    for new in moves.values():
        assert "more than one original" in files[new]["originalUnavailable"], files[new]
    assert server.wait_for_output(f"{album}/m1.png is the compressed file of more than one original, kept for "
                                  f"{album}/a1.png, {album}/a2.png: which is its own cannot be told")
    ran = calls(log)
    restore_all(server)
    post(server, "/compress", {"ids": [f["id"] for f in files.values()]})
    for new in moves.values():
        assert server.wait_for_output(f"compress !!! {album}/{new} already compressed")
    assert calls(log) == ran
    assert [(album / n).read_bytes() for n in moves.values()] == [lossy, lossy]
    assert backup_of(server, album / "m1.png").read_bytes() == earlier
    # Each original is still its own slot's, and comes back at the path it was compressed at.
    r = requests.post(server.base + "/originals/restore", data='{"all":true}').json()
    assert r == {"failed": [], "restored": 2}
    assert {n: (album / n).read_bytes() for n in originals} == originals
    assert [(album / n).read_bytes() for n in moves.values()] == [lossy, lossy]


def test_a_copy_whose_original_cannot_be_copied_is_never_taken_for_an_original(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    photos = tmp_path / "photos"
    photos.mkdir()
    (photos / "a.png").write_bytes(png_bytes(80, 60))
    server = start_server(args=["-binDir", str(tools)])
    include(server, photos / "a.png")
    wait_compressed(server, 1)
    ran = calls(log)
    lossy = (photos / "a.png").read_bytes()
    shutil.copy2(photos / "a.png", photos / "b.png")
    os.unlink(backup_of(server, photos / "a.png"))  # the only original lost to something else
    [f] = include(server, photos / "b.png")["files"]
    assert f["compressedSize"] == len(lossy) and "is missing" in f["originalUnavailable"], f
    post(server, "/compress", {"ids": [f["id"]]})
    assert server.wait_for_output(f"compress !!! {photos}/b.png already compressed")
    assert calls(log) == ran and (photos / "b.png").read_bytes() == lossy
    assert not backup_of(server, photos / "b.png").exists()  # lossy bytes never kept as "the original"


def test_compressing_again_is_told_against_the_file_backed_up(start_server, tmp_path):
    # The real tools: restored, replaced by a smaller photo, compressed again.
    photo = tmp_path / "p.png"
    photo.write_bytes(png_bytes(200, 150, seed=3))
    server = start_server()
    [f] = include(server, photo)["files"]
    wait_compressed(server, 1)
    restore_all(server)
    smaller = png_bytes(90, 60, seed=4)
    assert len(smaller) < f["originalSize"]
    photo.write_bytes(smaller)
    post(server, "/compress", {"ids": [f["id"]]})
    [after] = wait_compressed(server, 1)
    assert after["originalSize"] == len(smaller)
    assert after["compressedSize"] == os.path.getsize(photo) < len(smaller)
    restore_all(server)
    assert photo.read_bytes() == smaller


OTHER_UID = 65534


def test_an_unreadable_folder_is_skipped_and_its_siblings_compress(tmp_path):
    # The service runs as another account, for which a 0000 folder is unreadable (root reads everything).
    if os.geteuid() != 0:
        pytest.skip(f"running the service as uid {OTHER_UID} needs root")
    base = tempfile.mkdtemp(prefix="unreadable-")
    server = None
    try:
        os.chmod(base, 0o755)
        photos = os.path.join(base, "photos")
        for sub in ("a", "lost+found", "z"):
            os.makedirs(os.path.join(photos, sub))
        originals = {os.path.join(photos, "a", "one.png"): png_bytes(80, 60, seed=5),
                     os.path.join(photos, "z", "two.png"): png_bytes(80, 60, seed=6)}
        hidden = os.path.join(photos, "lost+found", "hidden.png")
        for path, data in {**originals, hidden: png_bytes(80, 60, seed=7)}.items():
            with open(path, "wb") as f:
                f.write(data)
        for root, dirs, names in os.walk(base):
            for n in dirs + names:
                os.chown(os.path.join(root, n), OTHER_UID, OTHER_UID)
        os.mkdir(os.path.join(base, "home"))
        os.chown(os.path.join(base, "home"), OTHER_UID, OTHER_UID)
        os.chown(base, OTHER_UID, OTHER_UID)
        locked = os.path.join(photos, "lost+found")
        os.chown(locked, 0, 0)
        os.chmod(locked, 0)

        def as_other():
            os.setgroups([])
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)

        try:
            server = Server(pathlib.Path(base), args=["-allowOtherUsers"], preexec_fn=as_other)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            pytest.skip(f"cannot run the service as uid {OTHER_UID}: {e}")
        r = run_client(["compress", photos], server=server)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "2 images: 2 compressed" in r.stdout
        assert "1 path or folder entry skipped" in r.stdout
        assert [line for line in server.out().splitlines()
                if "| WARN " in line and f"include skipped {locked}: open {locked}: Permission denied" in line]
        files = by_path(server)
        assert set(files) == set(originals) and all("compressedSize" in f for f in files.values())
        # Included again: the same count in the reply; nothing skipped, and the reply has no such member.
        assert include(server, photos) == {"files": [], "skipped": 1}
        assert include(server, os.path.join(photos, "a")) == {"files": []}
        restore_all(server)
        for path, data in originals.items():
            with open(path, "rb") as f:
                assert f.read() == data
    finally:
        if server is not None:
            server.stop()
        with contextlib.suppress(OSError):
            os.chmod(os.path.join(base, "photos", "lost+found"), 0o700)
        shutil.rmtree(base, ignore_errors=True)
