#!/usr/bin/python3
"""Checks an installed Quelbrin: every file in its place and no other.

    check_install.py PREFIX REPO_ROOT [LISTED]

PREFIX is where it was installed: /usr for the Debian package, or the folder given to
`cmake --install --prefix`. The files checked for "no other" are the regular files below
PREFIX, or, when LISTED is given, the paths in that file (one a line: what
`dpkg-query -L quelbrin` prints). Prints one line per fault and exits 1 on any.
"""

import pathlib
import re
import struct
import subprocess
import sys

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
RULE_NAME = "60-quelbrin.rules"
SEAT_LATE_RULES = "73-seat-late.rules"   # where systemd-logind acts on TAG+="uaccess"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RULE_TOKEN = re.compile(r'\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')


class Checks:
    def __init__(self):
        self.faults = []

    def expect(self, condition, text):
        if not condition:
            self.faults.append(text)
        return condition


def unit_ids(root):
    """The vendor and product IDs the connection opens, as four lower-case hex digits."""
    header = (root / "bootloader" / "BootLoader.h").read_text()
    return tuple(re.search(name + r"\s*=\s*0x([0-9A-Fa-f]{4})", header).group(1).lower()
                 for name in ("vendorIdValue", "productIdValue"))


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

    binary = prefix / "bin" / "quelbrin"
    checks.expect(binary.is_file() and binary.read_bytes()[:4] == b"\x7fELF", f"no program at {binary}")
    check_rule(checks, prefix / "lib" / "udev" / "rules.d" / RULE_NAME, root)
    check_desktop_entry(checks, prefix / "share" / "applications" / "quelbrin.desktop", prefix)
    check_icons(checks, prefix, root)

    expected = {binary, prefix / "lib" / "udev" / "rules.d" / RULE_NAME,
                prefix / "share" / "applications" / "quelbrin.desktop"}
    expected |= {prefix / "share" / "icons" / "hicolor" / f"{s}x{s}" / "apps" / "quelbrin.png" for s in ICON_SIZES}
    if len(arguments) == 3:
        listed = {pathlib.Path(line) for line in pathlib.Path(arguments[2]).read_text().splitlines() if line}
        installed = {path for path in listed if path.is_file() or path.is_symlink()}
    else:
        installed = {path for path in prefix.rglob("*") if path.is_file() or path.is_symlink()}
    checks.expect(installed == expected,
                  f"installed files differ: missing {sorted(map(str, expected - installed))}, "
                  f"extra {sorted(map(str, installed - expected))}")

    for fault in checks.faults:
        print("FAIL:", fault, file=sys.stderr)
    if checks.faults:
        sys.exit(1)
    print(f"install: {len(installed)} files in place below {prefix}: program, udev rule, "
          f"desktop entry, icons {'/'.join(map(str, ICON_SIZES))}")


if __name__ == "__main__":
    main(sys.argv[1:])
