#!/usr/bin/python3
"""The desktop icons for Linux: the application's icon in the hicolor theme's sizes.

The build runs it (cmake/QuelbrinLinuxPackage.cmake), with the system's Python (standard
library only):

    hicolor_icons.py ICON_PNG OUTPUT_FOLDER NAME SIZE...

writes OUTPUT_FOLDER/<size>x<size>/apps/NAME.png for each size. The sizes below the
icon's own are area averages taken with premultiplied alpha, the same as the small
images of the Windows icon (ico.py); the icon's own size is the file itself, byte for byte.
The output is deterministic.
"""

import pathlib
import struct
import sys
import zlib

sys.dont_write_bytecode = True   # keep the source tree free of caches; set before our imports

import ico
import png

CHUNK_OVERHEAD = 12   # length, type and CRC around every chunk


def decode_rgba(data):
    """Width, height and RGBA bytes of an 8-bit RGBA, non-interlaced PNG (such as icon.png)."""
    if not data.startswith(png.SIGNATURE):
        raise ValueError("not a PNG file")
    header, stream, position = None, b"", len(png.SIGNATURE)
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        payload = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", payload)
        elif kind == b"IDAT":
            stream += payload
        elif kind == b"IEND":
            break
        position += length + CHUNK_OVERHEAD
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, png.COLOUR_TYPE_RGBA, 0):
        raise ValueError("only 8-bit RGBA, non-interlaced PNG files are read")

    raw = zlib.decompress(stream)
    stride = width * 4
    pixels = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            up = previous[i]
            upper_left = previous[i - 4] if i >= 4 else 0
            predictor = (0, left, up, (left + up) >> 1, png.paeth(left, up, upper_left))[kind]
            row[i] = (row[i] + predictor) & 0xFF
        pixels += row
        previous = row
    return width, height, bytes(pixels)


def encode_rgba(pixels, size):
    """A plain PNG file of a size x size RGBA picture: IHDR, one IDAT, IEND."""
    header = struct.pack(">IIBBBBB", size, size, 8, png.COLOUR_TYPE_RGBA, 0, 0, 0)
    stream = zlib.compress(png.filter_rows(pixels, size, size), 9)
    return (png.SIGNATURE + png.chunk(b"IHDR", header) + png.chunk(b"IDAT", stream)
            + png.chunk(b"IEND", b""))


def main(arguments):
    if len(arguments) < 4:
        sys.exit(__doc__)
    icon, folder, name = pathlib.Path(arguments[0]), pathlib.Path(arguments[1]), arguments[2]
    sizes = [int(size) for size in arguments[3:]]

    data = icon.read_bytes()
    width, height, rgba = decode_rgba(data)
    if width != height or max(sizes) > width:
        sys.exit("%s is %dx%d: it must be square and at least %d pixels" % (icon, width, height, max(sizes)))

    for size in sizes:
        path = folder / ("%dx%d" % (size, size)) / "apps" / (name + ".png")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if size == width else encode_rgba(ico.downscale(rgba, width, size), size))


if __name__ == "__main__":
    main(sys.argv[1:])
