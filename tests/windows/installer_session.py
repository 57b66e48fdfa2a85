#!/usr/bin/python3
"""Installs Quelbrin under Wine with its setup.exe, silently, as a user of Windows would from
a script: for the current user, and beside it for all users. Checks each install as Windows
shows it and starts the installed program from its Start-menu shortcut; then uninstalls each
silently as "Apps & features" would, checks that the other stays whole, and at the end that
nothing of either is left.

    installer_session.py <setup.exe> <dist folder> <version> <publisher> <output folder>

The dist folder holds what the installer must install (the zip's files). WINEPREFIX must
be set up already (the test works in a copy of it), and DISPLAY must be a display with a
window manager.
"""

import os
import pathlib
import pwd
import shlex
import shutil
import struct
import subprocess
import sys

from wine_session import Failure, Window, run

NAME = "Quelbrin"
PROGRAM = "Quelbrin.exe"
UNINSTALLER = "Uninstall.exe"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Quelbrin"
WINDOW_TIMEOUT = 90.0
QUIT_TIMEOUT = 15.0
WINE_TIMEOUT = 120.0

# Where each mode installs, and where its shortcut and "Apps & features" entry go: below
# drive_c, and the registry hive. {user} is the Wine user's name. The per-user programs'
# folder is Windows' own (FOLDERID_UserProgramFiles); the first install in it creates it,
# and it stays, empty, as on Windows.
MODES = {
    "CurrentUser": {
        "folder": "users/{user}/AppData/Local/Programs/Quelbrin",
        "start_menu": "users/{user}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
        "hive": "HKCU",
        "known_folders": ["users/{user}/AppData/Local/Programs"],
    },
    "AllUsers": {
        "folder": "Program Files/Quelbrin",
        "start_menu": "ProgramData/Microsoft/Windows/Start Menu/Programs",
        "hive": "HKLM",
        "known_folders": [],
    },
}


def wine(*arguments, **options):
    """Runs a Windows program and waits until every process it started in the prefix has
    ended (the uninstaller goes on in a copy of itself). Returns its exit status."""
    process = subprocess.run(["wine", *arguments], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             timeout=WINE_TIMEOUT, check=False, **options)
    subprocess.run(["wineserver", "--wait"], timeout=WINE_TIMEOUT, check=False)
    return process.returncode


def unix_path(drive_c, windows_path):
    if not windows_path.upper().startswith("C:\\"):
        raise Failure(f"{windows_path} is not on drive C:")
    return drive_c / windows_path[3:].replace("\\", "/")


def registry_values(hive):
    """The values of the "Apps & features" entry in a hive, or None where it has none."""
    output = run("wine", "reg", "query", f"{hive}\\{UNINSTALL_KEY}").decode(errors="replace")
    if UNINSTALL_KEY.lower() not in output.lower():
        return None
    values = {}
    for line in output.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            value = parts[2] if len(parts) == 3 else ""
            values[parts[0]] = int(value, 16) if parts[1] == "REG_DWORD" else value
    return values


def shortcut_target(path):
    """The local path a shell link (.lnk) starts: its LinkInfo's LocalBasePath."""
    data = path.read_bytes()
    header_size, = struct.unpack_from("<I", data, 0)
    flags, = struct.unpack_from("<I", data, 20)
    if header_size != 0x4C or not flags & 0x2:
        raise Failure(f"{path} is no shell link with a target path (flags {flags:#x})")
    offset = header_size
    if flags & 0x1:   # HasLinkTargetIDList: skipped, with its size
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    base, = struct.unpack_from("<I", data, offset + 16)
    start = offset + base
    return data[start:data.index(b"\0", start)].decode("latin-1")


def snapshot(drive_c):
    return {path.relative_to(drive_c) for path in drive_c.rglob("*")}


def registry_lines(drive_c):
    """The lines of the registry's files that name Quelbrin (Wine writes them as it ends)."""
    return {line for name in ("user.reg", "system.reg")
            for line in (drive_c.parent / name).read_text(errors="replace").splitlines()
            if NAME.lower() in line.lower()}


def uninstaller_leftovers(paths, user):
    """NSIS's uninstaller runs from a copy in %TEMP% that Windows deletes at the next restart;
    only the copy's empty folder (~nsu*.tmp) stays."""
    temp = pathlib.Path("users", user, "Temp")
    return {p for p in paths if p.parent == temp and p.name.startswith("~nsu") and p.name.endswith(".tmp")}


def step(text):
    print(f"-- {text}", flush=True)


