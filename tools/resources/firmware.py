"""The two firmware images as Intel HEX text.

The layout mimics what the PIC32 tool chain writes: every linker section gets its own
pair of extended-linear-address records (0x0000, then its upper address) and is cut
into 16-byte records from its start, so a section whose length is not a multiple of 16
ends in a 4, 8 or 12-byte record. Inside a section that crosses a 64 KiB line a single
extended-linear-address record switches to the next upper address.

The file order is fixed: the configuration words, the start-up block, two small tables,
the exception vectors, then the program itself as one contiguous run that the linker
splits into sections. Everything else (how the run is split) is drawn from a seeded
generator and retried until the figures of the catalogue hold.
"""

from dataclasses import dataclass

from seeded import SeededBytes

RECORD_DATA_BYTES = 16
SHORT_RECORD_SIZES = (4, 8, 12)
SEGMENT_BYTES = 0x10000
CONFIG_LIMIT = 0x1FC00000

CONFIG_WORD_ADDRESSES = (0x1FC02FF0, 0x1FC02FF4, 0x1FC02FF8, 0x1FC02FFC)
CONFIG_WORD_BYTES = 4
STARTUP_BLOCK = (0x1D00A000, 500)
SMALL_TABLES = ((0x1D00A380, 16), (0x1D009180, 16))
VECTOR_FIRST = 0x1D009200
VECTOR_LAST = 0x1D0097A0
VECTOR_STRIDE = 0x20
VECTOR_BYTES = 8
PROGRAM_START = 0x1D00A490

MAX_LAYOUT_ATTEMPTS = 10000


@dataclass(frozen=True)
class ImageFigures:
    """What the catalogue states about one image."""
    file_name: str
    seed: str
    size: int
    lines: int
    data_records: int
    short_records: tuple     # counts of 4, 8 and 12-byte records
    ela_records: int
    data_bytes: int
    highest_address: int
    crossing_record: int     # start of a record that must straddle a 64 KiB line, or 0


OSTREL = ImageFigures("VH_OC_firmware_1_91.hex", "Ostrel 1.91", 323913, 7389, 7142,
                      (17, 69, 20), 246, 113436, 0x1D025C17, 0)
TARVIK = ImageFigures("VH_TC_firmware_1_81.hex", "Tarvik 1.81", 623979, 14059, 13809,
                      (16, 71, 19), 249, 220108, 0x1D03FCC7, 0x1D02FFF8)


def fixed_sections():
    """The sections before the program run, in file order, as (address, length)."""
    sections = [(address, CONFIG_WORD_BYTES) for address in CONFIG_WORD_ADDRESSES]
    sections.append(STARTUP_BLOCK)
    sections.extend(SMALL_TABLES)
    sections.extend((address, VECTOR_BYTES)
                    for address in range(VECTOR_FIRST, VECTOR_LAST + 1, VECTOR_STRIDE))
    return sections


