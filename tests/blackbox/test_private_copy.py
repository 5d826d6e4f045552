"""The tools never touch the user's file: they compress a private copy, and the result goes into place only if the
file is still the one that was backed up. A save made meanwhile is kept, another account sharing the folder cannot
steer what is written, and nothing but the put-back's one temporary name ever appears beside the photo."""
import ctypes
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time

import pytest
import requests

from conftest import TOOLS_DIR, small_tmpfs
from images import jpeg_bytes, png_bytes
from test_accounts import SETPRIV, other_account  # noqa: F401 (a fixture)
from test_restart import backup_of, post, wait_compressed

REAL_TOOLS = os.path.abspath(TOOLS_DIR)
TOOL_NAMES = ("pngquant-mod", "advpng", "advdef", "cjpeg-mod")
CRASH_EXIT = 86
PUT_BACK_NAME = re.compile(r"\.tmp-[0-9a-f]{16}-[0-9]+")


class Gate:
    """A moment in the chain where a fake tool stops: it touches `reached`, then waits for `go`."""

    def __init__(self, tmp_path):
        self.reached = tmp_path / "gate-reached"
        self.go = tmp_path / "gate-go"
        self.script = f'touch "{self.reached}"; while [ ! -e "{self.go}" ]; do sleep 0.02; done'

    def wait(self, server, timeout=30):
        deadline = time.time() + timeout
        while not self.reached.exists():
            assert time.time() < deadline, "the gate was never reached\n" + server.out()
            assert server.proc.poll() is None, server.out()
            time.sleep(0.01)

    def open(self):
        self.go.touch()


@pytest.fixture
def gate(tmp_path):
    """A Gate, opened at the end of the test whatever happened, so that no fake tool is left waiting."""
    g = Gate(tmp_path)
    yield g
    g.open()


# Where the chain stops, as (tool, its script): each runs the real tool.
def _moments(gate):
    return {
        "before the quantiser reads": ("pngquant-mod", f'{gate}\nexec "{REAL_TOOLS}/pngquant-mod" "$@"'),
        "while the quantiser runs": ("pngquant-mod",
                                     f'"{REAL_TOOLS}/pngquant-mod" "$@" & pid=$!\n{gate}\nwait $pid'),
        "between the tools": ("advpng", f'{gate}\nexec "{REAL_TOOLS}/advpng" "$@"'),
        "just before the put-back": ("advpng", f'"{REAL_TOOLS}/advpng" "$@" || exit $?\n{gate}'),
    }


def real_tools(path, scripts=None):
    """A tools directory whose tools are the real ones, but for `scripts` (name -> shell script)."""
    path.mkdir()
    for name in TOOL_NAMES:
        body = (scripts or {}).get(name, f'exec "{REAL_TOOLS}/{name}" "$@"')
        (path / name).write_text("#!/bin/sh\n" + body + "\n")
        os.chmod(path / name, 0o755)
    return path


def detail(server, path):
    files = requests.get(server.base + "/images", params={"detail": "1"}).json()["files"]
    return next(f for f in files if f["path"] == str(path))


def wait_state(server, path, states=("failed", "compressed", "notSmaller"), timeout=60):
    deadline = time.time() + timeout
    while True:
        f = detail(server, path)
        if f["state"] in states:
            return f
        assert time.time() < deadline, f"{f}\n{server.out()}"
        time.sleep(0.02)


def save_in_place(path, data):
    with open(path, "r+b") as f:  # the same inode, rewritten, as some editors do
        f.truncate(0)
        f.write(data)


def save_by_rename(path, data):
    tmp = path.with_name(path.name + ".saving")
    tmp.write_bytes(data)
    os.replace(tmp, path)


