"""One image's work never holds up requests about the others; racing calls on the same files lose nothing."""
import json
import random
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import requests

from conftest import tools_dir
from images import NAME_IN_FILE, named_png, png_bytes
from test_restart import listing, post


def gated_tools(tmp_path, gate):
    """Tools under which a.png's quantiser waits until `gate` exists (a.png must be a named_png); every other
    file is halved at once."""
    halve = 'head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.t" && mv "$1.t" "$1"'
    quantiser = f'case "$({NAME_IN_FILE})" in a.png) while [ ! -e "{gate}" ]; do sleep 0.05; done;; esac\n{halve}\n'
    return tools_dir(tmp_path / "tools", {"pngquant-mod": quantiser})


def test_a_blocked_job_and_a_restore_waiting_for_it_hold_up_nothing_else(start_server, tmp_path):
    gate = tmp_path / "gate"
    tools = gated_tools(tmp_path, gate)
    pics = tmp_path / "pics"
    pics.mkdir()
    a, b = named_png("a.png", 80, 60, seed=1), png_bytes(80, 60, seed=2)
    (pics / "a.png").write_bytes(a)
    (pics / "b.png").write_bytes(b)
    other = tmp_path / "other"
    other.mkdir()
    (other / "c.png").write_bytes(png_bytes(40, 30, seed=3))
    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(pics)]})
    ids = {f["path"]: f["id"] for f in listing(server)}
    id_a, id_b = ids[str(pics / "a.png")], ids[str(pics / "b.png")]
    # b is compressed; a's job waits at the gate.
    deadline = time.time() + 20
    while "compressedSize" not in next(f for f in listing(server) if f["id"] == id_b):
        assert time.time() < deadline, server.out()
        time.sleep(0.05)
    assert server.wait_for_output("compress ... " + str(pics / "a.png"))

    with ThreadPoolExecutor(1) as pool:
        restore = pool.submit(requests.post, server.base + "/restore", data=json.dumps({"ids": [id_a]}), timeout=60)
        time.sleep(0.3)  # let the restore reach a's lock
        assert not restore.done()
        replies = [
            requests.get(server.base + "/images", timeout=10),
            requests.get(f"{server.base}/image/{id_b}/original", timeout=10),
            requests.post(server.base + "/include", data=json.dumps({"paths": [str(other)]}), timeout=10),
            requests.post(server.base + "/compress", data=json.dumps({"ids": [id_b]}), timeout=10),
            requests.post(server.base + "/remove", data=json.dumps({"ids": [str(other / "c.png")]}), timeout=10),
        ]
        assert [r.status_code for r in replies] == [200] * 5
        assert replies[1].content == b
        assert [f["path"] for f in replies[2].json()["files"]] == [str(other / "c.png")]
        assert not gate.exists() and not restore.done()  # all of it answered while a's job still waits
        gate.touch()
        assert restore.result().status_code == 200
    assert (pics / "a.png").read_bytes() == a
    assert "compressedSize" not in next(f for f in listing(server) if f["id"] == id_a)


def test_a_large_include_does_not_hold_up_listings(start_server, tmp_path):
    # Tiny files that are not images: every job fails at once, without a tool.
    big = tmp_path / "big"
    for d in range(20):
        folder = big / f"d{d:02}"
        folder.mkdir(parents=True)
        for i in range(1000):
            (folder / f"{i:04}.png").write_bytes(b"x")
    server = start_server(args=["-binDir", str(tools_dir(tmp_path / "tools", {}))])
    post(server, "/include", {"paths": [str(tmp_path / "none")]})  # warm up the connection pool
    include_done = threading.Event()
    reads = []

    def reader():
        with requests.Session() as s:
            while not include_done.is_set():
                start = time.time()
                r = s.get(server.base + "/images", timeout=60)
                reads.append((start, time.time(), r.status_code))

    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.1)
    started = time.time()
    r = requests.post(server.base + "/include", data=json.dumps({"paths": [str(big)]}), timeout=300)
    ended = time.time()
    include_done.set()
    t.join()
    assert r.status_code == 200 and len(r.json()["files"]) == 20000
    during = [(s, e, c) for s, e, c in reads if started <= s < ended]
    print(f"include {ended - started:.3f} s, {len(during)} listings during it")
    # Listings went on while the include ran: several asked and answered
    # inside it, and no more than the one under way as its reply went out
    # answered after it.
    inside = [(s, e) for s, e, _ in during if e <= ended]
    late = [(s, e) for s, e, _ in during if e > ended]
    assert len(inside) >= 3, (len(inside), ended - started)
    assert len(late) <= 1, (late, ended)
    assert all(c == 200 for _, _, c in reads)


def test_racing_calls_on_the_same_files_lose_no_original(start_server, tmp_path):
    pics = tmp_path / "pics"
    pics.mkdir()
    originals = {}
    for i in range(20):
        p = pics / f"{i:02}.png"
        originals[str(p)] = png_bytes(32 + i, 24, seed=i)
        p.write_bytes(originals[str(p)])
    log = tmp_path / "calls.log"
    tools = tools_dir(tmp_path / "tools", {
        "pngquant-mod": f'echo x >> "{log}"; head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.t" && mv "$1.t" "$1"\n'})
    server = start_server(args=["-binDir", str(tools)])
    paths = sorted(originals)
    duration = 20
    stop = time.time() + duration
    errors = []

    def worker(seed):
        rnd = random.Random(seed)
        with requests.Session() as s:
            while time.time() < stop:
                action = rnd.choice(["/include", "/compress", "/restore", "/remove"])
                keys = rnd.sample(paths, rnd.randint(1, 5))
                if action == "/include":
                    body = {"paths": [str(pics)] if rnd.random() < 0.3 else keys}
                else:
                    ids = [f["id"] for f in s.get(server.base + "/images", timeout=60).json()["files"]
                           if f["path"] in keys]
                    body = {"ids": ids + keys[:1]}
                r = s.post(server.base + action, data=json.dumps(body), timeout=60)
                if r.status_code != 200:
                    errors.append((action, r.status_code))

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(worker, range(8)))
    assert not errors

    # Each file registered at most once.
    files = listing(server)
    assert len({f["path"] for f in files}) == len(files)
    # Let the last jobs end (no tool call for a second), then put every original back.
    size = -1
    while log.exists() and log.stat().st_size != size:
        size = log.stat().st_size
        time.sleep(1)
    post(server, "/include", {"paths": [str(pics)]})
    post(server, "/restore", {"ids": paths})
    for p, original in originals.items():
        assert open(p, "rb").read() == original, p
    assert not [l for l in server.out().splitlines() if "| ERRO " in l or "| CRIT " in l]
