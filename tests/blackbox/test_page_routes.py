"""The routes behind the page, without a browser (so they also run under the
sanitizers): the page's files, the folder listing, and the image states."""
import json
import os
import re
import subprocess

import requests

from conftest import small_tmpfs, tools_dir
from images import NAME_IN_FILE, named_png, png_bytes
from test_ws import wait_until


def test_the_page_and_its_files_are_served_with_policy_and_tags(server):
    r = requests.get(server.base + "/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    policy = r.headers["Content-Security-Policy"]
    assert "frame-ancestors 'none'" in policy and "script-src 'self'" in policy and "unsafe" not in policy
    assert r.headers["Cache-Control"] == "no-cache"
    assert '<script type="module" src="/ui/app.js"></script>' in r.text

    # Every file the page names, and every module those import.
    names = set(re.findall(r'"/ui/([\w.-]+)"', r.text))
    seen = set()
    while names - seen:
        name = sorted(names - seen)[0]
        seen.add(name)
        f = requests.get(f"{server.base}/ui/{name}")
        assert f.status_code == 200, name
        assert f.headers["Content-Security-Policy"] == policy
        assert re.fullmatch(r'"[0-9a-f]{32}"', f.headers["ETag"]), f.headers["ETag"]
        if name.endswith(".js"):
            assert f.headers["Content-Type"] == "text/javascript; charset=utf-8"
            names |= set(re.findall(r"from '\./([\w.-]+)'", f.text))
        again = requests.get(f"{server.base}/ui/{name}", headers={"If-None-Match": f.headers["ETag"]})
        assert (again.status_code, again.content) == (304, b""), name
    assert {"app.js", "style.css", "list.js", "events.js", "api.js"} <= seen

    assert requests.get(server.base + "/ui/nothing.js").status_code == 404
    # Under another host name (DNS rebinding) the page is not served.
    assert requests.get(server.base + "/", headers={"Host": f"foreign.test:{server.port}"}).status_code == 403


def test_folders_lists_sub_folders_with_image_counts(start_server, tmp_path):
    home = tmp_path / "home"
    (home / "pics" / "deeper").mkdir(parents=True)
    for name in ("a.png", "b.JPG", "c.txt", "deeper/d.png"):
        (home / "pics" / name).write_bytes(png_bytes())
    (home / ".hidden").mkdir()
    (home / "top.jpeg").write_bytes(b"x")
    (home / "link").symlink_to(home / "pics")
    server = start_server(env={"HOME": str(home)})

    r = requests.get(server.base + "/folders")
    assert r.status_code == 200
    assert r.text == json.dumps({
        "folders": [{"images": 2, "name": "link"}, {"images": 2, "name": "pics"}],
        "images": 1, "parent": str(tmp_path), "path": str(home), "truncated": False,
    }, separators=(",", ":")) + "\n"
    names = [f["name"] for f in requests.get(server.base + "/folders", params={"hidden": "1"}).json()["folders"]]
    assert names == [".hidden", "link", "pics"]
    # A link is followed and reported by the folder it leads to.
    linked = requests.get(server.base + "/folders", params={"path": str(home / "link")}).json()
    assert (linked["path"], linked["images"], linked["folders"]) == (str(home / "pics"), 2,
                                                                      [{"images": 1, "name": "deeper"}])

    for path, status, text in (("relative", 400, "the path is not absolute"),
                               (str(home / "missing"), 404, "no such folder"),
                               (str(home / "top.jpeg"), 404, "not a folder")):
        r = requests.get(server.base + "/folders", params={"path": path})
        assert (r.status_code, r.headers["Content-Type"], r.text) == (status, "text/plain; charset=utf-8", text + "\n")
    assert "Error #01: no such folder" in server.out()


def test_images_detail_tells_each_state_and_reason_and_the_plain_listing_is_unchanged(start_server, tmp_path):
    gate = tmp_path / "gate"
    started = tmp_path / "started"
    started.mkdir()
    tools = tools_dir(tmp_path / "tools", {"pngquant-mod": f"""name="$({NAME_IN_FILE})"
touch '{started}'/"$name"
while [ ! -e '{gate}' ]; do sleep 0.05; done
case "$name" in *fail*) echo 'libpng: bad adaptive filter value' >&2; exit 1;; *same*) exit 0;; esac
head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.tmp" && mv "$1.tmp" "$1"
"""})
    server = start_server(args=["-binDir", str(tools)])
    folder = tmp_path / "pics"
    folder.mkdir()
    # N + 1 jobs start at once (the first names in byte order); the "wait" images come last, and at least two of
    # them wait on any machine (on one or two processors some of the named ones wait too, and run after the gate).
    jobs = server.processors() + 1
    names = ["changed.png", "fail.png", "ok.png", "same.png"]
    names += [f"wait{i:03d}.png" for i in range(max(2, jobs + 2 - len(names)))]
    for i, name in enumerate(names):
        (folder / name).write_bytes(named_png(name, 16, 16, seed=i))
    requests.post(server.base + "/include", data=json.dumps({"paths": [str(folder)]}))

    def detail():
        return requests.get(server.base + "/images", params={"detail": "1"}).json()["files"]

    def plain_of(files):
        """The listing without detail, as the service writes it."""
        detail_only = ("state", "error", "reason", "settings")
        return json.dumps({"files": [{k: v for k, v in f.items() if k not in detail_only} for f in files]},
                          separators=(",", ":"), sort_keys=True) + "\n"

    # Held at the gate: every job that may run is compressing, the rest wait (and stay waiting: no job ends).
    wait_until("the jobs to start", lambda: [f["state"] for f in detail()].count("compressing") == jobs, server)
    files = detail()
    assert {f["state"] for f in files} == {"compressing", "waiting"}
    assert requests.get(server.base + "/images").text == plain_of(files)
    assert all("error" not in f and "reason" not in f and "compressedSize" not in f for f in files)
    # One taken out of the queue is idle: it was never compressed.
    dequeued = next(f for f in files if f["state"] == "waiting" and "/wait" in f["path"])
    requests.post(server.base + "/restore", data=json.dumps({"ids": [dequeued["id"]]}), timeout=30)
    assert {f["id"]: f for f in detail()}[dequeued["id"]]["state"] == "idle"
    # The user saves a new version while the tools work on their copy.
    wait_until("the tools on changed.png", lambda: (started / "changed.png").exists(), server)
    new_version = png_bytes(20, 20, seed=99)
    (folder / "changed.png").write_bytes(new_version)

    gate.touch()
    wait_until("every outcome", lambda: not {f["state"] for f in detail()} & {"compressing", "waiting"}, server,
               timeout=60)
    by_name = {f["path"].rsplit("/", 1)[1]: f for f in detail()}
    outcomes = {n: (by_name[n]["state"], by_name[n].get("error"), by_name[n].get("reason"))
                for n in ("changed.png", "fail.png", "same.png", "ok.png")}
    assert outcomes == {
        "changed.png": ("failed", "COMPRESS_FAILED", "the file changed during compression"),
        "fail.png": ("failed", "COMPRESS_FAILED", "pngquant-mod: libpng: bad adaptive filter value"),
        "same.png": ("notSmaller", "COMPRESS_LARGER", None),
        "ok.png": ("compressed", None, None),
    }, outcomes
    assert (folder / "changed.png").read_bytes() == new_version
    assert by_name["ok.png"]["compressedSize"] == (folder / "ok.png").stat().st_size
    files = detail()
    assert requests.get(server.base + "/images").text == plain_of(files)

    # Restored, and said so; the plain listing still has no state.
    requests.post(server.base + "/restore", data=json.dumps({"ids": [by_name["ok.png"]["id"]]}))
    assert {f["id"]: f for f in detail()}[by_name["ok.png"]["id"]]["state"] == "restored"
    assert requests.get(server.base + "/images").text == plain_of(detail())


def test_a_folder_the_service_may_not_write_fails_with_that_reason(start_server, tmp_path):
    # The real tools. Root writes anywhere its permission bits say no: there the
    # folder is a file system mounted read-only.
    data = png_bytes(64, 48, seed=3)
    if os.geteuid() == 0:
        with small_tmpfs(tmp_path / "locked", "1m") as folder:
            (folder / "a.png").write_bytes(data)
            assert subprocess.run(["mount", "-o", "remount,ro", str(folder)]).returncode == 0
            check_read_only_reason(start_server(), folder, data)
    else:
        folder = tmp_path / "locked"
        folder.mkdir()
        (folder / "a.png").write_bytes(data)
        os.chmod(folder, 0o555)
        try:
            check_read_only_reason(start_server(), folder, data)
        finally:
            os.chmod(folder, 0o755)


def check_read_only_reason(server, folder, data):
    [image] = requests.post(server.base + "/include", data=json.dumps({"paths": [str(folder)]})).json()["files"]

    def detail():
        return requests.get(server.base + "/images?detail=1").json()["files"][0]
    wait_until("the failure", lambda: detail()["state"] == "failed", server)
    f = detail()
    assert (f["id"], f["error"], f["reason"]) == (image["id"], "COMPRESS_FAILED", "the folder is read-only")
    assert (folder / "a.png").read_bytes() == data