@pytest.mark.parametrize("save", [save_in_place, save_by_rename], ids=["in place", "by rename"])
@pytest.mark.parametrize("moment", list(_moments("")))
def test_a_save_during_compression_is_kept_and_the_job_fails(start_server, tmp_path, gate, moment, save):
    tool, script = _moments(gate.script)[moment]
    tools = real_tools(tmp_path / "tools", {tool: script})
    photos = tmp_path / "photos"
    photos.mkdir()
    img = photos / "y.png"
    original, saved = png_bytes(120, 90, seed=3), png_bytes(100, 80, seed=4)
    img.write_bytes(original)

    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(img)]})
    gate.wait(server)
    save(img, saved)
    gate.open()
    f = wait_state(server, img)
    assert (f["state"], f.get("error")) == ("failed", "COMPRESS_FAILED"), server.out()
    assert img.read_bytes() == saved
    assert re.search(r"WARN.*y\.png was changed while it was compressed", server.out()), server.out()
    assert sorted(os.listdir(photos)) == ["y.png"]
    # The version before is kept for good; a restore has nothing to put back.
    backup = backup_of(server, img)
    assert backup.with_name(backup.name + ".1").read_bytes() == original
    post(server, "/restore", {"ids": [str(img)]})
    assert img.read_bytes() == saved

    # No recovery puts the backup over the new version, and the next include
    # takes the new version as an original.
    server.stop()
    again = start_server()
    assert img.read_bytes() == saved, again.out()
    post(again, "/include", {"paths": [str(img)]})
    wait_compressed(again, 1)
    assert backup.read_bytes() == saved
    assert backup.with_name(backup.name + ".1").read_bytes() == original
    post(again, "/restore", {"ids": [str(img)]})
    assert img.read_bytes() == saved


@pytest.fixture
def shared_folder():
    """A photo folder every account may write in, not sticky (a family share), reachable by the other account."""
    base = tempfile.mkdtemp(prefix="shared-photos-")
    os.chmod(base, 0o755)
    folder = os.path.join(base, "share")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    try:
        yield folder
    finally:
        shutil.rmtree(base, ignore_errors=True)


def as_other_account(code, *args):
    """Runs the Python `code` as the other account; asserts it succeeded."""
    r = subprocess.run(SETPRIV + ["/usr/bin/python3", "-c", code, *args], capture_output=True, text=True,
                       timeout=60, cwd="/")
    assert r.returncode == 0, r.stderr


SWAP_IN_LINK = """
import os, sys
photo, target = sys.argv[1], sys.argv[2]
os.rename(photo, photo + ".moved")
os.symlink(target, photo)
"""

PLANT_LINKS = """
import os, sys
folder, target = sys.argv[1], sys.argv[2]
for name in sys.argv[3:]:
    os.symlink(target, os.path.join(folder, name))
"""


def snapshot(path):
    return path.read_bytes(), os.stat(path).st_mtime_ns


def test_a_link_swapped_in_by_another_account_changes_nothing(other_account, start_server, tmp_path,  # noqa: F811
                                                               shared_folder, gate):
    tools = real_tools(tmp_path / "tools", {"pngquant-mod": _moments(gate.script)["before the quantiser reads"][1]})
    precious = tmp_path / "private" / "precious.png"
    precious.parent.mkdir()
    precious.write_bytes(png_bytes(200, 150, seed=9))
    os.chmod(precious, 0o600)
    before = snapshot(precious)
    img = os.path.join(shared_folder, "y.png")
    original = png_bytes(120, 90, seed=3)
    with open(img, "wb") as f:
        f.write(original)

    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [img]})
    gate.wait(server)
    as_other_account(SWAP_IN_LINK, img, str(precious))
    gate.open()
    f = wait_state(server, img)
    assert (f["state"], f.get("error")) == ("failed", "COMPRESS_FAILED"), server.out()
    # The owner's private photo was never written, nor given to the other
    # account; the link and the moved file are as the other account left them.
    assert snapshot(precious) == before
    assert os.readlink(img) == str(precious)
    with open(img + ".moved", "rb") as moved:
        assert moved.read() == original
    assert sorted(os.listdir(shared_folder)) == ["y.png", "y.png.moved"]


