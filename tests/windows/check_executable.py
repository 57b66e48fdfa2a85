#!/usr/bin/python3
"""Reads the Windows build back with pefile and checks it against what we ship.

    check_executable.py resources <Quelbrin.exe> <icon.png>
    check_executable.py imports <folder with Quelbrin.exe and hidapi.dll>
    check_executable.py installer <Quelbrin-<version>-setup.exe> <icon.png> <version> <publisher>

installer: the installer's icon, its version resource, that it is 64-bit like the program,
and the SHA256SUMS beside it, which lists the installer and the zip with their checksums.

Prints one line per failed check and exits 1 if any failed.
"""

import hashlib
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24

ICON_GROUPS = ("IDI_ICON1", "IDI_ICON2")
BITMAP_ICON_SIZES = (16, 32, 48)
PNG_ICON_SIZE = 256
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

VERSION_STRINGS = {
    "FileDescription": "Quelbrin",
    "FileVersion": "1.0.0",
    "ProductName": "Quelbrin",
    "ProductVersion": "1.0.0",
}
STRING_TABLE = "040904E4"
TRANSLATION = "0x0409 0x04e4"
FIXED_FILE_VERSION = (1, 0, 0, 0)
FIXED_PRODUCT_VERSION = (0, 0, 0, 0)

COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}

# Windows' own DLLs that a JUCE application may import. Anything else (a MinGW runtime
# DLL, zlib1.dll, libpng16.dll...) would have to ship beside the executable.
SYSTEM_DLLS = {
    "advapi32.dll", "cfgmgr32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll",
    "d2d1.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll", "hid.dll",
    "imm32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "netapi32.dll",
    "ole32.dll", "oleaut32.dll", "opengl32.dll", "rpcrt4.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "uxtheme.dll",
    "version.dll", "winhttp.dll", "wininet.dll", "winmm.dll", "ws2_32.dll", "wsock32.dll",
}

