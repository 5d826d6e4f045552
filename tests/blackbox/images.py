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
