"""While more tools run than there are processors, the ones with the least work left share one."""
import os
import signal
import time

import pytest

from conftest import post, tools_dir
from images import NAME_IN_FILE, named_png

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


needs_processors = pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two processors or more")


def gated_images(start_server, tmp_path, extra):
    """A service whose quantisers sleep until ended, given N + `extra` images larger by name, N being the
    processors the service counts. Returns (server, the pid files' folder, the image names)."""
    pids = tmp_path / "pids"
    pids.mkdir()
    # Each quantiser says who it is and sleeps, using next to no processor time, until it is ended.
    quantiser = (f'b=$({NAME_IN_FILE}); echo $$ > "{pids}/$b.t" && mv "{pids}/$b.t" "{pids}/$b"'
                 '\nexec sleep 60\n')
    tools = tools_dir(tmp_path / "tools", {"pngquant-mod": quantiser})
    server = start_server(args=["-binDir", str(tools)])
    if server.processors() != len(ALLOWED):
        pytest.skip(f"the service may use {server.processors()} of the {len(ALLOWED)} processors in its mask "
                    "(a cgroup quota): tools never outnumber them")
    pics = tmp_path / "pics"
    pics.mkdir()
    # Larger by name, so queue order alone would have the last two share; none larger than two others together.
    names = [f"{i:03d}.png" for i in range(server.processors() + extra)]
    for i, name in enumerate(names):
        (pics / name).write_bytes(named_png(name, 300 * (i + 3), 200, seed=i))
    post(server, "/include", {"paths": [str(pics)]})
    return server, pids, names


@needs_processors
def test_the_smallest_images_share_a_processor_until_a_tool_ends(start_server, tmp_path):
    server, pids, names = gated_images(start_server, tmp_path, 1)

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


@needs_processors
def test_images_of_like_sizes_are_not_held_to_one_processor_while_images_wait(start_server, tmp_path):
    server, pids, names = gated_images(start_server, tmp_path, 2)
    running = names[:-1]
    assert eventually(lambda: all((pids / name).exists() for name in running)), server.out()
    pid = {name: int((pids / name).read_text()) for name in running}
    # The largest image waits its turn: nobody is held, for longer than the share takes to look again.
    time.sleep(1.5)
    assert all(cpus(pid[m]) == ALLOWED for m in running), {m: cpus(pid[m]) for m in running}
    assert not (pids / names[-1]).exists()

    # The first ends and the waiting one starts: nothing waits, and the two smallest now share.
    os.kill(pid[names[0]], signal.SIGTERM)
    assert eventually(lambda: (pids / names[-1]).exists()), server.out()
    pid[names[-1]] = int((pids / names[-1]).read_text())
    last = {max(ALLOWED)}
    assert eventually(lambda: all(cpus(pid[m]) == last for m in names[1:3])), {m: cpus(pid[m]) for m in pid}
    assert all(cpus(pid[m]) == ALLOWED for m in names[3:]), {m: cpus(pid[m]) for m in pid}
    for name in names[1:]:
        os.kill(pid[name], signal.SIGTERM)
