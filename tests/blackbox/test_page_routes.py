"""The routes behind the page, without a browser (so they also run under the
sanitizers): the page's files, the folder listing, and the image states."""
import json
import re

import requests

from conftest import tools_dir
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


def test_images_detail_tells_each_state_and_the_plain_listing_is_unchanged(start_server, tmp_path):
    gate = tmp_path / "gate"
    tools = tools_dir(tmp_path / "tools", {"pngquant-mod": f"""while [ ! -e '{gate}' ]; do sleep 0.05; done
case "$({NAME_IN_FILE})" in *fail*) exit 1;; *same*) exit 0;; esac
head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.tmp" && mv "$1.tmp" "$1"
"""})
    server = start_server(args=["-binDir", str(tools)])
    folder = tmp_path / "pics"
    folder.mkdir()
    names = ["fail.png", "ok.png", "same.png"] + [f"wait{i}.png" for i in range(40)]
    for i, name in enumerate(names):
        (folder / name).write_bytes(named_png(name, 16, 16, seed=i))
    requests.post(server.base + "/include", data=json.dumps({"paths": [str(folder)]}))

    def detail():
        return requests.get(server.base + "/images", params={"detail": "1"}).json()["files"]

    def plain_of(files):
        """The listing without detail, as the service writes it."""
        detail_only = ("state", "error", "settings")
        return json.dumps({"files": [{k: v for k, v in f.items() if k not in detail_only} for f in files]},
                          separators=(",", ":"), sort_keys=True) + "\n"

    # Held at the gate: the jobs that started are compressing, the rest wait.
    wait_until("the jobs to start", lambda: {f["state"] for f in detail()} == {"compressing", "waiting"}, server)
    files = detail()
    assert requests.get(server.base + "/images").text == plain_of(files)
    assert all("error" not in f and "compressedSize" not in f for f in files)

    gate.touch()
    wait_until("every outcome", lambda: not {f["state"] for f in detail()} & {"compressing", "waiting"}, server,
               timeout=60)
    by_name = {f["path"].rsplit("/", 1)[1]: f for f in detail()}
    assert (by_name["fail.png"]["state"], by_name["fail.png"]["error"]) == ("failed", "COMPRESS_FAILED")
    assert (by_name["same.png"]["state"], by_name["same.png"]["error"]) == ("notSmaller", "COMPRESS_LARGER")
    assert by_name["ok.png"]["state"] == "compressed" and "error" not in by_name["ok.png"]
    assert by_name["ok.png"]["compressedSize"] == (folder / "ok.png").stat().st_size
    files = detail()
    assert requests.get(server.base + "/images").text == plain_of(files)

    # Restored: idle.
    requests.post(server.base + "/restore", data=json.dumps({"ids": [by_name["ok.png"]["id"]]}))
    assert {f["id"]: f for f in detail()}[by_name["ok.png"]["id"]]["state"] == "idle"