def test_links_planted_at_every_temporary_name_change_nothing(other_account, start_server, tmp_path,  # noqa: F811
                                                              shared_folder):
    bashrc = tmp_path / "home-of-owner" / ".bashrc"
    bashrc.parent.mkdir()
    bashrc.write_text("alias ll='ls -l'\n")
    before = snapshot(bashrc)
    png, jpg = os.path.join(shared_folder, "y.png"), os.path.join(shared_folder, "z.jpg")
    with open(png, "wb") as f:
        f.write(png_bytes(120, 90, seed=3))
    with open(jpg, "wb") as f:
        f.write(jpeg_bytes(120, 90, seed=3))
    server = start_server()
    # Every name the tools or the service made, or might make, beside a file:
    # the quantiser's output and its temporary file, the JPEG encoder's
    # output, and temporary names made of the process number.
    pid = server.proc.pid
    names = []
    for photo in ("y.png", "z.jpg"):
        names += [f"{photo}.tmp", f"{photo}.t", f"{photo}.new"]
        for n in range(8):
            names += [f".{photo}.{pid}-{n}.tmp", f".{photo}.cjpeg-{pid}-{n}.tmp", f"{photo}.tmp{n}",
                      f".tmp-{pid}-{n}"]
    names = sorted(set(names))
    as_other_account(PLANT_LINKS, shared_folder, str(bashrc), *names)

    post(server, "/include", {"paths": [png, jpg]})
    files = wait_compressed(server, 2)
    assert all(f["compressedSize"] < f["originalSize"] for f in files)
    assert snapshot(bashrc) == before
    for name in names:
        assert os.readlink(os.path.join(shared_folder, name)) == str(bashrc)
    assert sorted(os.listdir(shared_folder)) == sorted(names + ["y.png", "z.jpg"])
    # The compressed files are regular files of the owner's, one name each.
    for path in (png, jpg):
        st = os.lstat(path)
        assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and st.st_uid == os.geteuid()
    # The jobs' folders are the owner's alone.
    assert stat.S_IMODE(os.stat(server.cache_dir / "jobs").st_mode) == 0o700


def test_a_photo_in_a_folder_reached_through_a_link_is_compressed_and_restored(start_server, tmp_path):
    # The folder is opened by its canonical path, never through a link: one
    # the user's path goes through is resolved when the image is included.
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    original = png_bytes(120, 90, seed=2)
    (real / "y.png").write_bytes(original)
    server = start_server()  # the real tools
    post(server, "/include", {"paths": [str(tmp_path / "link" / "y.png")]})
    files = wait_compressed(server, 1)
    assert files[0]["compressedSize"] < len(original) == files[0]["originalSize"]
    assert (real / "y.png").read_bytes() != original
    assert sorted(os.listdir(real)) == ["y.png"]
    post(server, "/restore", {"ids": [files[0]["id"]]})
    assert (real / "y.png").read_bytes() == original


IN_MOVED_TO, IN_CREATE = 0x80, 0x100


