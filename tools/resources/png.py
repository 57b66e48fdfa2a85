"""A small PNG writer: 8-bit RGBA, not interlaced, chunks IHDR bKGD pHYs tIME IDAT... IEND.

The compressed stream can be brought to an exact length: everything but a short tail
is deflated and flushed to a byte boundary, and the tail follows as a stored block.
Decoders see an ordinary zlib stream; the catalogue's file sizes hold exactly.
"""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
IDAT_CHUNK_BYTES = 8192
CHUNK_OVERHEAD = 12           # length, type and CRC around every chunk
STORED_BLOCK_HEADER = 5       # final-block byte, LEN and NLEN
STORED_BLOCK_LIMIT = 0xFFFF
ZLIB_HEADER = b"\x78\xda"     # deflate, 32 KiB window, best compression
ADLER_BYTES = 4
PIXELS_PER_METRE = 2835       # 72 dpi
COLOUR_TYPE_RGBA = 6


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(pixels, width, height):
    """Filters every row with the filter whose output has the least absolute sum,
    the usual heuristic; `pixels` is RGBA bytes, row by row."""
    stride = width * 4
    out = bytearray()
    previous = bytes(stride)
    for y in range(height):
        row = pixels[y * stride:(y + 1) * stride]
        left = bytes(4) + row[:-4]
        upper_left = bytes(4) + previous[:-4]
        candidates = [
            row,
            bytes((r - l) & 0xFF for r, l in zip(row, left)),
            bytes((r - u) & 0xFF for r, u in zip(row, previous)),
            bytes((r - ((l + u) >> 1)) & 0xFF for r, l, u in zip(row, left, previous)),
            bytes((r - paeth(l, u, ul)) & 0xFF
                  for r, l, u, ul in zip(row, left, previous, upper_left)),
        ]
        costs = [sum(v if v < 128 else 256 - v for v in c) for c in candidates]
        best = costs.index(min(costs))
        out.append(best)
        out += candidates[best]
        previous = row
    return bytes(out)


def deflate_to_length(raw, length):
    """Returns a zlib stream of `raw` that is exactly `length` bytes long.

    Raises ValueError when even full compression is longer than `length`."""
    full = zlib.compress(raw, 9)
    if len(full) == length:
        return full
    if len(full) > length:
        raise ValueError("picture too busy: %d > %d bytes" % (len(full), length))

    fixed = len(ZLIB_HEADER) + STORED_BLOCK_HEADER + ADLER_BYTES
    tail = min(len(raw), STORED_BLOCK_LIMIT, max(16, 2 * (length - len(full))))
    while True:
        start = len(raw) - tail
        head = zlib.compressobj(9, zlib.DEFLATED, -15)
        prefix = head.compress(raw[:start])
        # Walk the split point towards the end; the stored tail shrinks by one byte a
        # step while the deflated part grows by less, so every length is passed.
        for split in range(start, len(raw)):
            trial = head.copy()
            body = prefix + trial.compress(raw[start:split]) + trial.flush(zlib.Z_SYNC_FLUSH)
            if len(body) + (len(raw) - split) + fixed == length:
                stored = raw[split:]
                return (ZLIB_HEADER + body
                        + b"\x01" + struct.pack("<HH", len(stored), len(stored) ^ 0xFFFF)
                        + stored + struct.pack(">I", zlib.adler32(raw)))
        if tail in (len(raw), STORED_BLOCK_LIMIT):
            raise ValueError("no split gives %d bytes" % length)
        tail = min(len(raw), STORED_BLOCK_LIMIT, tail * 2)


def encode(pixels, width, height, background, timestamp, file_size):
    """Returns the PNG file of exactly `file_size` bytes.

    pixels: RGBA bytes; background: (r, g, b) for bKGD; timestamp: (year, month, day,
    hour, minute, second) for tIME."""
    header = struct.pack(">IIBBBBB", width, height, 8, COLOUR_TYPE_RGBA, 0, 0, 0)
    before = (SIGNATURE + chunk(b"IHDR", header)
              + chunk(b"bKGD", struct.pack(">HHH", *background))
              + chunk(b"pHYs", struct.pack(">IIB", PIXELS_PER_METRE, PIXELS_PER_METRE, 1))
              + chunk(b"tIME", struct.pack(">HBBBBB", *timestamp)))
    after = chunk(b"IEND", b"")

    raw = filter_rows(pixels, width, height)
    room = file_size - len(before) - len(after)
    chunks = -(-room // (IDAT_CHUNK_BYTES + CHUNK_OVERHEAD))
    stream = deflate_to_length(raw, room - chunks * CHUNK_OVERHEAD)
    idat = b"".join(chunk(b"IDAT", stream[i:i + IDAT_CHUNK_BYTES])
                    for i in range(0, len(stream), IDAT_CHUNK_BYTES))
    data = before + idat + after
    assert len(data) == file_size
    return data


def idat_count(data):
    count, position = 0, len(SIGNATURE)
    while position < len(data):
        length = struct.unpack(">I", data[position:position + 4])[0]
        count += data[position + 4:position + 8] == b"IDAT"
        position += length + CHUNK_OVERHEAD
    return count
