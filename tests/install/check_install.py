#!/usr/bin/python3
"""Checks an installed Quelbrin: every file in its place and no other, and what the
packages' metadata says agrees with the sources it comes from.

    check_install.py PREFIX REPO_ROOT [LISTED]

PREFIX is where it was installed: /usr for the Debian package, or the folder given to
`cmake --install --prefix`. The files checked for "no other" are the regular files below
PREFIX, or, when LISTED is given, the paths in that file (one a line: what
`dpkg-query -L quelbrin` prints). Prints one line per fault and exits 1 on any.
"""

import gzip
import pathlib
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
RULE_NAME = "60-quelbrin.rules"
SEAT_LATE_RULES = "73-seat-late.rules"   # where systemd-logind acts on TAG+="uaccess"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RULE_TOKEN = re.compile(r'\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')
DOC = pathlib.Path("share") / "doc" / "quelbrin"
# The first line of a Debian changelog entry, and the date in its closing line.
CHANGELOG_HEAD = re.compile(r"^quelbrin \(([^)]+)\) [a-z-]+; urgency=[a-z]+$")
CHANGELOG_DATE = re.compile(r"^ -- .+ <[^>]+>  [A-Z][a-z]{2}, (\d{2}) ([A-Z][a-z]{2}) (\d{4}) \d{2}:\d{2}:\d{2} [+-]\d{4}$",
                            re.MULTILINE)
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


class Checks:
    def __init__(self):
        self.faults = []

    def expect(self, condition, text):
        if not condition:
            self.faults.append(text)
        return condition


def unit_ids(root):
    """The vendor and product IDs the connection opens, as four lower-case hex digits."""
    header = (root / "bootloader" / "UnitList.h").read_text()
    return tuple(re.search(name + r"\s*=\s*0x([0-9A-Fa-f]{4})", header).group(1).lower()
                 for name in ("vendorId", "productId"))


def release(root):
    """The version and the release date (YYYY-MM-DD) that CMakeLists.txt gives."""
    text = (root / "CMakeLists.txt").read_text()
    return (re.search(r"project\(Quelbrin VERSION ([0-9.]+)", text).group(1),
            re.search(r"set\(QUELBRIN_RELEASE_DATE ([0-9-]+)\)", text).group(1))


def commands(root):
    """The programs a package carries: one per manual page in resources/linux/man."""
    return sorted(page.stem for page in (root / "resources" / "linux" / "man").glob("*.1"))


def rule_lines(text):
    """Each rule of a udev rules file as a list of (key, operator, value)."""
    rules = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        tokens, position = [], 0
        while position < len(line):
            match = RULE_TOKEN.match(line, position)
            if match is None:
                raise ValueError("cannot read the rule at: " + line[position:])
            tokens.append(match.groups())
            position = match.end()
        rules.append(tokens)
    return rules


def check_rule(checks, path, root):
    if not checks.expect(path.is_file(), f"no udev rule at {path}"):
        return
    checks.expect(path.read_bytes() == (root / "resources" / "linux" / RULE_NAME).read_bytes(),
                  f"{path} is not resources/linux/{RULE_NAME}")
    # udev reads the files of all its folders in the order of their names (C locale).
    checks.expect(path.name.encode() < SEAT_LATE_RULES.encode(),
                  f"{path.name} does not sort before {SEAT_LATE_RULES}: uaccess would be ignored")
    vendor, product = unit_ids(root)
    wanted = {("SUBSYSTEM", "==", "hidraw"), ("ATTRS{idVendor}", "==", vendor),
              ("ATTRS{idProduct}", "==", product), ("TAG", "+=", "uaccess")}
    try:
        rules = rule_lines(path.read_text())
    except ValueError as error:
        checks.expect(False, f"{path}: {error}")
        return
    checks.expect([set(rule) for rule in rules] == [wanted],
                  f"{path} should hold one rule, {sorted(wanted)}; it holds {rules}")


def desktop_entry(path):
    entry, group = {}, None
    for line in path.read_text().splitlines():
        if line.startswith("["):
            group = line.strip("[]")
        elif "=" in line and group == "Desktop Entry":
            key, value = line.split("=", 1)
            entry[key] = value
    return entry


