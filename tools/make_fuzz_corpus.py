#!/usr/bin/env python3
"""Writes the seed corpus of the three fuzz targets into tests/fuzz/corpus/.

receive/: scripts of reads for quelbrin_fuzz_receive. Each read is an opcode and its bytes:
    0xff a failed read (-1), 0xfe an empty read (0), 0xfd n a read of 100 + n % 146 bytes,
    0xfc n a negative result, 0xfb the next finished frame stays unread over one more read,
    and any other byte b a read of b % 100 bytes taken from the script.
protocol/: scripts of steps for quelbrin_fuzz_protocol: a settings byte (0x01 no barrier,
    0x02 no check, 0x04 identify only, 0x08 flawed images), then steps: 0 the unit opens,
    1 n a read of n % 128 bytes, 2 a failed read, 3 and two bytes / 4 and four bytes (little-
    endian) milliseconds pass, 5 / 6 the request offered is written / its write fails, 7 code n
    data an answer framed, 8 c the request written last answered as a unit would (identify:
    c % 3 picks 4.1, 5.1 or 4.2; read-CRC: the CRC asked for, 0 0, or 0x12 0xFE; c & 0x80 leaves
    a stale tail behind the answer), 9 the user stops. The target's small images have three
    and two program requests; most seeds run whole, the rest through the faults that matter.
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


OPEN, READ, FAILED_READ, ADVANCE, JUMP, WRITE_OK, WRITE_FAILED, FRAMED, UNIT, STOP = range(10)
NO_BARRIER, NO_CHECK, IDENTIFY_ONLY, FLAWED_IMAGES = 0x01, 0x02, 0x04, 0x08
OSTREL_PROGRAMS, TARVIK_PROGRAMS = 3, 2


def hex_line(record_type, offset, data):
    record = bytes([len(data), offset >> 8, offset & 0xFF, record_type]) + bytes(data)
    return record + bytes([-sum(record) & 0xFF])


def span_crc(records):
    """The CRC a unit answers for the flash the records write, worked out apart."""
    flash, base = {}, 0
    for record in records:
        if record[3] == 0x04:
            base = (record[4] << 24) | (record[5] << 16)
        elif record[3] == 0x00:
            address = base + ((record[1] << 8) | record[2])
            for i, byte in enumerate(record[4:-1]):
                flash[address + i] = byte
    first, last = min(flash), max(flash)
    span = bytes(flash.get(a, 0xFF) for a in range(first, last + 1))
    return binascii.crc_hqx(span, 0)


# The fuzz target's Ostrel image, as its records.
OSTREL_CRC = span_crc([hex_line(0x04, 0, [0x1D, 0x00]), hex_line(0, 0x9180, [0x55] * 16),
                       hex_line(0, 0x9190, [0x10, 0x01, 0x04, 0xAA]), hex_line(0, 0x91A0, list(range(1, 9)))])


def wait(ms):
    return bytes([ADVANCE, ms & 0xFF, ms >> 8])


def exchange(choice=0):
    return bytes([WRITE_OK, UNIT, choice])


def run_to_programs(model=0, tail=0):
    return bytes([OPEN]) + exchange(model | tail) + exchange(tail)


def whole_run(settings=0, model=0, crc=0, tail=0, start=WRITE_OK):
    programs = TARVIK_PROGRAMS if model == 1 else OSTREL_PROGRAMS
    check = b"" if settings & NO_CHECK else exchange(crc | tail)
    return bytes([settings]) + run_to_programs(model, tail) + exchange(tail) * programs + check + bytes([start])


def unanswered_check():
    """A whole run up to the read-CRC request's three attempts gone unanswered and the
    identify request after them written."""
    attempts = bytes([WRITE_OK]) + (wait(2001) + bytes([WRITE_OK])) * 3
    return bytes([0]) + run_to_programs() + exchange() * OSTREL_PROGRAMS + attempts


PROTOCOL = {
    "whole-run-ostrel": whole_run(),
    "whole-run-tarvik": whole_run(model=1),
    "whole-run-stale-tails": whole_run(tail=0x80),
    "whole-run-unit-checks-itself": whole_run(crc=1),
    "whole-run-without-check": whole_run(settings=NO_CHECK),
    "crc-mismatch": whole_run(crc=2),
    "start-write-fails": whole_run(start=WRITE_FAILED),
    "unsupported-model": bytes([0, OPEN]) + exchange(2) + bytes([WRITE_OK]),
    "identify-only": bytes([IDENTIFY_ONLY, OPEN]) + exchange(0) + bytes([WRITE_OK]) + exchange(),
    "flawed-image-stalls": bytes([FLAWED_IMAGES]) + run_to_programs() + exchange() * 2 + wait(5001),
    "identify-stalls-then-late-answer": bytes([0, OPEN, WRITE_OK]) + (wait(201) + bytes([WRITE_OK])) * 29 + wait(200) + wait(1)
    + bytes([UNIT, 0]) + exchange() + exchange() * OSTREL_PROGRAMS + exchange() + bytes([WRITE_OK]),
    "erase-repeated-then-barrier": bytes([0, OPEN]) + exchange(0) + bytes([WRITE_OK]) + wait(5001) + exchange()
    + exchange(0) + exchange() * OSTREL_PROGRAMS + exchange() + bytes([WRITE_OK]),
    "program-repeated-late-twice": bytes([0]) + run_to_programs() + bytes([WRITE_OK]) + wait(5001) + bytes([WRITE_OK, UNIT, 0, UNIT, 0])
    + exchange(0) + exchange() * 2 + exchange() + bytes([WRITE_OK]),
    "program-repeated-without-barrier": bytes([NO_BARRIER]) + run_to_programs() + bytes([WRITE_OK]) + wait(5001)
    + bytes([WRITE_OK, UNIT, 0, UNIT, 0]) + exchange() * 2 + exchange() + bytes([WRITE_OK]),
    "program-write-fails-then-goes": bytes([0]) + run_to_programs() + bytes([WRITE_FAILED]) + wait(5001) + exchange()
    + exchange(0) + exchange() * 2 + exchange() + bytes([WRITE_OK]),
    "program-stalls-then-late-answer": bytes([0]) + run_to_programs() + bytes([WRITE_OK]) + (wait(5001) + bytes([WRITE_OK])) * 2
    + wait(5001) + bytes([UNIT, 0]) + exchange(0) + exchange() * 2 + exchange() + bytes([WRITE_OK]),
    "check-unanswered-identify-answered": unanswered_check() + bytes([UNIT, 0, WRITE_OK]),
    "check-unanswered-late-crc": unanswered_check() + bytes([FRAMED, 4, 2, OSTREL_CRC & 0xFF, OSTREL_CRC >> 8, UNIT, 0, WRITE_OK]),
    "check-unanswered-late-mismatch": unanswered_check() + bytes([FRAMED, 4, 2, 0x12, 0xFE, UNIT, 0, WRITE_OK]),
    "check-unanswered-nothing": unanswered_check() + (wait(2001) + bytes([WRITE_OK])) * 2 + wait(2001) + bytes([UNIT, 0, WRITE_OK]),
    "stop-mid-program": bytes([0]) + run_to_programs() + exchange() + bytes([STOP]) + exchange() + wait(5001) + bytes([WRITE_OK]),
    "before-open-and-twice": bytes([0, UNIT, 0, WRITE_OK, OPEN, OPEN]) + exchange(0) + bytes([FAILED_READ, JUMP, 0x00, 0x00, 0x00, 0x40]),
    "raw-reads-and-stray-codes": bytes([0, OPEN, WRITE_OK, FAILED_READ, READ, 0, FRAMED, 0, 2, 4, 1, FRAMED, 6, 0, FRAMED, 3, 0])
    + bytes([READ]) + read(report(frame([0x01, 0x04, 0x01]))) + bytes([WRITE_OK, FAILED_READ, READ]) + read(report(ERASE))
    + exchange() * 4 + bytes([WRITE_OK]),
}


def hex_line(record_type, offset, data):
    """One record line, checksum computed, ending in CR LF."""
    record = bytes([len(data), offset >> 8, offset & 0xFF, record_type]) + data
    return b":" + (record + bytes([-sum(record) & 0xFF])).hex().encode() + b"\r\n"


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
        # Whole images for HexImage's verdict: good ones and one fault of each kind.
        "good-image": hex_line(4, 0, b"\x1d\x00") + hex_line(0, 0x10, bytes(range(16))) + hex_line(0, 0x00, b"\x01\x02\x03\x04")
        + hex_line(5, 0, b"\x9d\x00\x00\x00") + hex_line(1, 0, b""),
        "written-twice-base-moved-back": hex_line(4, 0, b"\x1d\x00") + hex_line(0, 0, b"\x55" * 16) + hex_line(4, 0, b"\x1d\x01")
        + hex_line(0, 0, b"\x55" * 16) + hex_line(4, 0, b"\x1d\x00") + hex_line(0, 8, b"\xaa" * 8) + hex_line(1, 0, b""),
        "written-twice-segment-and-linear": hex_line(2, 0, b"\x10\x00") + hex_line(0, 4, b"\x01" * 4) + hex_line(4, 0, b"\x00\x01")
        + hex_line(0, 0, b"\x02" * 8) + hex_line(1, 0, b""),
        "across-64k-then-again": hex_line(4, 0, b"\x1d\x02") + hex_line(0, 0xfff8, b"\x33" * 16) + hex_line(4, 0, b"\x1d\x03")
        + hex_line(0, 0x0004, b"\x44" * 4) + hex_line(1, 0, b""),
        "beyond-address-space": hex_line(4, 0, b"\xff\xff") + hex_line(0, 0xfff8, b"\x01" * 16) + hex_line(1, 0, b""),
        "far-apart": hex_line(0, 0, b"\x01") + hex_line(4, 0, b"\x1f\xbf") + hex_line(0, 0xffff, b"\x02") + hex_line(1, 0, b""),
        "bad-checksum": hex_line(4, 0, b"\x1d\x00") + hex_line(0, 0, b"\x55" * 16)[:-4] + b"00\r\n" + hex_line(1, 0, b""),
        "lenient-g5": b":0200000400G5f5\r\n" + hex_line(1, 0, b""),
        "unknown-type": hex_line(7, 0, b"") + hex_line(1, 0, b""),
        "after-end-of-file": hex_line(1, 0, b"") + hex_line(0, 0, b"\x01"),
        "no-end-of-file": hex_line(4, 0, b"\x1d\x00") + hex_line(0, 0, b"\x55" * 16),
    }


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "tests" / "fuzz" / "corpus"

    for target, seeds in (("receive", RECEIVE), ("protocol", PROTOCOL), ("image", image_seeds(root))):
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
