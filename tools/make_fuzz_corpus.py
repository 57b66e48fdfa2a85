#!/usr/bin/env python3
"""Writes the seed corpus of the two fuzz targets into tests/fuzz/corpus/.

receive/: scripts of reads for quelbrin_fuzz_receive. Each read is an opcode and its bytes:
    0xff a failed read (-1), 0xfe an empty read (0), 0xfd n a read of 100 + n % 146 bytes,
    0xfc n a negative result, 0xfb the next finished frame stays unread over one more read,
    and any other byte b a read of b % 100 bytes taken from the script.
image/: texts for quelbrin_fuzz_image, from well-formed records to the line ends and
    digits a reader gets wrong. The heads of both shipped images are included.

The answers are framed here with binascii.crc_hqx, apart from the application's codec.

    python3 tools/make_fuzz_corpus.py [corpus folder]
"""

import binascii
import pathlib
import sys

SOH, EOT, DLE = 0x01, 0x04, 0x10
REPORT = 64
FAILED, EMPTY, LONG, NEGATIVE, SLOW = 0xFF, 0xFE, 0xFD, 0xFC, 0xFB


def frame(payload):
    crc = binascii.crc_hqx(bytes(payload), 0)
    body = bytes(payload) + bytes([crc & 0xFF, crc >> 8])
    out = bytearray([SOH])
    for byte in body:
        if byte in (SOH, EOT, DLE):
            out.append(DLE)
        out.append(byte)
    out.append(EOT)
    return bytes(out)


def report(data, filler=0x00):
    """A whole input report: the bytes, then filler."""
    return bytes(data) + bytes([filler]) * (REPORT - len(data))


def read(data):
    # Opcodes above 0xfa are reserved; 64-byte reads use 64, others their length.
    return bytes([len(data)]) + bytes(data)


IDENTIFY = frame([0x01, 0x04, 0x01])
ERASE = frame([0x02])
PROGRAM = frame([0x03])
CHECKSUM = frame([0x04, 0x12, 0xFE])

RECEIVE = {
    "identify-alone": read(IDENTIFY),
    "identify-report": read(report(IDENTIFY)),
    "tarvik-report": read(report(frame([0x01, 0x05, 0x01]))),
    "stale-tail-after-eot": read(report(ERASE + bytes([0x10, 0x01, 0xD5, 0xEB, 0x04]))),
    "split-over-two-reports": read(report(bytes([0x00] * 60) + IDENTIFY[:4])[:REPORT]) + read(report(IDENTIFY[4:])),
    "dle-ends-a-read": read(IDENTIFY[:2]) + read(IDENTIFY[2:]),
    "answer-after-failed-and-empty": bytes([FAILED, EMPTY]) + read(report(PROGRAM)),
    "long-read-then-answer": bytes([LONG, 20]) + report(PROGRAM) * 2 + read(report(ERASE)),
    "negative-then-answer": bytes([NEGATIVE, 0x00, NEGATIVE, 0xFF]) + read(report(CHECKSUM)),
    "bad-crc-then-good": read(report(IDENTIFY[:-3] + bytes([0xD6, 0xEB, EOT]))) + read(report(IDENTIFY)),
    "no-eot-past-253": b"".join(read(report(bytes([SOH]) + bytes([0x55] * 63)) if i == 0 else bytes([0x55] * REPORT)) for i in range(5)) + read(report(ERASE)),
    "slow-reader-two-answers": bytes([SLOW]) + read(report(ERASE)) + read(report(PROGRAM)) + read(report(PROGRAM)),
    "extra-and-missing-data": read(report(frame([0x01, 0x04, 0x01, 0x99]))) + read(report(frame([0x01, 0x04]))) + read(report(frame([0x01]))),
    "every-code": b"".join(read(report(frame([code]))) for code in range(0, 8)),
}


def image_head(path, lines):
    text = pathlib.Path(path).read_bytes()
    return b"".join(text.splitlines(keepends=True)[:lines])


def image_seeds(root):
    ostrel = root / "resources" / "VH_OC_firmware_1_91.hex"
    tarvik = root / "resources" / "VH_TC_firmware_1_81.hex"
    tarvik_lines = tarvik.read_bytes().splitlines(keepends=True)
    boundary = next(i for i, line in enumerate(tarvik_lines) if line.startswith(b":10fff800"))
    long_record = b":ff000000" + b"ab" * 255 + b"56\r\n"
    return {
        "ostrel-head": image_head(ostrel, 40),
        "tarvik-head": image_head(tarvik, 40),
        "tarvik-64k-boundary": b"".join(tarvik_lines[boundary - 2:boundary + 4]),
        "end-of-file-only": b":00000001ff\r\n",
        "no-final-line-end": b":020000040000fa\r\n:00000001ff",
        "lf-only": b":020000040000fa\n:0400000001020304f2\n:00000001ff\n",
        "cr-only": b":020000040000fa\r:00000001ff\r",
        "upper-case-digits": b":020000041D00DD\r\n:04A00000FEBF76CFCD\r\n:00000001FF\r\n",
        "zero-byte-inside": b":020000040000fa\x00:00000001ff\r\n",
        "not-a-record": b":020000040000fa\r\ngarbage\r\n:00000001ff\r\n",
        "empty-line": b":020000040000fa\r\n\r\n:00000001ff\r\n",
        "odd-digits": b":02000004000\r\n:00000001ff\r\n",
        "colon-alone": b":\r\n:\r\n",
        "not-hex-digits": b":0g00zz04-0 00fa\r\n",
        "longest-record": long_record + b":00000001ff\r\n",
        "longer-than-a-record": b":" + b"00" * 300 + b"\r\n",
        "utf8-and-high-bytes": ":02\u00e9\u20ac0004\r\n".encode() + b":\xff\xfe\xc3\r\n:\xe2\x82\r\n",
        "empty": b"",
    }


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "tests" / "fuzz" / "corpus"

    for target, seeds in (("receive", RECEIVE), ("image", image_seeds(root))):
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
