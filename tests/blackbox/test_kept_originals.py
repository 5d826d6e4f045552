"""The originals the backup store keeps, listed and put back from the store alone: after a restart nothing is
registered, yet every compressed file can be found and restored, a folder at a time or all at once."""
import calendar
import json
import os
import time

import pytest
import requests

from conftest import run_client
from images import jpeg_bytes, png_bytes
from test_restart import backup_of, fake_tools, listing, post, wait_compressed


def originals(server, **query):
    r = requests.get(server.base + "/originals", params=query)
    assert r.status_code == 200, (r.status_code, r.text)
    return r.json()


def restore_kept(server, body):
    r = requests.post(server.base + "/originals/restore", data=json.dumps(body))
    assert r.status_code == 200, (r.status_code, r.text)
    return r.json()


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def test_after_a_restart_the_store_lists_and_restores_every_compressed_file(start_server, tmp_path):
    pics = tmp_path / "pics"
    originals_by_path = {
        pics / "a" / "one.png": png_bytes(120, 90, seed=1),
        pics / "a" / "two.jpg": jpeg_bytes(120, 90, seed=2),
        pics / "a" / "deeper" / "three.png": png_bytes(100, 80, seed=3),
        pics / "ab" / "four.png": png_bytes(100, 80, seed=4),  # beside "a", not under it
        pics / "c" / "edited.png": png_bytes(120, 90, seed=5),
        pics / "c" / "gone.png": png_bytes(110, 70, seed=6),
    }
    for path, data in originals_by_path.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    started = time.time()
    first = start_server()  # the real tools
    post(first, "/include", {"paths": [str(pics)]})
    wait_compressed(first, len(originals_by_path))
    first.stop()
    compressed = {p: p.read_bytes() for p in originals_by_path}
    assert all(len(compressed[p]) < len(originals_by_path[p]) for p in originals_by_path)
    edit = png_bytes(60, 45, seed=9)  # the user crops a compressed file
    (pics / "c" / "edited.png").write_bytes(edit)
    (pics / "c" / "gone.png").unlink()

    server = start_server()
    assert listing(server) == []  # a restart forgets the registered images, not the store
    reply = originals(server)
    assert reply["next"] is None
    assert reply["totals"] == {"images": 6, "bytesKept": sum(map(len, originals_by_path.values()))}
    listed = reply["originals"]
    assert [o["path"] for o in listed] == sorted(str(p) for p in originals_by_path)
    for o in listed:
        p = pics / os.path.relpath(o["path"], pics)
        assert o["originalSize"] == len(originals_by_path[p]), o
        assert o["compressedSize"] == len(compressed[p]), o
        assert o["atPath"] == (p.name not in ("edited.png", "gone.png")), o
        assert started - 2 <= utc(o["compressedAt"]) <= time.time() + 2, o
        assert (o["generations"], o["edits"], "pending" in o) == ([], [], False), o

    # A folder keeps the slots under it by whole path components, however it is spelled or reached.
    (tmp_path / "link").symlink_to(pics / "a")
    under_a = [str(pics / "a" / "deeper" / "three.png"), str(pics / "a" / "one.png"), str(pics / "a" / "two.jpg")]
    for folder in [pics / "a", f"{pics}//a/", tmp_path / "link"]:
        got = originals(server, folder=str(folder))
        assert [o["path"] for o in got["originals"]] == under_a, folder
        assert got["totals"]["images"] == 3
    assert originals(server, folder=str(pics / "a" / "one.png"))["totals"]["images"] == 1
    assert originals(server, folder=str(tmp_path / "nothing-here"))["originals"] == []

    # The images of one folder registered again are updated by a restore through the store.
    post(server, "/include", {"paths": [str(pics / "a")]})
    assert all("compressedSize" in f for f in listing(server))
    assert restore_kept(server, {"folders": [str(pics / "a")]}) == {"failed": [], "restored": 3}
    for path in map(lambda s: pics / os.path.relpath(s, pics), under_a):
        assert path.read_bytes() == originals_by_path[path]
    assert [f["path"] for f in listing(server) if "compressedSize" in f] == []
    assert [o["path"] for o in originals(server)["originals"]] == \
        [str(pics / "ab" / "four.png"), str(pics / "c" / "edited.png"), str(pics / "c" / "gone.png")]

    # Everything else: the user's edit is kept as an edit, the missing file simply comes back.
    assert restore_kept(server, {"all": True}) == {"failed": [], "restored": 3}
    for path, data in originals_by_path.items():
        assert path.read_bytes() == data, path
    kept = backup_of(server, pics / "c" / "edited.png").with_name(
        backup_of(server, pics / "c" / "edited.png").name + ".edit-1")
    assert kept.read_bytes() == edit
    assert originals(server) == {"next": None, "originals": [], "totals": {"bytesKept": 0, "images": 0}}
    assert restore_kept(server, {"all": True}) == {"failed": [], "restored": 0}

    # Compressed again, the file lists its kept edit under it, so the user can find that too.
    post(server, "/include", {"paths": [str(pics / "c" / "edited.png")]})
    wait_compressed(server, 1)
    [again] = originals(server)["originals"]
    assert again["path"] == str(pics / "c" / "edited.png") and again["atPath"]
    assert [(e["name"], e["size"]) for e in again["edits"]] == [(kept.name, len(edit))]


