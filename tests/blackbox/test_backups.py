"""A backup is put back only when it is what its record says, and records stay truthful when the cache disk is full."""
import os

import pytest
import requests

from conftest import small_tmpfs
from images import png_bytes
from test_restart import backup_of, cache_name, calls, fake_tools, listing, post, wait_compressed


def compressed_once(start_server, tmp_path, tools, img, cache=None):
    """Compresses `img` with a service that is stopped afterwards; returns the compressed bytes."""
    args = ["-binDir", str(tools)] + (["-cacheDir", str(cache)] if cache else [])
    first = start_server(args=args)
    post(first, "/include", {"paths": [str(img)]})
    wait_compressed(first, 1)
    first.stop()
    return img.read_bytes()


def record_of(backup):
    return backup.with_name(backup.name + ".rec")


def shorten(backup):
    backup.write_bytes(backup.read_bytes()[:4096])


def flip_a_byte(backup):
    data = bytearray(backup.read_bytes())
    data[len(data) // 2] ^= 1
    backup.write_bytes(bytes(data))


@pytest.mark.parametrize("at_start", [False, True], ids=["restore", "start-up recovery"])
@pytest.mark.parametrize("damage,seen_by_size", [(shorten, True), (flip_a_byte, False)],
                         ids=["short backup", "same size, other bytes"])
def test_a_damaged_backup_is_never_put_back_and_the_log_says_why(start_server, tmp_path, damage, seen_by_size,
                                                                 at_start):
    tools, log = fake_tools(tmp_path)
    original = png_bytes(200, 150)
    img = tmp_path / "photo.png"
    img.write_bytes(original)
    result = compressed_once(start_server, tmp_path, tools, img)
    backup = tmp_path / "cache" / "backup" / cache_name(img)  # the cache folder the services of a test share
    damage(backup)
    damaged = backup.read_bytes()
    if at_start:
        # As if the service died in a restore: the next start is to finish it.
        rec = record_of(backup)
        rec.write_text(rec.read_text().replace("state compressed", "state restoring"))

    server = start_server(args=["-binDir", str(tools)])
    errors = [line for line in server.out().splitlines() if "ERRO" in line and str(backup) in line]
    assert bool(errors) == at_start, server.out()
    assert img.read_bytes() == result
    files = post(server, "/include", {"paths": [str(img)]}).json()["files"]
    assert files[0]["compressedSize"] == len(result)
    assert ("originalUnavailable" in files[0]) == seen_by_size

    post(server, "/restore", {"ids": [files[0]["id"]]})
    assert img.read_bytes() == result  # the current file is kept
    assert backup.read_bytes() == damaged
    why = listing(server)[0]["originalUnavailable"]
    assert str(backup) in why, why
    assert any("ERRO" in line and str(backup) in line and str(img) in line for line in server.out().splitlines())
    reply = requests.get(f"{server.base}/image/{files[0]['id']}/original")
    assert reply.status_code == 404  # nobody's original is served
    # Never compressed again, nor backed up as an original.
    ran = calls(log)
    post(server, "/compress", {"ids": [files[0]["id"]]})
    assert server.wait_for_output(f"compress !!! {img} already compressed")
    assert calls(log) == ran
    assert sorted(p.name for p in backup.parent.iterdir()) == [backup.name, record_of(backup).name]


def test_a_missing_backup_leaves_the_output_compressed_and_never_backed_up(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    img = tmp_path / "photo.png"
    img.write_bytes(png_bytes(120, 90))
    result = compressed_once(start_server, tmp_path, tools, img)
    ran = calls(log)
    server = start_server(args=["-binDir", str(tools)])
    backup = backup_of(server, img)
    backup.unlink()

    files = post(server, "/include", {"paths": [str(img)]}).json()["files"]
    assert files[0]["compressedSize"] == len(result)
    assert str(backup) in files[0]["originalUnavailable"] and "missing" in files[0]["originalUnavailable"]
    assert any("ERRO" in line and str(backup) in line for line in server.out().splitlines()), server.out()
    post(server, "/restore", {"ids": [files[0]["id"]]})
    post(server, "/compress", {"ids": [files[0]["id"]]})
    assert server.wait_for_output(f"compress !!! {img} already compressed")
    assert img.read_bytes() == result
    assert calls(log) == ran
    assert not backup.exists()
    assert listing(server)[0]["compressedSize"] == len(result)
    # Another service, another include: the same.
    server.stop()
    again = start_server(args=["-binDir", str(tools)])
    assert "compressedSize" in post(again, "/include", {"paths": [str(img)]}).json()["files"][0]
    assert calls(log) == ran and not backup.exists()


def test_a_record_of_an_earlier_version_without_the_originals_hash_still_restores(start_server, tmp_path):
    tools, _ = fake_tools(tmp_path)
    original = png_bytes(120, 90)
    img = tmp_path / "photo.png"
    img.write_bytes(original)
    compressed_once(start_server, tmp_path, tools, img)
    server = start_server(args=["-binDir", str(tools)])
    rec = record_of(backup_of(server, img))
    lines = rec.read_text().splitlines(keepends=True)
    assert any(line.startswith("original_sha256 ") for line in lines)
    rec.write_text("".join(line for line in lines if not line.startswith(("original_sha256 ", "put_back_name "))))
    files = post(server, "/include", {"paths": [str(img)]}).json()["files"]
    assert "compressedSize" in files[0] and "originalUnavailable" not in files[0]
    post(server, "/restore", {"ids": [files[0]["id"]]})
    assert img.read_bytes() == original


FILL_CACHE = 'dd if=/dev/zero of="$(dirname "$(dirname "$(dirname "$1")")")/filler" bs=4096 2>/dev/null'


def test_a_full_cache_disk_at_the_results_record_leaves_a_record_the_next_start_reads(start_server, tmp_path):
    # The quantiser halves its copy, then fills the cache disk while the fill file exists.
    fill = tmp_path / "fill"
    tools, log = fake_tools(tmp_path, quantiser='head -c $(( $(wc -c < "$1") / 2 )) "$1" > "$1.t" && mv "$1.t" "$1"; '
                                               f'if [ -e "{fill}" ]; then {FILL_CACHE}; fi; true')
    with small_tmpfs(tmp_path / "small-cache", "1m") as cache:
        original = png_bytes(120, 90)
        img = tmp_path / "photo.png"
        img.write_bytes(original)
        fill.touch()
        server = start_server(args=["-binDir", str(tools), "-cacheDir", str(cache)])
        post(server, "/include", {"paths": [str(img)]})
        assert server.wait_for_output(f"compress !!! {img}", timeout=20), server.out()
        assert img.read_bytes() == original
        server.stop()
        fill.unlink()
        (cache / "filler").unlink()

        again = start_server(args=["-binDir", str(tools), "-cacheDir", str(cache)])
        assert f"compression of {img} had been interrupted; the original was left at its path" in again.out()
        files = post(again, "/include", {"paths": [str(img)]}).json()["files"]
        assert "compressedSize" not in files[0]
        wait_compressed(again, 1)
        post(again, "/restore", {"ids": [files[0]["id"]]})
        assert img.read_bytes() == original
        assert (cache / "backup" / cache_name(img)).read_bytes() == original
        again.stop()


def test_a_full_cache_disk_in_a_restore_leaves_records_the_next_start_reads(start_server, tmp_path):
    tools, log = fake_tools(tmp_path)
    with small_tmpfs(tmp_path / "small-cache", "1m") as cache:
        original = png_bytes(120, 90)
        img = tmp_path / "photo.png"
        img.write_bytes(original)
        server = start_server(args=["-binDir", str(tools), "-cacheDir", str(cache)])
        post(server, "/include", {"paths": [str(img)]})
        wait_compressed(server, 1)
        (cache / "filler").write_bytes(b"\0" * (os.statvfs(cache).f_bavail * os.statvfs(cache).f_frsize))
        post(server, "/restore", {"ids": ["1"]})
        assert img.read_bytes() == original
        assert "compressedSize" not in listing(server)[0]
        assert f"record of {img} not written" in server.out()
        # Until the record says the original is back, nothing backs the file up again.
        ran = len(calls(log))
        post(server, "/compress", {"ids": ["1"]})
        assert server.wait_for_output(f"compress !!! {img}"), server.out()
        assert len(calls(log)) == ran and img.read_bytes() == original
        server.stop()
        (cache / "filler").unlink()

        # The record on disk is the one before the restore; the file at the path is not what it describes.
        again = start_server(args=["-binDir", str(tools), "-cacheDir", str(cache)])
        files = post(again, "/include", {"paths": [str(img)]}).json()["files"]
        assert "compressedSize" not in files[0]
        wait_compressed(again, 1)
        assert not (cache / "backup" / (cache_name(img) + ".1")).exists()  # the same original: no generation
        post(again, "/restore", {"ids": [files[0]["id"]]})
        assert img.read_bytes() == original
        again.stop()
