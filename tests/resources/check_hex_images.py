"""Reads both firmware images with python3-intelhex and checks what that reader sees.

intelhex rejects bad checksums, malformed records and any byte written twice, and
applies extended linear addresses without wrapping at 64 KiB, like the unit does.

Usage: python3 check_hex_images.py <Ostrel .hex> <Tarvik .hex>
"""

import sys

from intelhex import HexReaderError, IntelHex

CONFIG_WORDS = (0x1FC02FF0, 0x1FC02FFF)

# Data bytes, then the contiguous address ranges (first, last) in ascending order.
EXPECTED = {
    "Ostrel": (113436, [(0x1D009180, 0x1D00918F)]
               + [(a, a + 7) for a in range(0x1D009200, 0x1D0097A1, 0x20)]
               + [(0x1D00A000, 0x1D00A1F3), (0x1D00A380, 0x1D00A38F),
                  (0x1D00A490, 0x1D025C17), CONFIG_WORDS]),
    "Tarvik": (220108, [(0x1D009180, 0x1D00918F)]
               + [(a, a + 7) for a in range(0x1D009200, 0x1D0097A1, 0x20)]
               + [(0x1D00A000, 0x1D00A1F3), (0x1D00A380, 0x1D00A38F),
                  (0x1D00A490, 0x1D03FCC7), CONFIG_WORDS]),
}


def check(name, path):
    try:
        image = IntelHex(path)
    except HexReaderError as error:
        print("%s (%s): %s" % (name, path, error))
        return False
    data_bytes, ranges = EXPECTED[name]
    found = [(first, end - 1) for first, end in image.segments()]
    failures = []
    if len(image) != data_bytes:
        failures.append("%d data bytes, expected %d" % (len(image), data_bytes))
    if found != ranges:
        failures.append("address ranges %s" % ", ".join("%08X-%08X" % r for r in found))
    for failure in failures:
        print("%s (%s): %s" % (name, path, failure))
    if not failures:
        print("%s: %d bytes in %d ranges, as expected" % (name, len(image), len(found)))
    return not failures


def main(paths):
    if len(paths) != 2:
        print(__doc__)
        return 2
    results = [check(name, path) for name, path in zip(("Ostrel", "Tarvik"), paths)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