def test_damaged_backups_and_bad_requests_are_refused(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)
    pics = tmp_path / "pics"
    pics.mkdir()
    good, damaged = pics / "good.png", pics / "damaged.png"
    good.write_bytes(png_bytes(80, 60, seed=1))
    damaged.write_bytes(png_bytes(80, 60, seed=2))
    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(pics)]})
    wait_compressed(server, 2)
    half = damaged.read_bytes()
    backup = backup_of(server, damaged)
    flipped = bytearray(backup.read_bytes())
    flipped[-1] ^= 0xFF  # the same size: only the SHA-256 tells
    backup.write_bytes(bytes(flipped))

    reply = restore_kept(server, {"paths": [str(damaged), "relative/x.png", str(pics / "never.png"), f"{good}"]})
    assert reply["restored"] == 1
    assert {f["path"]: f["error"].split(":")[0] for f in reply["failed"]} == {
        str(damaged): "the original cannot be put back",
        "relative/x.png": "not an absolute path",
        str(pics / "never.png"): "no original is kept for this path",
    }
    assert damaged.read_bytes() == half  # the compressed file stays; the damaged backup is never put back
    assert good.read_bytes() == png_bytes(80, 60, seed=1)
    [left] = originals(server)["originals"]
    assert left["path"] == str(damaged) and left["atPath"]

    for query, why in [({"limit": "0"}, "limit"), ({"limit": "10001"}, "limit"), ({"limit": "x"}, "limit"),
                       ({"folder": "relative"}, "folder must be an absolute path")]:
        r = requests.get(server.base + "/originals", params=query)
        assert (r.status_code, r.text.startswith(why)) == (400, True), query
    assert requests.post(server.base + "/originals/restore", data=b"not json").status_code == 500
    assert damaged.read_bytes() == half


def test_a_compressed_file_moved_over_another_is_the_paths_one_original(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)
    pics = tmp_path / "pics"
    pics.mkdir()
    a, b = png_bytes(80, 60, seed=1), png_bytes(80, 60, seed=2)
    (pics / "a.png").write_bytes(a)
    (pics / "b.png").write_bytes(b)
    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(pics)]})
    wait_compressed(first, 2)
    first.stop()
    os.replace(pics / "a.png", pics / "b.png")  # b discarded on purpose: a takes its name

    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(pics)]})
    [o] = originals(server)["originals"]
    assert (o["path"], o["originalSize"], o["atPath"]) == (str(pics / "b.png"), len(a), True)
    [older] = o["generations"]  # b's original, kept and listed, never put back on its own
    assert (server.cache_dir / "backup" / older["name"]).read_bytes() == b
    assert restore_kept(server, {"all": True}) == {"failed": [], "restored": 1}
    assert (pics / "b.png").read_bytes() == a
    assert not [n for n in os.listdir(server.cache_dir / "backup") if ".edit-" in n]
    assert restore_kept(server, {"all": True}) == {"failed": [], "restored": 0}
    assert (pics / "b.png").read_bytes() == a


def test_every_failure_of_a_store_restore_is_listed_even_for_one_path(start_server, tmp_path):
    server = start_server()
    missing = str(tmp_path / "never.png")
    reply = restore_kept(server, {"paths": ["relative/x.png", missing, "relative/x.png", missing]})
    assert reply == {"restored": 0, "failed": [
        {"path": missing, "error": "no original is kept for this path"},
        {"path": missing, "error": "no original is kept for this path"},
        {"path": "relative/x.png", "error": "not an absolute path"},
        {"path": "relative/x.png", "error": "not an absolute path"}]}


def test_names_that_are_not_utf8_are_flagged_and_paged_through_once(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)
    pics = tmp_path / "pics"
    pics.mkdir()
    # \xe9 alone is not UTF-8, and is sent as U+FFFD (EF BF BD), which sorts after U+A000 (EA 80 80) though
    # \xe9 sorts before it: paging must go by the spelling the client sees.
    names = [b"caf\xe9.png", b"cafe.png", "café.png".encode(), "caf\ua000.png".encode(), b"caf\xff\xfe.png",
             b"cag.png"]
    for i, name in enumerate(names):
        (pics / os.fsdecode(name)).write_bytes(png_bytes(60, 40, seed=i))
    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(pics)]})
    wait_compressed(server, len(names))
    seen, after = [], None
    for _ in range(len(names) + 1):  # a page that repeats would go on for ever
        reply = originals(server, **({"limit": "1"} if after is None else {"limit": "1", "after": after}))
        seen += [(o["path"], o.get("notUtf8", False)) for o in reply["originals"]]
        after = reply["next"]
        if after is None:
            break
    shown = [(str(pics / n.decode("utf-8", "replace")), n.decode("utf-8", "replace").encode() != n) for n in names]
    assert len(seen) == len(names) and sorted(seen) == sorted(shown), seen
    assert [p for p, _ in seen] == sorted(p for p, _ in seen)
    assert restore_kept(server, {"folders": [str(pics)]}) == {"failed": [], "restored": len(names)}