def check_desktop_entry(checks, path, prefix):
    if not checks.expect(path.is_file(), f"no desktop entry at {path}"):
        return
    result = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
    checks.expect(result.returncode == 0 and not result.stdout.strip(),
                  f"desktop-file-validate {path}: {result.stdout.strip() or result.returncode}")
    entry = desktop_entry(path)
    checks.expect(entry.get("Name") == "Quelbrin", f"Name is {entry.get('Name')}")
    checks.expect(bool(entry.get("Comment")), "no Comment")
    checks.expect(entry.get("StartupWMClass") == "Quelbrin",
                  f"StartupWMClass is {entry.get('StartupWMClass')}, not the window's class Quelbrin")
    checks.expect("HardwareSettings" in entry.get("Categories", "").split(";"),
                  f"Categories {entry.get('Categories')} do not say HardwareSettings")
    command = entry.get("Exec", "").split()[0:1]
    checks.expect(command == ["quelbrin"] and (prefix / "bin" / "quelbrin").is_file(),
                  f"Exec={entry.get('Exec')} is not the installed bin/quelbrin")
    checks.expect(entry.get("Icon") == "quelbrin", f"Icon is {entry.get('Icon')}")


def check_programs(checks, prefix, root):
    version, date = release(root)
    for command in commands(root):
        binary = prefix / "bin" / command
        checks.expect(binary.is_file() and binary.read_bytes()[:4] == b"\x7fELF", f"no program at {binary}")
        page = prefix / "share" / "man" / "man1" / f"{command}.1.gz"
        if not checks.expect(page.is_file(), f"no manual page at {page}"):
            continue
        heading = [line for line in gzip.decompress(page.read_bytes()).decode().splitlines()
                   if line.startswith(".TH ")]
        checks.expect(heading == [f'.TH {command.upper()} 1 "{date}" "Quelbrin {version}" "User Commands"'],
                      f"{page}: heading {heading} is not that of {command} {version} of {date}")


def copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, as dictionaries of their fields."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def check_copyright(checks, prefix, root):
    path = prefix / DOC / "copyright"
    if not checks.expect(path.is_file(), f"no copyright file at {path}"):
        return
    checks.expect(path.read_bytes() == (root / "resources" / "linux" / "copyright").read_bytes(),
                  f"{path} is not resources/linux/copyright")
    header, *paragraphs = copyright_paragraphs(path.read_text())
    checks.expect(header.get("Format", "").endswith("/copyright-format/1.0/"), f"{path} is not in Debian's format 1.0")
    licences = {p["License"].partition("\n")[0] for p in paragraphs if "Files" not in p and "License" in p}
    for paragraph in (p for p in paragraphs if "Files" in p):
        patterns = paragraph["Files"].split()
        # A file that moved or went leaves its paragraph behind.
        for pattern in patterns:
            checks.expect(pattern == "*" or (root / pattern).exists(),
                          f"{path}: Files names {pattern}, which the sources do not have")
        name, _, text = paragraph.get("License", "").partition("\n")
        checks.expect(bool(text) or name in licences, f"{path}: no text of the licence {name!r} of {patterns}")
    font = [p for p in paragraphs if p.get("Files") == "resources/LatoRegular.ttf"]
    checks.expect(len(font) == 1 and font[0].get("License") == "OFL-1.1", f"{path}: Lato is not under OFL-1.1")
    checks.expect(any(p.get("Files") == "*" and p.get("License") == "GPL-3+" for p in paragraphs),
                  f"{path}: the program is not under GPL-3+")


def check_changelog(checks, prefix, root):
    path = prefix / DOC / "changelog.gz"
    if not checks.expect(path.is_file(), f"no changelog at {path}"):
        return
    text = gzip.decompress(path.read_bytes()).decode()
    checks.expect(text == (root / "resources" / "linux" / "changelog").read_text(),
                  f"{path} is not resources/linux/changelog")
    version, date = release(root)
    head = CHANGELOG_HEAD.match(text.splitlines()[0])
    checks.expect(head is not None and head.group(1) == version,
                  f"{path}: the latest entry is not for {version}, the version CMakeLists.txt gives: {text.splitlines()[0]!r}")
    closing = CHANGELOG_DATE.search(text)
    if checks.expect(closing is not None, f"{path}: the latest entry has no closing line with a date"):
        day, month, year = closing.groups()
        written = f"{year}-{MONTHS.index(month) + 1:02d}-{day}" if month in MONTHS else month
        checks.expect(written == date, f"{path}: the latest entry is dated {written}, the release {date}")


