#!/usr/bin/python3
"""Generates the compiled-in resource catalogue and the Windows icon.

Run from anywhere, with the system's Python (standard library only):

    /usr/bin/python3 tools/resources/generate_resources.py [output folder]

The output folder defaults to the repository's resources/ folder; the icon goes to its
windows/ subfolder. Every output is deterministic: the same run gives the same bytes
(fixed seeds, fixed PNG timestamp). The PNG streams come from the zlib that Python is
linked against, so another zlib build may give other (equally valid) bytes.

Not generated here: LatoRegular.ttf (Debian's fonts-lato) with LICENSE-Lato.txt, and the
hand-written windows/Quelbrin.rc.in and windows/Quelbrin.manifest.

Each generator checks its output against the catalogue's figures and stops with an
assertion error when one does not hold.
"""

import pathlib
import sys

sys.dont_write_bytecode = True   # keep the source tree free of caches; set before our imports

import art
import changelogs
import firmware
import ico
import logo
import png

BACKGROUND_FILE_BYTES = 171396
ICON_FILE_BYTES = 10671
BACKGROUND_IDAT_CHUNKS = 21
ICON_IDAT_CHUNKS = 2
BACKGROUND_BKGD = (0x24, 0x25, 0x29)
PICTURE_TIME = (2021, 6, 14, 10, 32, 5)     # the tIME chunk, fixed for repeatable files
LOGO_ASPECT = (4.4, 4.7)                    # width over height

OSTREL_CHANGELOG = ("VH_OC_changelog.txt", changelogs.OSTREL_LINES, 771, 22, 229)
TARVIK_CHANGELOG = ("VH_TC_changelog.txt", changelogs.TARVIK_LINES, 713, 19, 152)


def write(folder, name, data):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    print("%-28s %7d bytes" % (name, len(data)))


def make_changelog(lines, size, line_count, longest):
    text = changelogs.encode(lines)
    assert changelogs.measure(text) == {"size": size, "lines": line_count, "longest": longest}
    assert b"\t" not in text and not text.endswith(b"\r\n")
    return text


def make_pictures():
    width, height = art.BACKGROUND_SIZE
    background = png.encode(art.background(), width, height, BACKGROUND_BKGD, PICTURE_TIME,
                            BACKGROUND_FILE_BYTES)
    assert png.idat_count(background) == BACKGROUND_IDAT_CHUNKS

    size = art.ICON_SIZE
    icon_pixels = art.icon()
    icon = png.encode(icon_pixels, size, size, BACKGROUND_BKGD, PICTURE_TIME, ICON_FILE_BYTES)
    assert png.idat_count(icon) == ICON_IDAT_CHUNKS
    return background, icon, ico.build(icon_pixels, size, icon)


def make_logo():
    paths = logo.outlines()
    left, top, right, bottom = logo.bounds(paths)
    assert LOGO_ASPECT[0] < (right - left) / (bottom - top) < LOGO_ASPECT[1]
    return logo.path_stream(paths)


def main(arguments):
    default = pathlib.Path(__file__).resolve().parents[2] / "resources"
    folder = pathlib.Path(arguments[0]) if arguments else default

    for figures in (firmware.OSTREL, firmware.TARVIK):
        write(folder, figures.file_name, firmware.make_image(figures))
    for name, lines, size, line_count, longest in (OSTREL_CHANGELOG, TARVIK_CHANGELOG):
        write(folder, name, make_changelog(lines, size, line_count, longest))
    write(folder, "logo_path", make_logo())
    background, icon, icon_file = make_pictures()
    write(folder, "background.png", background)
    write(folder, "icon.png", icon)
    write(folder, "windows/Quelbrin.ico", icon_file)


if __name__ == "__main__":
    main(sys.argv[1:])