class Inotify:
    """The names created in, or moved into, one folder (libc's inotify, through ctypes)."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            pytest.skip(f"no inotify here: {os.strerror(ctypes.get_errno())}")
        if self.libc.inotify_add_watch(self.fd, str(folder).encode(), IN_CREATE | IN_MOVED_TO) < 0:
            pytest.skip(f"cannot watch {folder}: {os.strerror(ctypes.get_errno())}")
        self.names = []

    def read(self):
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.names
            at = 0
            while at < len(buf):
                _, _, _, length = struct.unpack_from("iIII", buf, at)
                self.names.append(buf[at + 16:at + 16 + length].rstrip(b"\0").decode())
                at += 16 + length

    def close(self):
        os.close(self.fd)


def test_during_a_job_only_the_put_back_name_appears_beside_the_photo(start_server, tmp_path):
    photos = tmp_path / "photos"
    photos.mkdir()
    (photos / "y.png").write_bytes(png_bytes(160, 120, seed=5))
    (photos / "z.jpg").write_bytes(jpeg_bytes(160, 120, seed=5))
    watch = Inotify(photos)
    try:
        server = start_server()  # the real tools
        post(server, "/include", {"paths": [str(photos)]})
        wait_compressed(server, 2)
        names = watch.read()
    finally:
        watch.close()
    # The exchange moves each photo's name too; everything else is one
    # temporary name a job, of the service's own making.
    temps = [n for n in names if n not in ("y.png", "z.jpg")]
    assert all(PUT_BACK_NAME.fullmatch(n) for n in temps), names
    assert len(set(temps)) == 2, names
    assert sorted(os.listdir(photos)) == ["y.png", "z.jpg"]


# Moments of a compression, and how a test stops the service there: SIGTERM
# or SIGKILL at a gate of a fake tool, or a crash point (which ends it at
# once, as kill -9 does, where no tool runs to hold it).
PHASES = [
    ("the quantiser runs", "gate", "pngquant-mod", "SIGTERM"),
    ("the quantiser runs", "gate", "pngquant-mod", "SIGKILL"),
    ("the re-packer runs", "gate", "advpng", "SIGTERM"),
    ("the re-packer runs", "gate", "advpng", "SIGKILL"),
    ("the backup is written", "crash", "backup-written", "SIGKILL"),
    ("the backup is in place", "crash", "backup-renamed", "SIGKILL"),
    ("between the tools", "crash", "between-tools", "SIGKILL"),
    ("the result is written beside the photo", "crash", "put-back-written", "SIGKILL"),
    ("the names are exchanged", "crash", "put-back-exchanged", "SIGKILL"),
    ("the result is in place", "crash", "put-back-done", "SIGKILL"),
]


@pytest.mark.parametrize("phase,kind,where,how", PHASES, ids=[f"{p}, {h}" for p, _, _, h in PHASES])
def test_a_stop_in_any_phase_leaves_no_temporary_file_beside_the_photo(start_server, tmp_path, gate, phase, kind,
                                                                        where, how):
    scripts = {where: f'{gate.script}\nexec "{REAL_TOOLS}/{where}" "$@"'} if kind == "gate" else {}
    tools = real_tools(tmp_path / "tools", scripts)
    photos = tmp_path / "photos"
    photos.mkdir()
    img = photos / "y.png"
    original = png_bytes(120, 90, seed=6)
    img.write_bytes(original)

    env = {"COMPRESS_SERVER_CRASH_AT": where} if kind == "crash" else {}
    server = start_server(args=["-binDir", str(tools)], env=env)
    post(server, "/include", {"paths": [str(img)]})
    if kind == "gate":
        gate.wait(server)
        server.proc.send_signal(signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)
        assert server.proc.wait(timeout=20) == (0 if how == "SIGTERM" else -signal.SIGKILL), server.out()
        # Nothing had been written beside the photo yet, and a stop removed
        # nothing but the job's own folder.
        assert sorted(os.listdir(photos)) == ["y.png"]
        assert img.read_bytes() == original
        if how == "SIGTERM":
            assert os.listdir(server.cache_dir / "jobs") == []
    else:
        assert server.proc.wait(timeout=20) == CRASH_EXIT, server.out()
        assert set(os.listdir(photos)) - {"y.png"} <= {n for n in os.listdir(photos) if PUT_BACK_NAME.fullmatch(n)}

    # The next start leaves the folder as it was: the photo, its original (or, once the result was in place, the
    # result, recorded as the job's).
    again = start_server()
    assert sorted(os.listdir(photos)) == ["y.png"], again.out()
    if where in ("put-back-exchanged", "put-back-done"):
        result = img.read_bytes()
        assert result != original
        assert post(again, "/include", {"paths": [str(img)]}).json()["files"][0]["compressedSize"] == len(result)
    else:
        assert img.read_bytes() == original
    assert os.listdir(again.cache_dir / "jobs") == []


def posix_acl(*entries):
    """A system.posix_acl_access value: (tag, permissions, id) entries in the kernel's order."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in entries)


ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


@pytest.mark.parametrize("disk", ["the test folder", "tmpfs"])
def test_group_and_extended_attributes_survive_compress_and_restore(start_server, tmp_path, disk):
    if disk == "tmpfs":
        context = small_tmpfs(tmp_path / "mnt", "16m")
    else:
        (tmp_path / "mnt").mkdir()
        context = None
    try:
        folder = context.__enter__() if context else tmp_path / "mnt"
        img = folder / "tagged.png"
        original = png_bytes(160, 120, seed=8)
        img.write_bytes(original)
        try:
            os.setxattr(img, "user.note", b"holiday 2026")
        except OSError as e:
            pytest.skip(f"{disk} takes no user.* attributes here: {e}")
        acl = posix_acl((ACL_USER_OBJ, 6, NO_ID), (ACL_USER, 4, 65534), (ACL_GROUP_OBJ, 4, NO_ID),
                        (ACL_MASK, 4, NO_ID), (ACL_OTHER, 0, NO_ID))
        try:
            os.setxattr(img, "system.posix_acl_access", acl)
        except OSError as e:
            pytest.skip(f"{disk} takes no ACLs here: {e}")
        os.chown(img, -1, 100)  # the "users" group, not root's
        os.chmod(img, 0o640)

        def check(when):
            st = os.stat(img)
            assert (st.st_gid, stat.S_IMODE(st.st_mode)) == (100, 0o640), when
            assert os.getxattr(img, "user.note") == b"holiday 2026", when
            assert os.getxattr(img, "system.posix_acl_access") == acl, when

        server = start_server()  # the real tools
        post(server, "/include", {"paths": [str(img)]})
        files = wait_compressed(server, 1)
        assert files[0]["compressedSize"] < len(original)
        check("compressed")
        post(server, "/restore", {"ids": [str(img)]})
        assert img.read_bytes() == original
        check("restored")
    finally:
        if context:
            context.__exit__(None, None, None)
