"""Small generated test images: PNG written by hand, JPEG through Debian's cjpeg."""
import random
import struct
import subprocess
import zlib


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _pixels(width, height, seed):
    rnd = random.Random(seed)
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            # Smooth gradients with a little noise: quantises well, like a photo.
            row += bytes(((x * 255 // width + rnd.randint(0, 8)) & 255,
                          (y * 255 // height + rnd.randint(0, 8)) & 255,
                          ((x + y) * 127 // (width + height) + rnd.randint(0, 8)) & 255))
        rows.append(bytes(row))
    return rows


def png_bytes(width=64, height=48, seed=1, extra_chunks=()):
    """An 8-bit RGB PNG; `extra_chunks` are (type, data) pairs placed before IDAT."""
    raw = b"".join(b"\x00" + row for row in _pixels(width, height, seed))
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    for kind, data in extra_chunks:
        out += _chunk(kind, data)
    return out + _chunk(b"IDAT", zlib.compress(raw, 0)) + _chunk(b"IEND", b"")


def jpeg_bytes(width=64, height=48, seed=1, quality=98):
    ppm = b"P6\n%d %d\n255\n" % (width, height) + b"".join(_pixels(width, height, seed))
    return subprocess.run(["cjpeg", "-quality", str(quality)], input=ppm, capture_output=True, check=True).stdout


def png_info(data):
    """Checks that `data` is a whole, non-interlaced PNG (signature, chunk CRCs,
    IDAT inflating to exactly the rows IHDR promises, IEND last) and returns
    (width, height, colour type, bit depth); raises AssertionError otherwise."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        chunks.append((kind, body))
        pos += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b""), [k for k, _ in chunks]
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert interlace == 0
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row_bytes = (width * channels * depth + 7) // 8
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    assert len(raw) == height * (1 + row_bytes), "IDAT does not hold the image's rows"
    return width, height, colour, depth


def named_png(name, width=64, height=48, seed=1):
    """png_bytes carrying `name` in a text chunk. The tools work on a private copy and never see the file's name,
    so a fake tool that must act by the image tells it by this chunk: see NAME_IN_FILE."""
    return png_bytes(width, height, seed, extra_chunks=[(b"tEXt", b"Comment\x00image-name:" + name.encode() + b";")])


# A shell command, for a fake tool's script, that prints the name the named_png file "$1" carries ("" for none),
# e.g. case "$(NAME_IN_FILE)" in *fail*) ...
NAME_IN_FILE = """grep -aoE 'image-name:[A-Za-z0-9._-]*;' "$1" | head -n 1 | sed 's/^image-name:\\(.*\\);$/\\1/'"""