def start_installed(target, folder):
    """Starts the installed program as its shortcut does; its window shows, and closing it ends it."""
    process = subprocess.Popen(["wine", target], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = Window.find(process, WINDOW_TIMEOUT)
        x, y, width, height = window.geometry()
        step(f"window \"Quelbrin\" of the installed program, client area {width} x {height}")
        subprocess.run(["wmctrl", "-i", "-c", window.id], check=False)
        try:
            process.wait(QUIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the installed program still runs {QUIT_TIMEOUT:.0f} s after its window was closed")
    finally:
        if process.poll() is None:
            process.kill()
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL, check=False)


class Install:
    """One of the two installs: where it goes, and what of it is found there."""

    def __init__(self, mode, drive_c, user):
        self.mode, self.drive_c = mode, drive_c
        where = MODES[mode]
        self.hive = where["hive"]
        self.folder = drive_c / where["folder"].format(user=user)
        self.shortcut = drive_c / where["start_menu"].format(user=user) / f"{NAME}.lnk"
        self.known_folders = {pathlib.Path(folder.format(user=user)) for folder in where["known_folders"]}

    def check(self, dist, version, publisher):
        """Checks the installed files, the shortcut and the "Apps & features" entry; returns the entry."""
        shipped = sorted(p.name for p in dist.iterdir())
        if not self.folder.is_dir():
            raise Failure(f"nothing installed in {self.folder}")
        installed = sorted(p.name for p in self.folder.iterdir())
        if installed != sorted(shipped + [UNINSTALLER]):
            raise Failure(f"{self.folder} holds {installed}, expected {shipped} and {UNINSTALLER}")
        for name in shipped:
            if (self.folder / name).read_bytes() != (dist / name).read_bytes():
                raise Failure(f"the installed {name} differs from the one in {dist}")

        if not self.shortcut.is_file():
            raise Failure(f"no Start-menu shortcut at {self.shortcut}")
        target = shortcut_target(self.shortcut)
        if unix_path(self.drive_c, target) != self.folder / PROGRAM:
            raise Failure(f"the shortcut {self.shortcut.name} starts {target}, not the installed {PROGRAM}")

        entry = registry_values(self.hive)
        if entry is None:
            raise Failure(f"no \"Apps & features\" entry in {self.hive}\\{UNINSTALL_KEY}")
        location = entry.get("InstallLocation", "")
        expected = {"DisplayName": NAME, "DisplayVersion": version, "Publisher": publisher,
                    "DisplayIcon": f"{location}\\{PROGRAM},0", "NoModify": 1, "NoRepair": 1,
                    "UninstallString": f'"{location}\\{UNINSTALLER}"',
                    "QuietUninstallString": f'"{location}\\{UNINSTALLER}" /S'}
        wrong = {key: entry.get(key) for key, value in expected.items() if entry.get(key) != value}
        if location == "" or unix_path(self.drive_c, location) != self.folder or wrong:
            raise Failure(f"\"Apps & features\" entry {entry}: wrong {wrong or {'InstallLocation': location}}")
        kilobytes = sum((self.folder / name).stat().st_size for name in installed) / 1024
        if not kilobytes - 1 <= entry.get("EstimatedSize", 0) <= kilobytes + 1:
            raise Failure(f"EstimatedSize {entry.get('EstimatedSize')} KiB, the files take {kilobytes:.0f} KiB")
        step(f"/{self.mode}: in {location}: {', '.join(installed)}; shortcut, \"Apps & features\" entry "
             f"in {self.hive} ({entry['EstimatedSize']} KiB)")
        return entry

    def check_removed(self):
        left = [str(p) for p in (self.folder, self.shortcut) if p.exists()]
        if registry_values(self.hive) is not None:
            left.append(f"{self.hive}\\{UNINSTALL_KEY}")
        if left:
            raise Failure(f"left of the /{self.mode} install: {left}")


def uninstall(entry):
    """Runs the entry's silent uninstall, as "Apps & features" does."""
    step(f"uninstalling silently: {entry['QuietUninstallString']}")
    command = shlex.split(entry["QuietUninstallString"], posix=False)
    status = wine(command[0].strip('"'), *command[1:])
    if status != 0:
        raise Failure(f"the uninstaller exited with {status}")


def install_both_and_uninstall(setup, dist, version, publisher, drive_c, user):
    """Both installs side by side, each started; each uninstaller removes its own install only."""
    installs = [Install(mode, drive_c, user) for mode in MODES]
    for hive in ("HKCU", "HKLM"):
        if registry_values(hive) is not None:
            raise Failure(f"an \"Apps & features\" entry of Quelbrin is in {hive} before installing")
    before = snapshot(drive_c)
    named_before = registry_lines(drive_c)

    entries = []
    for install in installs:
        step(f"setup.exe /S /{install.mode}")
        status = wine(str(setup), "/S", f"/{install.mode}")
        if status != 0:
            raise Failure(f"setup.exe /S /{install.mode} exited with {status}")
        entries.append(install.check(dist, version, publisher))
        start_installed(shortcut_target(install.shortcut), install.folder)

    # The one for all users goes first, while the user's own is there to be mixed up with it.
    for index in reversed(range(len(installs))):
        uninstall(entries[index])
        installs[index].check_removed()
        for other in installs[:index]:
            other.check(dist, version, publisher)

    # A restart, in which Windows deletes what was left to it (the uninstaller's copy).
    subprocess.run(["wineboot", "--restart"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["wineserver", "--wait"], timeout=WINE_TIMEOUT, check=False)
    after = snapshot(drive_c)
    known = set().union(*(install.known_folders for install in installs))
    new = after - before - uninstaller_leftovers(after, user) - {p for p in known if not any((drive_c / p).iterdir())}
    gone = before - after
    if new or gone:
        raise Failure(f"after uninstalling, drive C: has {sorted(map(str, new))} more "
                      f"and lacks {sorted(map(str, gone))}")
    named = registry_lines(drive_c) - named_before
    if named:
        raise Failure(f"the registry still names Quelbrin after uninstalling: {sorted(named)[:5]}")
    step("uninstalled: nothing of either install is left")


def main(arguments):
    if len(arguments) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    setup, dist, version, publisher, output = arguments
    # A copy of the prefix, fresh for each run: a run that failed half-way leaves nothing
    # installed for the next, nor for the other tests.
    prefix = os.path.join(output, "wine-prefix")
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    subprocess.run(["cp", "-a", os.environ["WINEPREFIX"], prefix], check=True)
    os.environ["WINEPREFIX"] = prefix
    drive_c = pathlib.Path(prefix) / "drive_c"
    user = pwd.getpwuid(os.getuid()).pw_name
    try:
        install_both_and_uninstall(pathlib.Path(setup), pathlib.Path(dist), version, publisher, drive_c, user)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}")
        run("import", "-silent", "-window", "root", os.path.join(output, "failure.png"))
        return 1
    finally:
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL, check=False)
    shutil.rmtree(prefix, ignore_errors=True)   # kept only after a failure, to look into
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
