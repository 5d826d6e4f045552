"""While more tools run than there are processors, the ones with the least work left share one."""
import os
import signal
import time

import pytest

from conftest import post, tools_dir
from images import png_bytes

ALLOWED = os.sched_getaffinity(0)


def eventually(ok, timeout=10.0):
    deadline = time.time() + timeout
    while not ok():
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


def cpus(pid):
    try:
        return os.sched_getaffinity(pid)
    except OSError:
        return None


@pytest.mark.skipif(len(ALLOWED) < 2 or len(ALLOWED) != os.cpu_count(),
                    reason="needs two processors or more, all of them this process's")
def test_the_smallest_images_share_a_processor_until_a_tool_ends(start_server, tmp_path):
    n = os.cpu_count()
    pids = tmp_path / "pids"
    pids.mkdir()
    # Each quantiser says who it is and sleeps, using next to no processor time, until it is ended.
    quantiser = f'b=$(basename "$1"); echo $$ > "{pids}/$b.t" && mv "{pids}/$b.t" "{pids}/$b"\nexec sleep 60\n'
    tools = tools_dir(tmp_path / "tools", {"pngquant-mod": quantiser})
    pics = tmp_path / "pics"
    pics.mkdir()
    # N + 1 images, larger by name: queue order alone would have the last two share.
    names = [f"{chr(ord('a') + i)}.png" for i in range(n + 1)]
    for i, name in enumerate(names):
        (pics / name).write_bytes(png_bytes(300 * (i + 1), 200, seed=i))
    server = start_server(args=["-binDir", str(tools)])
    post(server, "/include", {"paths": [str(pics)]})

    # N + 1 jobs, and so N + 1 tools, run at once.
    assert eventually(lambda: all((pids / name).exists() for name in names)), server.out()
    pid = {name: int((pids / name).read_text()) for name in names}
    last = {max(ALLOWED)}
    assert eventually(lambda: all(cpus(pid[m]) == last for m in names[:2])), {m: cpus(pid[m]) for m in names}
    assert all(cpus(pid[m]) == ALLOWED for m in names[2:]), {m: cpus(pid[m]) for m in names}

    # The largest ends: N tools on N processors, each free to go anywhere again.
    os.kill(pid[names[-1]], signal.SIGTERM)
    assert eventually(lambda: all(cpus(pid[m]) == ALLOWED for m in names[:-1])), {m: cpus(pid[m]) for m in names}
    for name in names[:-1]:
        os.kill(pid[name], signal.SIGTERM)