# Mean difference per premultiplied channel (0..255) allowed between a small icon
# image and the icon scaled down here. Resampling filters differ by up to about 20
# (point sampling at 16 x 16); another picture differs by 45 or more.
SMALL_ICON_TOLERANCE = 24.0


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, text):
        if not condition:
            self.failures.append(text)
        return condition

    def equal(self, actual, expected, what):
        return self.expect(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


#===============================================================================
def decode_rgba(data, size=None):
    """Pixels of an image file's bytes as RGBA rows, decoded by ImageMagick."""
    command = ["convert", "-", "-depth", "8"]
    if size is not None:
        command += ["-resize", f"{size}x{size}!"]
    command.append("rgba:-")
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def premultiplied(rgba):
    values = []
    for i in range(0, len(rgba), 4):
        alpha = rgba[i + 3]
        values += [rgba[i] * alpha // 255, rgba[i + 1] * alpha // 255, rgba[i + 2] * alpha // 255, alpha]
    return values


def bitmap_icon_rgba(data, size):
    """RGBA rows, top first, of a 32-bit icon bitmap (BITMAPINFOHEADER + BGRA rows, bottom first)."""
    header_size = struct.unpack_from("<I", data, 0)[0]
    pixels = data[header_size:header_size + size * size * 4]
    rows = [pixels[row * size * 4:(row + 1) * size * 4] for row in range(size)]
    rgba = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            blue, green, red, alpha = row[i:i + 4]
            rgba += bytes((red, green, blue, alpha))
    return bytes(rgba)


def resources_by_type(pe):
    table = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        entries = table.setdefault(kind.id, {})
        for entry in kind.directory.entries:
            key = str(entry.name) if entry.name is not None else entry.id
            language = entry.directory.entries[0]
            entries[key] = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
    return table


#===============================================================================
def check_icon_group(checks, name, group, icons, icon_png):
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    checks.equal((reserved, kind), (0, 1), f"{name} header")
    if not checks.equal(count, 4, f"{name} image count"):
        return

    seen = []
    for index in range(count):
        width, height, colours, _, planes, bits, size_in_bytes, icon_id = \
            struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        width, height = width or 256, height or 256
        seen.append(width)
        what = f"{name} image {width}x{height}"
        checks.equal(width, height, f"{what} is square")
        checks.equal(bits, 32, f"{what} bits per pixel in the group")

        data = icons.get(icon_id)
        if not checks.expect(data is not None, f"{what}: icon resource {icon_id} is missing"):
            continue
        checks.equal(len(data), size_in_bytes, f"{what} size in the group")

        if width == PNG_ICON_SIZE:
            if checks.expect(data.startswith(PNG_SIGNATURE), f"{what} is not a PNG"):
                # IHDR: width, height, bit depth 8, colour type 6 (RGBA).
                checks.equal(struct.unpack_from(">IIBB", data, 16), (256, 256, 8, 6), f"{what} IHDR")
                checks.expect(decode_rgba(data) == decode_rgba(icon_png),
                              f"{what} does not have the pixels of icon.png")
            continue

        if not checks.expect(not data.startswith(PNG_SIGNATURE), f"{what} should be a bitmap, not a PNG"):
            continue
        header_size, bitmap_width, bitmap_height, _, bitmap_bits = struct.unpack_from("<IiiHH", data, 0)
        checks.equal(header_size, 40, f"{what} BITMAPINFOHEADER size")
        checks.equal((bitmap_width, bitmap_height), (width, 2 * width), f"{what} bitmap size (with mask)")
        if not checks.equal(bitmap_bits, 32, f"{what} bitmap bits per pixel"):
            continue

        ours = premultiplied(bitmap_icon_rgba(data, width))
        scaled = premultiplied(decode_rgba(icon_png, width))
        difference = sum(abs(a - b) for a, b in zip(ours, scaled)) / len(ours)
        checks.expect(difference <= SMALL_ICON_TOLERANCE,
                      f"{what} is not icon.png scaled down (mean difference {difference:.1f})")

    checks.equal(sorted(seen), sorted(BITMAP_ICON_SIZES + (PNG_ICON_SIZE,)), f"{name} image sizes")


def check_version(checks, pe):
    if not checks.expect(hasattr(pe, "VS_FIXEDFILEINFO"), "no version information"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    split = lambda high, low: (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    checks.equal(split(fixed.FileVersionMS, fixed.FileVersionLS), FIXED_FILE_VERSION, "fixed file version")
    checks.equal(split(fixed.ProductVersionMS, fixed.ProductVersionLS), FIXED_PRODUCT_VERSION,
                 "fixed product version")

    tables, translations = [], []
    for info in pe.FileInfo:
        for block in info:
            for table in getattr(block, "StringTable", []):
                tables.append((table.LangID.decode(),
                               {k.decode(): v.decode() for k, v in table.entries.items()}))
            for var in getattr(block, "Var", []):
                translations += [v for k, v in var.entry.items() if k == b"Translation"]

    checks.equal([language.upper() for language, _ in tables], [STRING_TABLE], "string tables")
    if tables:
        checks.equal(tables[0][1], VERSION_STRINGS, "version strings")
    checks.equal([t.lower() for t in translations], [TRANSLATION], "translation")


def check_manifest(checks, manifest):
    if not checks.expect(manifest is not None, "no manifest (RT_MANIFEST 1)"):
        return
    root = ElementTree.fromstring(manifest)
    local = lambda element: element.tag.rsplit("}", 1)[-1]
    elements = list(root.iter())

    levels = [e for e in elements if local(e) == "requestedExecutionLevel"]
    if checks.equal(len(levels), 1, "requestedExecutionLevel elements"):
        checks.equal(dict(levels[0].attrib), {"level": "asInvoker", "uiAccess": "false"}, "execution level")

    identities = [dict(e.attrib) for e in elements if local(e) == "assemblyIdentity"]
    checks.equal(identities, [COMMON_CONTROLS], "dependent assemblies")

    dpi = [local(e) for e in elements if local(e).lower().startswith("dpi")]
    checks.equal(dpi, [], "DPI settings")


def check_resources(exe_path, icon_path):
    checks = Checks()
    pe = pefile.PE(exe_path)
    with open(icon_path, "rb") as file:
        icon_png = file.read()

    resources = resources_by_type(pe)
    groups = resources.get(RT_GROUP_ICON, {})
    checks.equal(sorted(map(str, groups)), sorted(ICON_GROUPS), "icon groups")
    for name in ICON_GROUPS:
        if name in groups:
            check_icon_group(checks, name, groups[name], resources.get(RT_ICON, {}), icon_png)

    checks.equal(sorted(resources.get(RT_VERSION, {})), [1], "version resources")
    check_version(checks, pe)

    manifests = resources.get(RT_MANIFEST, {})
    checks.equal(sorted(manifests), [1], "manifest resources")
    check_manifest(checks, manifests.get(1))
    return checks


#===============================================================================
def imported_dlls(path):
    pe = pefile.PE(path)
    return [entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def exported_names(path):
    pe = pefile.PE(path)
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    return [s.name.decode() for s in directory.symbols if s.name] if directory else []


def check_imports(folder):
    checks = Checks()
    exe, dll = f"{folder}/Quelbrin.exe", f"{folder}/hidapi.dll"

    imports = imported_dlls(exe)
    checks.expect("hidapi.dll" in imports, f"Quelbrin.exe does not import hidapi.dll: {imports}")
    others = [name for name in imports if name != "hidapi.dll" and name not in SYSTEM_DLLS]
    checks.equal(others, [], "Quelbrin.exe imports DLLs that are not part of Windows")
    checks.equal([n for n in exported_names(exe) if n.startswith("hid_")], [], "hidapi functions exported by Quelbrin.exe")

    dll_imports = [name for name in imported_dlls(dll) if name not in SYSTEM_DLLS]
    checks.equal(dll_imports, [], "hidapi.dll imports DLLs that are not part of Windows")
    used = ("hid_enumerate", "hid_free_enumeration", "hid_open_path",
            "hid_read_timeout", "hid_write", "hid_close", "hid_exit")
    checks.equal([n for n in used if n not in exported_names(dll)], [], "functions missing from hidapi.dll")
    return checks


#===============================================================================
AMD64 = 0x8664
ZIP_NAME = "Quelbrin-windows-x64.zip"


def check_installer(setup_path, icon_path, version, publisher):
    checks = Checks()
    pe = pefile.PE(setup_path)
    with open(icon_path, "rb") as file:
        icon_png = file.read()

    checks.equal(pe.FILE_HEADER.Machine, AMD64, "installer's machine type")
    resources = resources_by_type(pe)
    groups = resources.get(RT_GROUP_ICON, {})
    if checks.equal(len(groups), 1, "installer's icon groups"):
        name, group = next(iter(groups.items()))
        check_icon_group(checks, f"installer icon {name}", group, resources.get(RT_ICON, {}), icon_png)

    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    checks.equal((fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                  fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF), numbers, "installer's fixed file version")
    strings = {}
    for info in pe.FileInfo:
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key, value in {"ProductName": "Quelbrin", "ProductVersion": version, "FileVersion": version,
                       "CompanyName": publisher, "FileDescription": f"Quelbrin {version} Setup"}.items():
        checks.equal(strings.get(key), value, f"installer's {key}")

    folder = os.path.dirname(setup_path)
    sums = os.path.join(folder, "SHA256SUMS")
    if checks.expect(os.path.isfile(sums), f"no {sums}"):
        listed = {}
        with open(sums) as file:
            for line in file:
                digest, _, name = line.rstrip("\n").partition("  ")
                listed[name] = digest
        names = sorted([os.path.basename(setup_path), ZIP_NAME])
        checks.equal(sorted(listed), names, "files in SHA256SUMS")
        for name in names:
            path = os.path.join(folder, name)
            if checks.expect(os.path.isfile(path), f"no {path}"):
                with open(path, "rb") as file:
                    checks.equal(listed.get(name), hashlib.sha256(file.read()).hexdigest(), f"SHA256SUMS for {name}")
    return checks


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "resources":
        checks = check_resources(arguments[1], arguments[2])
    elif len(arguments) == 2 and arguments[0] == "imports":
        checks = check_imports(arguments[1])
    elif len(arguments) == 5 and arguments[0] == "installer":
        checks = check_installer(*arguments[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2

    for failure in checks.failures:
        print(f"FAILED: {failure}")
    print("all checks passed" if not checks.failures else f"{len(checks.failures)} checks failed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
