#!/usr/bin/env python3
"""Converts a 24-bit TrueColor XWD screen dump (xwd -root) to PNG, with
nothing but the standard library. Usage: xwd-to-png.py IN.xwd OUT.png"""
import struct
import sys
import zlib


def main(source, target):
    data = open(source, "rb").read()
    header_size, = struct.unpack(">I", data[:4])
    fields = struct.unpack(">25I", data[:100])
    width, height = fields[4], fields[5]
    byte_order, line_bytes = fields[7], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    colours = fields[19]
    # Xvfb's 24-bit screens keep each pixel in 4 bytes.
    if line_bytes < width * 4:
        sys.exit("only screens with 4 bytes per pixel are read")
    pixels = data[header_size + colours * 12:]
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift(m) for m in (red_mask, green_mask, blue_mask)]
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        line = pixels[y * line_bytes:y * line_bytes + width * 4]
        for (value,) in struct.iter_unpack(order + "I", line):
            rows += bytes((value >> s) & 0xFF for s in shifts)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
