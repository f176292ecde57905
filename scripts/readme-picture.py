#!/usr/bin/env python3
"""Shrinks the demo's quick-look picture to the README's doc/quicklook.png.

    python3 scripts/readme-picture.py out/demo/IMG_FD01IR1_202612150000_.png doc/quicklook.png

velmarod-quicklook writes an 8-bit RGB PNG of up to 1000 pixels across, some 400 kB for the demo's
image; the README shows it at half its size: each 2 x 2 pixels averaged, the colours reduced to a
palette of 32 greys and the magenta of the fill (the hatch becomes a solid band), so that the file
stays within tens of kB.
Standard library only.
"""
import struct
import sys
import zlib

FACTOR = 2
GREYS = 32


def read_rgb(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 2, 0):
                raise SystemExit(f"{path}: not an 8-bit RGB PNG without interlace")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 3, [], bytearray(width * 3)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: readme-picture.py QUICKLOOK.png OUT.png")
    width, height, rows = read_rgb(sys.argv[1])
    w, h = width // FACTOR, height // FACTOR
    # Palette: GREYS greys, then the fill's magenta.
    palette = b"".join(bytes([g * 255 // (GREYS - 1)] * 3) for g in range(GREYS)) + bytes([200, 0, 200])
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            r = g = b = 0
            for dy in range(FACTOR):
                line = rows[y * FACTOR + dy]
                for dx in range(FACTOR):
                    i = (x * FACTOR + dx) * 3
                    r, g, b = r + line[i], g + line[i + 1], b + line[i + 2]
            n = FACTOR * FACTOR
            r, g, b = r // n, g // n, b // n
            if r - g > 40 and b - g > 40:
                raw.append(GREYS)
            else:
                raw.append(((r + g + b) // 3 * (GREYS - 1) + 127) // 255)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0))
           + chunk(b"PLTE", palette) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    open(sys.argv[2], "wb").write(png)


if __name__ == "__main__":
    main()
