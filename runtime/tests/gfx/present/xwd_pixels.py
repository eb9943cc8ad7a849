"""Reads an X window dump (xwd's own file format, ZPixmap, 24 or 32 bits a pixel) with the
standard library only and writes its raw pixels.

Usage: xwd_pixels.py IN.xwd OUT.raw  (OUT.raw gets width and height as two little-endian
uint32 values, then width*height*4 bytes of RGBA, alpha 255)."""
import struct
import sys


def decode(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    (header_size, version, pixmap_format, depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb, _entries, ncolors) = fields[:20]
    assert version == 7, "not an X11 window dump"
    assert pixmap_format == 2, "not a ZPixmap dump"
    assert bits_per_pixel == 32 and depth in (24, 32), "unsupported pixel size"
    pos = header_size + ncolors * 12
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not (mask >> s) & 1:
            s += 1
        return s

    shifts = [(m, shift(m)) for m in (red_mask, green_mask, blue_mask)]
    out = bytearray()
    for y in range(height):
        row = data[pos + y * bytes_per_line:pos + y * bytes_per_line + width * 4]
        for (value,) in struct.iter_unpack(order + "I", row):
            out += bytes(((value & m) >> s) & 0xFF for m, s in shifts) + b"\xff"
    return width, height, bytes(out)


def main():
    width, height, pixels = decode(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<II", width, height))
        f.write(pixels)


if __name__ == "__main__":
    main()