def check_metainfo(checks, prefix, root, installed):
    """Returns the component ID, or None."""
    found = sorted(path for path in installed
                   if path.parent == prefix / "share" / "metainfo" and path.name.endswith(".metainfo.xml"))
    if not checks.expect(len(found) == 1, f"metainfo files: {found}, expected one"):
        return None
    path = found[0]
    component = ElementTree.parse(path).getroot()
    text = lambda xpath: [(e.text or "").strip() for e in component.findall(xpath)]

    identity = component.findtext("id")
    checks.expect(path.name == f"{identity}.metainfo.xml", f"{path} does not carry its ID {identity} in its name")
    checks.expect(text("launchable[@type='desktop-id']") == [f"{identity}.desktop"],
                  f"{path}: launchable {text('launchable')}, not the desktop entry {identity}.desktop")
    checks.expect(all(text(tag) and all(text(tag)) for tag in ("name", "summary", "description/p")),
                  f"{path}: no name, summary or description")

    version, date = release(root)
    releases = [dict(e.attrib) for e in component.findall("releases/release")]
    checks.expect(releases[:1] == [{"version": version, "date": date}],
                  f"{path}: latest release {releases[:1]}, CMakeLists.txt gives {version} of {date}")

    vendor, product = unit_ids(root)
    checks.expect(text("provides/modalias") == [f"usb:v{vendor.upper()}p{product.upper()}*"],
                  f"{path}: modalias {text('provides/modalias')} is not the unit's {vendor}:{product}")
    checks.expect(sorted(text("provides/binary")) == commands(root),
                  f"{path} provides the programs {text('provides/binary')}, not {commands(root)}")

    screenshots = component.findall("screenshots/screenshot")
    checks.expect(len(screenshots) > 1, f"{path}: {len(screenshots)} screenshots")
    for screenshot in screenshots:
        image = screenshot.findtext("image", "").strip()
        checks.expect((root / "docs" / "screenshots" / image.rsplit("/", 1)[-1]).is_file(),
                      f"{path}: {image} is none of docs/screenshots/")
        checks.expect(bool(screenshot.findtext("caption", "").strip()), f"{path}: {image} has no caption")
    checks.expect(component.find("content_rating[@type='oars-1.1']") is not None, f"{path}: no OARS content rating")
    return identity


def check_icons(checks, prefix, root):
    for size in ICON_SIZES:
        path = prefix / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / "quelbrin.png"
        if not checks.expect(path.is_file(), f"no {size}x{size} icon at {path}"):
            continue
        data = path.read_bytes()
        if not checks.expect(data.startswith(PNG_SIGNATURE) and data[12:16] == b"IHDR", f"{path} is not a PNG"):
            continue
        width, height, depth, colour = struct.unpack_from(">IIBB", data, 16)
        checks.expect((width, height, depth, colour) == (size, size, 8, 6),
                      f"{path} is {width}x{height}, depth {depth}, colour type {colour}: not {size}x{size} RGBA")
    largest = prefix / "share" / "icons" / "hicolor" / "256x256" / "apps" / "quelbrin.png"
    checks.expect(largest.is_file() and largest.read_bytes() == (root / "resources" / "icon.png").read_bytes(),
                  "the 256x256 icon is not resources/icon.png")


def main(arguments):
    if len(arguments) not in (2, 3):
        sys.exit(__doc__)
    prefix, root = pathlib.Path(arguments[0]), pathlib.Path(arguments[1])
    checks = Checks()
    if len(arguments) == 3:
        listed = {pathlib.Path(line) for line in pathlib.Path(arguments[2]).read_text().splitlines() if line}
        installed = {path for path in listed if path.is_file() or path.is_symlink()}
    else:
        installed = {path for path in prefix.rglob("*") if path.is_file() or path.is_symlink()}

    check_programs(checks, prefix, root)
    check_rule(checks, prefix / "lib" / "udev" / "rules.d" / RULE_NAME, root)
    identity = check_metainfo(checks, prefix, root, installed)
    desktop = prefix / "share" / "applications" / f"{identity}.desktop"
    check_desktop_entry(checks, desktop, prefix)
    check_icons(checks, prefix, root)
    check_copyright(checks, prefix, root)
    check_changelog(checks, prefix, root)

    expected = {prefix / "lib" / "udev" / "rules.d" / RULE_NAME, desktop,
                prefix / "share" / "metainfo" / f"{identity}.metainfo.xml",
                prefix / DOC / "copyright", prefix / DOC / "changelog.gz"}
    expected |= {prefix / "bin" / command for command in commands(root)}
    expected |= {prefix / "share" / "man" / "man1" / f"{command}.1.gz" for command in commands(root)}
    expected |= {prefix / "share" / "icons" / "hicolor" / f"{s}x{s}" / "apps" / "quelbrin.png" for s in ICON_SIZES}
    checks.expect(installed == expected,
                  f"installed files differ: missing {sorted(map(str, expected - installed))}, "
                  f"extra {sorted(map(str, installed - expected))}")

    for fault in checks.faults:
        print("FAIL:", fault, file=sys.stderr)
    if checks.faults:
        sys.exit(1)
    print(f"install: {len(installed)} files in place below {prefix}: {', '.join(commands(root))}, udev rule, "
          f"desktop entry and metainfo of {identity}, icons {'/'.join(map(str, ICON_SIZES))}, "
          f"manual pages, copyright, changelog")


if __name__ == "__main__":
    main(sys.argv[1:])
