"""Settings a person can choose: saved per user, changed over HTTP, given for one call, and what each does to the
files the service leaves (kept dates, qualities, lossless mode, location removed)."""
import json
import os
import re
import stat
import struct
import subprocess
import time
import zlib

import pytest
import requests

from conftest import run_client, tools_dir
from images import _chunk, jpeg_bytes, png_bytes

DEFAULTS = {"jpegQuality": 67, "keepDates": False, "mode": "lossy", "pngQuality": "10-98", "stripLocation": False}


def saved(settings, settle=2):
    """What GET /settings shows: the image settings and the watcher's settle time."""
    return dict(settings, watchSettleSeconds=settle)


def config_env(tmp_path):
    return {"XDG_CONFIG_HOME": str(tmp_path / "config")}


def settings_file(tmp_path):
    return tmp_path / "config" / "compress-server" / "settings.json"


def get_settings(server):
    r = requests.get(server.base + "/settings")
    assert r.status_code == 200, r.text
    return r.json()


def post_json(server, route, body):
    return requests.post(server.base + route, data=json.dumps(body) if not isinstance(body, str) else body)


def images(server):
    return {f["path"]: f for f in requests.get(server.base + "/images?detail=1").json()["files"]}


def wait_settled(server, paths, timeout=120):
    """Waits until no image of `paths` is waiting or compressing; returns their detail objects."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        listed = images(server)
        if all(str(p) in listed and listed[str(p)]["state"] not in ("waiting", "compressing") for p in paths):
            return {p: listed[str(p)] for p in paths}
        time.sleep(0.05)
    raise AssertionError(f"not settled: {images(server)}\n{server.out()}")


def include(server, paths, settings=None):
    body = {"paths": [str(p) for p in paths]}
    if settings is not None:
        body["settings"] = settings
    r = post_json(server, "/include", body)
    assert r.status_code == 200, r.text
    return r.json()


# ---- Metadata written and read by hand, so that the tests need no metadata library of their own.

def _ifd(entries, next_offset, base):
    """A little-endian TIFF IFD at offset `base`: entries are (tag, type, count, value bytes)."""
    out, extra = struct.pack("<H", len(entries)), b""
    data_at = base + 2 + 12 * len(entries) + 4
    for tag, kind, count, value in sorted(entries):
        if len(value) <= 4:
            out += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
        else:
            out += struct.pack("<HHII", tag, kind, count, data_at + len(extra))
            extra += value + (b"\0" if len(value) % 2 else b"")
    return out + struct.pack("<I", next_offset) + extra


def exif_tiff():
    """A TIFF block with IFD0 (Make "TestCam", Orientation 6) pointing at a GPS IFD (latitude N 51/1 30/1 0/1)."""
    make = b"TestCam\0"
    ifd0_len = 2 + 12 * 3 + 4 + len(make)
    gps_at = 8 + ifd0_len
    ifd0 = _ifd([(0x010F, 2, len(make), make), (0x0112, 3, 1, struct.pack("<H", 6)),
                 (0x8825, 4, 1, struct.pack("<I", gps_at))], 0, 8)
    gps = _ifd([(0x0001, 2, 2, b"N\0"), (0x0002, 5, 3, struct.pack("<6I", 51, 1, 30, 1, 0, 1))], 0, gps_at)
    return b"II*\0" + struct.pack("<I", 8) + ifd0 + gps


def read_ifd0(tiff):
    """{tag: raw 4-byte value or offset} of a TIFF block's IFD0, and the GPS IFD's tag set (empty when none)."""
    order = "<" if tiff[:2] == b"II" else ">"
    (at,) = struct.unpack(order + "I", tiff[4:8])
    (n,) = struct.unpack(order + "H", tiff[at:at + 2])
    tags = {}
    for i in range(n):
        tag, kind, count, value = struct.unpack(order + "HHI4s", tiff[at + 2 + 12 * i:at + 14 + 12 * i])
        tags[tag] = (kind, count, value)
    gps = set()
    if 0x8825 in tags:
        (g,) = struct.unpack(order + "I", tags[0x8825][2])
        (m,) = struct.unpack(order + "H", tiff[g:g + 2])
        gps = {struct.unpack(order + "H", tiff[g + 2 + 12 * i:g + 4 + 12 * i])[0] for i in range(m)}
    make = None
    if 0x010F in tags:
        kind, count, value = tags[0x010F]
        off = struct.unpack(order + "I", value)[0] if count > 4 else None
        make = (tiff[off:off + count] if off is not None else value[:count]).rstrip(b"\0")
    orientation = struct.unpack(order + "H", tags[0x0112][2][:2])[0] if 0x0112 in tags else None
    return {"make": make, "orientation": orientation, "gps": gps, "gps_pointer": 0x8825 in tags}


XMP = (b'<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>'
       b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description rdf:about="" xmlns:exif="http://ns.adobe.com/exif/1.0/" '
       b'xmlns:xmp="http://ns.adobe.com/xap/1.0/" exif:GPSLatitude="51,30.0N" exif:GPSLongitude="0,7.5W" '
       b'xmp:CreatorTool="TestTool"/></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')


def jpeg_with_metadata(width=160, height=120, seed=5, quality=95):
    """A JPEG whose APP1 segments hold EXIF (camera, orientation, GPS) and XMP (GPS and a creator tool)."""
    plain = jpeg_bytes(width, height, seed, quality)
    exif = b"Exif\0\0" + exif_tiff()
    xmp = b"http://ns.adobe.com/xap/1.0/\0" + XMP
    segs = b"".join(b"\xff\xe1" + struct.pack(">H", len(p) + 2) + p for p in (exif, xmp))
    return plain[:2] + segs + plain[2:]


def jpeg_segments(data):
    """The marker segments before the scan: [(marker, payload)]."""
    assert data[:2] == b"\xff\xd8"
    pos, out = 2, []
    while pos < len(data):
        marker = data[pos + 1]
        (length,) = struct.unpack(">H", data[pos + 2:pos + 4])
        out.append((marker, data[pos + 4:pos + 2 + length]))
        if marker == 0xDA:
            break
        pos += 2 + length
    return out


def jpeg_metadata(data):
    exif = xmp = None
    for marker, payload in jpeg_segments(data):
        if marker == 0xE1 and payload.startswith(b"Exif\0\0"):
            exif = read_ifd0(payload[6:])
        if marker == 0xE1 and payload.startswith(b"http://ns.adobe.com/xap/1.0/\0"):
            xmp = payload
    return exif, xmp


def decode_jpeg(data):
    return subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, check=True).stdout


def png_chunks(data):
    pos, out = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        out.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return out


# ---- The settings themselves.

BAD_VALUES = [
    ({"jpegQuality": 0}, "jpegQuality"),
    ({"jpegQuality": 101}, "jpegQuality"),
    ({"jpegQuality": "80"}, "jpegQuality"),
    ({"jpegQuality": 80.5}, "jpegQuality"),
    ({"pngQuality": "90-40"}, "pngQuality"),
    ({"pngQuality": "10-101"}, "pngQuality"),
    ({"pngQuality": "-1-50"}, "pngQuality"),
    ({"pngQuality": "10"}, "pngQuality"),
    ({"pngQuality": "10-98; rm -rf ~"}, "pngQuality"),
    ({"pngQuality": 50}, "pngQuality"),
    ({"mode": "fast"}, "mode"),
    ({"keepDates": "yes"}, "keepDates"),
    ({"stripLocation": 1}, "stripLocation"),
    ({"keepDates": True, "colour": "blue"}, "colour"),  # a good member does not pass with a bad one
]


def test_settings_are_read_changed_and_refused_whole(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    assert get_settings(server) == saved(DEFAULTS)
    assert not settings_file(tmp_path).exists()
    for body, member in BAD_VALUES:
        r = post_json(server, "/settings", body)
        assert r.status_code == 400 and member in r.text, (body, r.status_code, r.text)
        assert get_settings(server) == saved(DEFAULTS), body
    assert post_json(server, "/settings", "[1]").status_code == 400
    assert not settings_file(tmp_path).exists(), "a refused change wrote the file"

    r = post_json(server, "/settings", {"jpegQuality": 80, "PNGQUALITY": "40-90"})
    assert r.status_code == 200, r.text
    want = dict(DEFAULTS, jpegQuality=80, pngQuality="40-90")
    assert r.text == json.dumps(saved(want), separators=(",", ":")) + "\n"  # the whole object, members sorted
    assert post_json(server, "/settings", {"mode": "lossless", "keepDates": True}).json() == saved(dict(
        want, mode="lossless", keepDates=True))
    want = dict(want, mode="lossless", keepDates=True)
    assert get_settings(server) == saved(want)
    path = settings_file(tmp_path)
    assert json.loads(path.read_text()) == want
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert [p.name for p in path.parent.iterdir()] == ["settings.json"], "a temporary file was left"

    # Kept across a restart; a damaged file starts with the defaults and is kept aside at the next save.
    server.stop()
    server = start_server(env=config_env(tmp_path))
    assert get_settings(server) == saved(want)
    server.stop()
    path.write_text('{"jpegQuality": 80,')
    server = start_server(env=config_env(tmp_path))
    assert get_settings(server) == saved(DEFAULTS)
    assert re.search(r"WARN .*settings file cannot be used", server.out()), server.out()
    assert post_json(server, "/settings", {"stripLocation": True}).status_code == 200
    assert (path.parent / "settings.json.bad").read_text() == '{"jpegQuality": 80,'
    assert json.loads(path.read_text()) == dict(DEFAULTS, stripLocation=True)


def test_settings_folder_is_private_or_not_used(start_server, tmp_path):
    # A folder another account may write in is not trusted with the settings; they are kept in memory.
    (tmp_path / "config").mkdir()
    os.chmod(tmp_path / "config", 0o777)
    server = start_server(env=config_env(tmp_path))
    assert re.search(r"WARN .*settings are kept in memory only", server.out()), server.out()
    assert post_json(server, "/settings", {"jpegQuality": 70}).json()["jpegQuality"] == 70
    assert not settings_file(tmp_path).exists()
    server.stop()
    # With no home at all, the same.
    server = start_server(env={"HOME": None, "XDG_CONFIG_HOME": None})
    assert re.search(r"WARN .*HOME is not set: settings are kept in memory only", server.out()), server.out()
    assert post_json(server, "/settings", {"keepDates": True}).json()["keepDates"] is True


# ---- What the tools are run with.

RECORD = """for a; do [ -f "$a" ] && p="$a"; done
printf '%s' "$(basename "$0")" >> "$LOG"
for a; do [ "$a" = "$p" ] && a=FILE; case "$a" in --output=*) a=--output=FILE ;; esac; printf ' %s' "$a" >> "$LOG"; done
echo >> "$LOG"
case "$0" in *cjpeg-mod|*jpegtran) cat "$p" ;; esac
"""

COMMAND_LINES = [
    # saved settings, the call's settings, the tools' command lines
    (None, None, {"png": ["pngquant-mod FILE --output=FILE --quality=10-98 -f", "advpng -z -3 FILE"],
                  "jpg": ["cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 FILE"]}),
    ({"jpegQuality": 80, "pngQuality": "40-90"}, None,
     {"png": ["pngquant-mod FILE --output=FILE --quality=40-90 -f", "advpng -z -3 FILE"],
      "jpg": ["cjpeg-mod -optimize -quality 80 -sample 1x1 -quant-table 3 FILE"]}),
    ({"jpegQuality": 80}, {"mode": "lossless"},
     {"png": ["advdef -z -3 FILE"], "jpg": ["jpegtran -copy all -optimize FILE"]}),
    ({"mode": "lossless"}, {"mode": "lossy", "jpegQuality": 1, "pngQuality": "0-0"},
     {"png": ["pngquant-mod FILE --output=FILE --quality=0-0 -f", "advpng -z -3 FILE"],
      "jpg": ["cjpeg-mod -optimize -quality 1 -sample 1x1 -quant-table 3 FILE"]}),
]


@pytest.mark.parametrize("saved,call,want", COMMAND_LINES)
def test_tools_run_with_the_settings(start_server, tmp_path, saved, call, want):
    log = tmp_path / "tools.log"
    tools = tools_dir(tmp_path / "tools", {}, default=RECORD.replace("$LOG", str(log)))
    server = start_server(args=["-binDir", str(tools)], env=config_env(tmp_path))
    if saved:
        assert post_json(server, "/settings", saved).status_code == 200
    pics = tmp_path / "pics"
    pics.mkdir()
    (pics / "a.png").write_bytes(png_bytes())
    include(server, [pics / "a.png"], call)
    wait_settled(server, [pics / "a.png"])
    png_lines = log.read_text().splitlines()
    log.write_text("")
    (pics / "b.jpg").write_bytes(jpeg_bytes())
    include(server, [pics / "b.jpg"], call)
    wait_settled(server, [pics / "b.jpg"])
    assert {"png": png_lines, "jpg": log.read_text().splitlines()} == want
    # The tools left the files as they were: not smaller, nothing recorded as made.
    assert all("settings" not in f for f in images(server).values())


def test_a_bad_call_setting_refuses_the_whole_call(start_server, tmp_path):
    gate = tmp_path / "gate"
    tools = tools_dir(tmp_path / "tools", {}, default=f'while [ ! -e "{gate}" ]; do sleep 0.02; done\n')
    server = start_server(args=["-binDir", str(tools)], env=config_env(tmp_path))
    pics = tmp_path / "pics"
    pics.mkdir()
    (pics / "a.png").write_bytes(png_bytes())
    for settings in ({"jpegQuality": 0}, {"nope": True}, "lossless"):
        r = post_json(server, "/include", {"paths": [str(pics)], "settings": settings})
        assert r.status_code == 400, (settings, r.status_code)
        assert images(server) == {}, settings
    gate.touch()
    include(server, [pics])
    wait_settled(server, [pics / "a.png"])
    assert images(server)[str(pics / "a.png")]["state"] == "notSmaller"
    r = post_json(server, "/compress", {"ids": [str(pics / "a.png")], "settings": {"mode": "both"}})
    assert r.status_code == 400 and "mode" in r.text
    assert images(server)[str(pics / "a.png")]["state"] == "notSmaller", "a refused call queued the image"


# ---- What the real tools make of each setting.

def test_keep_dates_and_quality_with_the_real_tools(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    pics = tmp_path / "pics"
    pics.mkdir()
    old = 1_500_000_000_123_456_789
    data = jpeg_bytes(320, 240, seed=7, quality=98)
    for name in ("kept.jpg", "plain.jpg", "q90.jpg"):
        (pics / name).write_bytes(data)
        os.utime(pics / name, ns=(old, old))
    include(server, [pics / "kept.jpg"], {"keepDates": True})
    include(server, [pics / "plain.jpg"])
    include(server, [pics / "q90.jpg"], {"jpegQuality": 90})
    got = wait_settled(server, [pics / n for n in ("kept.jpg", "plain.jpg", "q90.jpg")])
    assert all(f["state"] == "compressed" for f in got.values()), got
    assert os.stat(pics / "kept.jpg").st_mtime_ns == old
    assert os.stat(pics / "plain.jpg").st_mtime_ns != old
    assert os.path.getsize(pics / "q90.jpg") > os.path.getsize(pics / "plain.jpg")
    assert got[pics / "kept.jpg"]["settings"] == dict(DEFAULTS, keepDates=True)
    assert got[pics / "q90.jpg"]["settings"] == dict(DEFAULTS, jpegQuality=90)
    assert got[pics / "plain.jpg"]["settings"] == DEFAULTS
    # The record keeps what made each file: a new run lists the same.
    server.stop()
    server = start_server(env=config_env(tmp_path))
    include(server, [pics])
    listed = images(server)
    assert listed[str(pics / "q90.jpg")]["settings"]["jpegQuality"] == 90
    assert listed[str(pics / "kept.jpg")]["settings"]["keepDates"] is True
    assert listed[str(pics / "plain.jpg")]["settings"] == DEFAULTS


def test_lossless_keeps_every_pixel_and_chunk(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    assert post_json(server, "/settings", {"mode": "lossless"}).status_code == 200
    pics = tmp_path / "pics"
    pics.mkdir()
    colour = [(b"gAMA", struct.pack(">I", 45455)), (b"cHRM", bytes(range(32))), (b"sRGB", b"\x00"),
              (b"eXIf", exif_tiff())]
    png = png_bytes(200, 150, seed=3, extra_chunks=colour)
    jpg = jpeg_with_metadata(240, 180)
    (pics / "a.png").write_bytes(png)
    (pics / "b.jpg").write_bytes(jpg)
    include(server, [pics])
    got = wait_settled(server, [pics / "a.png", pics / "b.jpg"])
    assert all(f["state"] == "compressed" and f["settings"]["mode"] == "lossless" for f in got.values()), got

    out_png = (pics / "a.png").read_bytes()
    assert len(out_png) < len(png)
    before, after = png_chunks(png), png_chunks(out_png)
    assert [c for c in before if c[0] != b"IDAT"] == [c for c in after if c[0] != b"IDAT"]
    assert zlib.decompress(b"".join(d for k, d in after if k == b"IDAT")) == \
        zlib.decompress(b"".join(d for k, d in before if k == b"IDAT"))

    out_jpg = (pics / "b.jpg").read_bytes()
    assert len(out_jpg) <= len(jpg)
    assert decode_jpeg(out_jpg) == decode_jpeg(jpg)
    assert jpeg_metadata(out_jpg) == jpeg_metadata(jpg)


@pytest.mark.parametrize("mode", ["lossy", "lossless"])
def test_strip_location_removes_gps_and_keeps_the_rest(start_server, tmp_path, mode):
    server = start_server(env=config_env(tmp_path))
    pics = tmp_path / "pics"
    pics.mkdir()
    jpg = jpeg_with_metadata()
    (pics / "a.jpg").write_bytes(jpg)
    exif, xmp = jpeg_metadata(jpg)
    assert exif["gps"] and b"GPSLatitude" in xmp  # the fixture has what is to be removed
    ids = {f["path"]: f["id"] for f in include(server, [pics], {"stripLocation": True, "mode": mode})["files"]}
    got = wait_settled(server, [pics / "a.jpg"])[pics / "a.jpg"]
    assert got["state"] == "compressed" and got["settings"]["stripLocation"] is True, got
    out_exif, out_xmp = jpeg_metadata((pics / "a.jpg").read_bytes())
    assert out_exif == {"make": b"TestCam", "orientation": 6, "gps": set(), "gps_pointer": False}
    if out_xmp is not None:  # lossless keeps the XMP packet; the lossy encoder keeps EXIF only
        assert b"GPS" not in out_xmp and b"TestTool" in out_xmp
    assert mode == "lossy" or out_xmp is not None
    # The original, as the backup keeps it, still knows where it was taken.
    original = requests.get(f"{server.base}/image/{ids[str(pics / 'a.jpg')]}/original").content
    assert original == jpg


def png_with_metadata():
    xmp = b"XML:com.adobe.xmp\0\0\0\0\0" + XMP
    return png_bytes(200, 150, seed=9, extra_chunks=[(b"eXIf", exif_tiff()), (b"iTXt", xmp)])


def png_metadata(data):
    exif = [read_ifd0(v) for k, v in png_chunks(data) if k == b"eXIf"]
    xmp = [v for k, v in png_chunks(data) if k == b"iTXt" and v.startswith(b"XML:com.adobe.xmp\0")]
    return exif, xmp


def test_strip_location_of_a_png_keeps_its_exif_chunk(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    pics = tmp_path / "pics"
    pics.mkdir()
    png = png_with_metadata()
    (pics / "a.png").write_bytes(png)
    include(server, [pics], {"stripLocation": True, "mode": "lossless"})
    got = wait_settled(server, [pics / "a.png"])[pics / "a.png"]
    assert got["state"] == "compressed", got
    out = (pics / "a.png").read_bytes()
    exif, xmp = png_metadata(out)
    # Still an eXIf chunk (the form viewers read the orientation from), without the GPS directory.
    assert exif == [{"make": b"TestCam", "orientation": 6, "gps": set(), "gps_pointer": False}]
    assert len(xmp) == 1 and b"GPS" not in xmp[0] and b"TestTool" in xmp[0]
    assert not any(k in (b"zTXt", b"tEXt") for k, _ in png_chunks(out))
    # The pixels are the original's.
    idat = lambda d: zlib.decompress(b"".join(v for k, v in png_chunks(d) if k == b"IDAT"))
    assert idat(out) == idat(png)


def test_strip_location_when_the_tools_cannot_make_it_smaller(start_server, tmp_path):
    # The tools leave the file as it was: the original without its location takes its place all the same.
    tools = tools_dir(tmp_path / "tools", {"cjpeg-mod": 'for a; do [ -f "$a" ] && p="$a"; done; cat "$p"\n'})
    server = start_server(args=["-binDir", str(tools)], env=config_env(tmp_path))
    pics = tmp_path / "pics"
    pics.mkdir()
    jpg = jpeg_with_metadata()
    (pics / "with.jpg").write_bytes(jpg)
    (pics / "without.jpg").write_bytes(jpeg_bytes(160, 120, seed=5, quality=95))
    include(server, [pics], {"stripLocation": True})
    got = wait_settled(server, [pics / "with.jpg", pics / "without.jpg"])
    assert got[pics / "with.jpg"]["state"] == "compressed", got
    out = (pics / "with.jpg").read_bytes()
    assert jpeg_metadata(out)[0]["gps"] == set() and b"GPS" not in (jpeg_metadata(out)[1] or b"")
    assert decode_jpeg(out) == decode_jpeg(jpg)
    # Nothing to remove and nothing saved: left as it was, as without the setting.
    assert got[pics / "without.jpg"]["state"] == "notSmaller"


# ---- The client.

def test_client_prints_changes_and_applies_settings_for_one_run(start_server, tmp_path):
    server = start_server(env=config_env(tmp_path))
    r = run_client(["settings"], server)
    assert r.returncode == 0 and r.stdout.split("\n") == [
        "keep-dates      off", "mode            lossy", "jpeg-quality    67", "png-quality     10-98",
        "strip-location  off", ""], r.stdout
    r = run_client(["settings", "--keep-dates=on", "--jpeg-quality=80", "--png-quality=40-90", "--mode=lossless",
                    "--strip-location=on", "--json"], server)
    want = {"jpegQuality": 80, "keepDates": True, "mode": "lossless", "pngQuality": "40-90", "stripLocation": True}
    assert r.returncode == 0 and json.loads(r.stdout) == saved(want), r.stderr
    for bad in (["--jpeg-quality=0"], ["--png-quality=9-1"], ["--mode=fast"], ["--keep-dates=yes"]):
        r = run_client(["settings"] + bad, server)
        assert r.returncode != 0 and r.stderr, bad
    assert get_settings(server) == saved(want)

    pics = tmp_path / "pics"
    pics.mkdir()
    (pics / "a.jpg").write_bytes(jpeg_bytes(200, 150, seed=2))
    old = 1_400_000_000_000_000_000
    os.utime(pics / "a.jpg", ns=(old, old))
    # For this run only: lossy at 50, dates not kept; the saved settings stay.
    r = run_client(["compress", str(pics), "--mode=lossy", "--jpeg-quality=50", "--keep-dates=off", "--json"],
                   server)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["compressed"] == 1 and "otherSettings" not in json.loads(r.stdout)
    made = images(server)[str(pics / "a.jpg")]["settings"]
    assert made == dict(want, mode="lossy", jpegQuality=50, keepDates=False)
    assert os.stat(pics / "a.jpg").st_mtime_ns != old
    assert get_settings(server) == saved(want)
    # Compressed already: left as it is, and counted as made otherwise than the run would make it.
    size = os.path.getsize(pics / "a.jpg")
    r = run_client(["compress", str(pics)], server)
    assert r.returncode == 0 and "1 image already compressed with other settings" in r.stdout, r.stdout
    assert os.path.getsize(pics / "a.jpg") == size
    r = run_client(["compress", str(pics), "--json", "--mode=lossy", "--jpeg-quality=50", "--keep-dates=off"], server)
    assert "otherSettings" not in json.loads(r.stdout), r.stdout
