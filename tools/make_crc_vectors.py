#!/usr/bin/env python3
"""Writes tests/data/crc16_vectors.txt: random payloads with their CRC-16/XMODEM.

The CRCs come from binascii.crc_hqx (initial value 0), an implementation independent of ours,
so the test checks the nibble-table code against a reference rather than against itself.
The seed is fixed: running this again gives the same file.

    python3 tools/make_crc_vectors.py [output]
"""

import binascii
import pathlib
import random
import sys

SEED = 0x1388
VECTOR_COUNT = 128
SHORT_PAYLOAD = 64         # most answers and program requests are shorter
MAX_PAYLOAD = 496          # the largest payload a request frame carries
CONTROL_BYTES = (0x01, 0x04, 0x10)


def payloads(rng):
    yield b"123456789"

    for index in range(VECTOR_COUNT):
        length = rng.randint(1, MAX_PAYLOAD) if index % 8 == 0 else rng.randint(1, SHORT_PAYLOAD)

        if index % 3 == 0:
            # Dense in the framing's control bytes, the ones an escaper gets wrong.
            yield bytes(rng.choice(CONTROL_BYTES + (rng.randrange(256),)) for _ in range(length))
        else:
            yield bytes(rng.randrange(256) for _ in range(length))


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "crc16_vectors.txt"
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    rng = random.Random(SEED)

    lines = [
        "# CRC-16/XMODEM vectors from binascii.crc_hqx(payload, 0); made by tools/make_crc_vectors.py",
        "# payload (hex), then its CRC (hex)",
    ]
    lines += ["%s %04x" % (p.hex(), binascii.crc_hqx(p, 0)) for p in payloads(rng)]
    target.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