def test_names_spelled_alike_in_the_reply_are_never_split_across_pages(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)
    pics = tmp_path / "pics"
    pics.mkdir()
    names = [b"x\xfe.png", b"x\xff.png", b"y.png"]  # the first two are both sent as x\ufffd.png
    for i, name in enumerate(names):
        (pics / os.fsdecode(name)).write_bytes(png_bytes(60, 40, seed=i))
    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(pics)]})
    wait_compressed(server, len(names))
    pages, after = [], None
    for _ in range(len(names) + 1):
        reply = originals(server, **({"limit": "1"} if after is None else {"limit": "1", "after": after}))
        pages.append([o["path"] for o in reply["originals"]])
        after = reply["next"]
        if after is None:
            break
    alike = str(pics / "x\ufffd.png")
    assert pages == [[alike, alike], [str(pics / "y.png")]]
    r = run_client(["originals", str(pics), "--json"], server)
    assert r.returncode == 0, r.stderr
    assert len(json.loads(r.stdout)["originals"]) == len(names)


def jpeg_numbered(base, i):
    """`base` with a comment segment naming `i` right after its start: a JPEG of its own content."""
    text = f"photo {i:06d}".encode()
    return base[:2] + b"\xff\xfe" + (len(text) + 2).to_bytes(2, "big") + text + base[2:]


def test_thousands_of_kept_originals_page_filter_and_come_back_with_the_client(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)  # halves each file at once
    pics = tmp_path / "pics"
    folders = {"a": 1000, "a/b": 500, "ab": 1000}  # 2 500 in all; "ab" is beside "a", not under it
    base = jpeg_bytes(16, 16)
    made = {}
    for folder, count in folders.items():
        (pics / folder).mkdir(parents=True)
        for i in range(count):
            path = pics / folder / f"{i:04d}.jpg"
            made[path] = jpeg_numbered(base, len(made))
            path.write_bytes(made[path])
    first = start_server(args=["-binDir", str(tools)])
    post(first, "/include", {"paths": [str(pics)]})
    wait_compressed(first, len(made), timeout=600)
    first.stop()

    server = start_server(args=["-binDir", str(tools)])
    pages, after = [], None
    while True:
        query = {"limit": "1000"} if after is None else {"limit": "1000", "after": after}
        reply = originals(server, **query)
        assert reply["totals"] == {"images": len(made), "bytesKept": sum(map(len, made.values()))}
        pages.append(reply["originals"])
        after = reply["next"]
        if after is None:
            break
        assert after == pages[-1][-1]["path"]
    assert [len(p) for p in pages] == [1000, 1000, 500]
    listed = [o for p in pages for o in p]
    assert [o["path"] for o in listed] == sorted(str(p) for p in made)
    assert all(o["atPath"] and o["originalSize"] == len(made[pics / os.path.relpath(o["path"], pics)])
               for o in listed)

    r = run_client(["originals", str(pics / "a"), "--json"], server)
    assert r.returncode == 0, r.stderr
    under_a = json.loads(r.stdout)
    assert under_a["totals"]["images"] == 1500
    assert [o["path"] for o in under_a["originals"]] == sorted(str(p) for p in made if "/pics/a/" in str(p))
    r = run_client(["originals", str(pics / "ab")], server)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1].startswith("1000 images, ")

    r = run_client(["restore", "--originals", str(pics / "a" / "b")], server, timeout=600)
    assert (r.returncode, r.stdout, r.stderr) == (0, "500 restored\n", "")
    assert all(p.read_bytes() == made[p] for p in made if p.parent == pics / "a" / "b")
    r = run_client(["restore", "--all"], server, timeout=600)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{len(made) - 500} restored\n", "")
    for path, data in made.items():
        assert path.read_bytes() == data, path
    assert originals(server)["totals"]["images"] == 0
    r = run_client(["originals"], server)
    assert (r.returncode, r.stdout) == (0, "no originals are kept\n0 images, 0 B kept\n")


@pytest.mark.parametrize("args,why", [(["restore"], "restore: give PATH|ID, --all or --originals FOLDER"),
                                      (["restore", "--all", "x"], "excludes"),
                                      (["restore", "--all", "--originals", "x"], "excludes")])
def test_the_client_restore_needs_one_kind_of_selection(args, why):
    r = run_client(args)
    assert r.returncode == 2 and why in r.stderr, r.stderr