def record_count(length):
    return -(-length // RECORD_DATA_BYTES)


def short_size(length):
    return length % RECORD_DATA_BYTES


def program_budget(figures):
    """Derives from the figures how the program run must be split.

    Returns (section count, list of section tail sizes, number of full records)."""
    fixed = fixed_sections()
    run_end = figures.highest_address + 1
    run_bytes = run_end - PROGRAM_START
    crossings = (run_end - 1) // SEGMENT_BYTES - PROGRAM_START // SEGMENT_BYTES

    pair_records = figures.ela_records - crossings
    assert pair_records % 2 == 0, "extended addresses must come in pairs"
    run_sections = pair_records // 2 - len(fixed)

    tails = []
    for size, wanted in zip(SHORT_RECORD_SIZES, figures.short_records):
        in_fixed = sum(1 for _, length in fixed if short_size(length) == size)
        assert wanted >= in_fixed
        tails += [size] * (wanted - in_fixed)
    assert len(tails) <= run_sections
    tails += [0] * (run_sections - len(tails))

    full_bytes = run_bytes - sum(tails)
    assert full_bytes % RECORD_DATA_BYTES == 0, "short records do not fit the run"
    full_records = full_bytes // RECORD_DATA_BYTES
    fixed_records = sum(record_count(length) for _, length in fixed)
    assert fixed_records + full_records + sum(1 for t in tails if t) == figures.data_records
    return run_sections, tails, full_records


def split_program(figures, rng):
    """Returns the program run's sections as (address, length), meeting the figures."""
    section_count, tails, full_records = program_budget(figures)
    run_end = figures.highest_address + 1
    lines = range((PROGRAM_START // SEGMENT_BYTES + 1) * SEGMENT_BYTES, run_end, SEGMENT_BYTES)

    for _ in range(MAX_LAYOUT_ATTEMPTS):
        order = list(tails)
        rng.shuffle(order)

        # Section sizes spread over about two orders of magnitude, like real code.
        weights = [2.0 ** (rng.unit() * 7.0) for _ in order]
        total = sum(weights)
        shares = [w * full_records / total for w in weights]
        counts = [int(s) for s in shares]
        by_remainder = sorted(range(len(counts)), key=lambda i: counts[i] - shares[i])
        for i in by_remainder[:full_records - sum(counts)]:
            counts[i] += 1
        if any(c == 0 and t == 0 for c, t in zip(counts, order)):
            continue

        sections = []
        address = PROGRAM_START
        for count, tail in zip(counts, order):
            length = count * RECORD_DATA_BYTES + tail
            sections.append((address, length))
            address += length
        assert address == run_end

        # Each 64 KiB line must fall inside a section, so that it takes a single record.
        if not all(any(start < line < start + length for start, length in sections)
                   for line in lines):
            continue
        if figures.crossing_record and not any(
                start <= figures.crossing_record
                and (figures.crossing_record - start) % RECORD_DATA_BYTES == 0
                and start + length > figures.crossing_record + RECORD_DATA_BYTES
                for start, length in sections):
            continue
        return sections

    raise RuntimeError("no layout meets the figures of " + figures.file_name)


def hex_record(offset, record_type, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, record_type]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex()


def extended_address(upper):
    return hex_record(0, 4, upper.to_bytes(2, "big"))


def write_image(sections, rng):
    """Returns the HEX text for the sections, in their order."""
    lines = []
    for start, length in sections:
        upper = start // SEGMENT_BYTES
        lines.append(extended_address(0))
        lines.append(extended_address(upper))
        for offset in range(0, length, RECORD_DATA_BYTES):
            address = start + offset
            if address // SEGMENT_BYTES != upper:
                upper = address // SEGMENT_BYTES
                lines.append(extended_address(upper))
            count = min(RECORD_DATA_BYTES, length - offset)
            lines.append(hex_record(address - upper * SEGMENT_BYTES, 0, rng.take(count)))
    lines.append(hex_record(0, 1, b""))
    return "".join(line + "\r\n" for line in lines).encode("ascii")


def measure(text):
    """Reads an image back and returns its figures, checking checksums and overlaps."""
    assert text.endswith(b"\r\n") and b"\r\n\r\n" not in text
    lines = text[:-2].split(b"\r\n")
    upper = 0
    data_records = ela = data_bytes = 0
    shorts = {size: 0 for size in SHORT_RECORD_SIZES}
    written = set()
    highest = 0
    for line in lines:
        assert line.startswith(b":") and line == line.lower()
        body = bytes.fromhex(line[1:].decode("ascii"))
        assert sum(body) & 0xFF == 0 and body[0] == len(body) - 5
        offset = body[1] << 8 | body[2]
        kind, data = body[3], body[4:-1]
        if kind == 4:
            upper = int.from_bytes(data, "big")
            ela += 1
        elif kind == 0:
            data_records += 1
            data_bytes += len(data)
            if len(data) != RECORD_DATA_BYTES:
                shorts[len(data)] += 1
            first = upper * SEGMENT_BYTES + offset
            span = set(range(first, first + len(data)))
            assert not span & written, "byte written twice"
            written |= span
            if first < CONFIG_LIMIT:
                highest = max(highest, first + len(data) - 1)
        else:
            assert kind == 1 and line is lines[-1]
    return {"size": len(text), "lines": len(lines), "data_records": data_records,
            "short_records": tuple(shorts[s] for s in SHORT_RECORD_SIZES),
            "ela_records": ela, "data_bytes": data_bytes, "highest_address": highest}


def make_image(figures):
    """Builds one image and checks it against its figures; returns the bytes."""
    layout_rng = SeededBytes(figures.seed + " layout")
    sections = fixed_sections() + split_program(figures, layout_rng)
    text = write_image(sections, SeededBytes(figures.seed + " payload"))
    measured = measure(text)
    for key, value in measured.items():
        assert value == getattr(figures, key), (figures.file_name, key, value)
    return text
