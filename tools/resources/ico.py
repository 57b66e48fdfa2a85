"""The Windows icon file: 16, 32 and 48 pixels as 32-bit bitmaps, 256 as PNG.

The small sizes are area averages of the 256-pixel picture, taken with premultiplied
alpha so that the transparent corners do not darken the plate's edge. The 256-pixel
image is the PNG file itself, byte for byte.
"""

import struct

BITMAP_SIZES = (16, 32, 48)
BITMAP_INFO_HEADER_BYTES = 40
ICON_DIR_BYTES = 6
ICON_ENTRY_BYTES = 16
ICON_TYPE = 1


def box_weights(source, target):
    """For each target index, (first source index, [weights]) covering its span."""
    scale = source / target
    result = []
    for o in range(target):
        start, end = o * scale, (o + 1) * scale
        first = int(start)
        weights = []
        i = first
        while i < end:
            weights.append((min(end, i + 1) - max(start, i)) / scale)
            i += 1
        result.append((first, weights))
    return result


def downscale(rgba, size, target):
    """Area-average an RGBA picture of size x size down to target x target."""
    premultiplied = []
    for i in range(0, len(rgba), 4):
        a = rgba[i + 3] / 255.0
        premultiplied.append((rgba[i] * a, rgba[i + 1] * a, rgba[i + 2] * a, rgba[i + 3]))
    taps = box_weights(size, target)

    rows = []
    for y in range(size):
        line = premultiplied[y * size:(y + 1) * size]
        rows.append([tuple(sum(line[first + k][c] * w for k, w in enumerate(weights))
                           for c in range(4)) for first, weights in taps])
    out = bytearray()
    for first, weights in taps:
        for x in range(target):
            r, g, b, a = (sum(rows[first + k][x][c] * w for k, w in enumerate(weights))
                          for c in range(4))
            if a < 0.5:
                out += bytes(4)
                continue
            unmultiply = 255.0 / a
            out += bytes(min(255, int(v * unmultiply + 0.5)) for v in (r, g, b))
            out.append(min(255, int(a + 0.5)))
    return bytes(out)


def bitmap_entry(rgba, size):
    """A 32-bit BMP as an icon stores it: header with doubled height, bottom-up BGRA
    rows, then the 1-bit mask (set where the picture is fully transparent)."""
    mask_stride = (size + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", BITMAP_INFO_HEADER_BYTES, size, size * 2, 1, 32, 0,
                         size * size * 4 + mask_stride * size, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for y in reversed(range(size)):
        bits = bytearray(mask_stride)
        for x in range(size):
            i = (y * size + x) * 4
            r, g, b, a = rgba[i:i + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def build(rgba, size, png_file):
    """Returns the .ico bytes for a size x size RGBA picture and its PNG file."""
    images = [(s, bitmap_entry(downscale(rgba, size, s), s)) for s in BITMAP_SIZES]
    images.append((size, png_file))
    offset = ICON_DIR_BYTES + ICON_ENTRY_BYTES * len(images)
    directory = struct.pack("<HHH", 0, ICON_TYPE, len(images))
    for s, data in images:
        # A size of 256 is written as 0 in the one-byte fields.
        directory += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + b"".join(data for _, data in images)
