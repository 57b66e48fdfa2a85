#!/usr/bin/python3
"""Runs Quelbrin.exe under Wine on the current X display and drives it as a user would.

    wine_session.py no-unit <dist folder> <output folder> <wine_repaint.exe>
    wine_session.py update  <dist folder> <output folder> <wine_repaint.exe> <simulated hidapi.dll>

no-unit: the real hidapi.dll and no device. The window appears with a 600 x 400 client
area; START and NEXT lead to the connection attempt, RETRY shows about 2 s later, RETRY
starts a new attempt that fails the same way, and closing the window ends the program.

update: the simulated unit's DLL stands in for hidapi.dll and plays an Ostrel unit.
START and NEXT run the whole update to the up-to-date screen, whose button ends the
program; the simulated unit's summary must show the image written and started.

The state of the wizard is read off the screen: the main button (hidden while
updating, its caption changing from screen to screen) and the progress bar below the
panel. Screenshots go to the output folder; WINEPREFIX must be set up already.
wine_repaint.exe runs beside the application: under Wine 8 the window would otherwise
never show a change after its first paint (see wine_repaint.c).
"""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from flash_digest import image_digest  # noqa: E402

CLIENT_SIZE = (600, 400)
MAIN_BUTTON = (225, 358, 150, 30)
PROGRESS_BAR = (60, 280, 475, 25)
PANEL_TEXT = (50, 150, 500, 205)

# The connection gives up after 40 ticks of 50 ms; Wine's timers and start-up add some.
RETRY_AFTER_SECONDS = (1.5, 8.0)
WINDOW_TIMEOUT = 90.0
CHANGE_TIMEOUT = 15.0
UPDATE_TIMEOUT = 420.0
QUIT_TIMEOUT = 15.0
SUMMARY_TIMEOUT = 10.0

# Pixels that may differ between two captures of one unchanged region.
SAME_REGION_PIXELS = 4

# The Ostrel image. The unit gets more records than the image has lines: a request that
# crosses into a new address range is sent with the range it starts in.
OSTREL_IMAGE = os.path.join(HERE, "..", "..", "resources", "VH_OC_firmware_1_91.hex")
OSTREL_DATA_BYTES = 113436


class Failure(Exception):
    pass


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout


#===============================================================================
class Window:
    """The application's client window: screenshots of it and clicks into it."""

    def __init__(self, window_id):
        self.id = window_id

    @staticmethod
    def find(process, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise Failure(f"Quelbrin.exe ended before its window showed (exit code {process.returncode})")
            for line in run("xdotool", "search", "--onlyvisible", "--name", "^Quelbrin$").split():
                window = Window(line.decode())
                if window.geometry()[2:] == CLIENT_SIZE:
                    return window
            time.sleep(0.25)
        raise Failure(f"no visible window \"Quelbrin\" with a {CLIENT_SIZE[0]} x {CLIENT_SIZE[1]} client area")

    def geometry(self):
        """(x, y, width, height) of the client area, or () when the window is gone."""
        info = {}
        for line in run("xwininfo", "-id", self.id).decode(errors="replace").splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        try:
            return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                    int(info["Width"]), int(info["Height"]))
        except (KeyError, ValueError):
            return ()

    def capture(self):
        pixels = run("import", "-silent", "-window", self.id, "-depth", "8", "rgb:-")
        if len(pixels) != CLIENT_SIZE[0] * CLIENT_SIZE[1] * 3:
            raise Failure(f"screenshot of the window has {len(pixels)} bytes")
        return pixels

    def save(self, path, with_frame=False):
        command = ["import", "-silent"] + (["-frame"] if with_frame else []) + ["-window", self.id, "-strip", path]
        subprocess.run(command, check=True, stderr=subprocess.DEVNULL)

    def click(self, region):
        x, y, width, height = region
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(x + width // 2), str(y + height // 2),
                        "click", "1"], check=True)
        # Moved away again, so that the button's hover colour does not stay in the captures.
        # The screen's corner, not the window's: the click may have closed the window.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)


def crop(pixels, region):
    x, y, width, height = region
    stride = CLIENT_SIZE[0] * 3
    return b"".join(pixels[(y + row) * stride + x * 3:(y + row) * stride + (x + width) * 3] for row in range(height))


def differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])


def same(a, b):
    return differing_pixels(a, b) <= SAME_REGION_PIXELS


def wait_for(window, what, condition, timeout):
    """Captures until condition(capture) holds; returns that capture and the seconds waited."""
    start = time.monotonic()
    while True:
        pixels = window.capture()
        if condition(pixels):
            return pixels, time.monotonic() - start
        if time.monotonic() - start > timeout:
            raise Failure(f"{what}: not seen within {timeout:.0f} s")
        time.sleep(0.1)


def button(pixels):
    return crop(pixels, MAIN_BUTTON)


def bar(pixels):
    return crop(pixels, PROGRESS_BAR)


#===============================================================================
class Session:
    def __init__(self, dist, output, repainter, hidapi):
        self.output = output
        self.repainter = repainter
        self.folder = os.path.join(output, "Quelbrin")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        shutil.copy2(os.path.join(dist, "Quelbrin.exe"), self.folder)
        shutil.copy2(hidapi, os.path.join(self.folder, "hidapi.dll"))
        self.log = open(os.path.join(output, "wine.log"), "wb")
        self.process = None
        self.repainting = None

    def start(self, environment=None):
        env = dict(os.environ, **(environment or {}))
        self.process = subprocess.Popen(["wine", "Quelbrin.exe"], cwd=self.folder, env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        window = Window.find(self.process, WINDOW_TIMEOUT)
        self.repainting = subprocess.Popen(["wine", self.repainter, "Quelbrin"],
                                           stdout=self.log, stderr=subprocess.STDOUT)
        return window

    def wait_for_exit(self, what):
        try:
            self.process.wait(QUIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: Quelbrin.exe still runs after {QUIT_TIMEOUT:.0f} s")

    def close(self):
        for process in (self.process, self.repainting):
            if process is not None and process.poll() is None:
                process.kill()
        # Ends whatever Wine still runs in this prefix (the app, if it hung; explorer).
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL, check=False)
        self.log.close()


def step(text):
    print(f"-- {text}", flush=True)


def start_and_next(window, output):
    """welcome -> enterUpdateMode -> updating.

    Returns the captures of the three screens and the time NEXT was clicked."""
    welcome = window.capture()
    window.save(os.path.join(output, "welcome.png"))
    window.save(os.path.join(output, "welcome-framed.png"), with_frame=True)

    step("START")
    window.click(MAIN_BUTTON)
    enter, _ = wait_for(window, "the NEXT screen after START",
                        lambda p: not same(button(p), button(welcome))
                        and not same(crop(p, PANEL_TEXT), crop(welcome, PANEL_TEXT)), CHANGE_TIMEOUT)
    window.save(os.path.join(output, "enter-update-mode.png"))

    step("NEXT")
    window.click(MAIN_BUTTON)
    clicked = time.monotonic()
    updating, _ = wait_for(window, "the updating screen (no main button, a progress bar) after NEXT",
                           lambda p: not same(button(p), button(enter)) and not same(bar(p), bar(enter)),
                           CHANGE_TIMEOUT)
    window.save(os.path.join(output, "updating.png"))
    return welcome, enter, updating, clicked


def no_unit(session):
    window = session.start()
    x, y, width, height = window.geometry()
    step(f"window \"Quelbrin\" at ({x}, {y}), client area {width} x {height}")

    welcome, enter, updating, clicked = start_and_next(window, session.output)
    retry, _ = wait_for(window, "the RETRY button", lambda p: not same(button(p), button(updating)),
                        RETRY_AFTER_SECONDS[1])
    waited = time.monotonic() - clicked
    window.save(os.path.join(session.output, "retry.png"))
    step(f"RETRY after {waited:.1f} s")
    if waited < RETRY_AFTER_SECONDS[0]:
        raise Failure(f"RETRY showed {waited:.1f} s after NEXT, before the connection's time-out")
    for caption, earlier in (("START", welcome), ("NEXT", enter)):
        if same(button(retry), button(earlier)):
            raise Failure(f"the button after the failed connection still reads {caption}")
    if same(crop(retry, PANEL_TEXT), crop(enter, PANEL_TEXT)):
        raise Failure("the RETRY screen shows the NEXT screen's text")

    step("RETRY")
    window.click(MAIN_BUTTON)
    clicked = time.monotonic()
    wait_for(window, "the updating screen after RETRY", lambda p: same(button(p), button(updating)), CHANGE_TIMEOUT)
    wait_for(window, "RETRY again", lambda p: same(button(p), button(retry)), RETRY_AFTER_SECONDS[1])
    step(f"RETRY again after {time.monotonic() - clicked:.1f} s")

    step("closing the window")
    subprocess.run(["wmctrl", "-i", "-c", window.id], check=False)
    session.wait_for_exit("closing the window")


def read_summary(path):
    with open(path) as file:
        return dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)


def update(session):
    summary_path = os.path.join(session.output, "simunit-summary.txt")
    if os.path.exists(summary_path):
        os.remove(summary_path)
    # The simulated unit opens the summary through the C runtime, so it gets Wine's
    # name for the Unix path. It erases for a second, as a real unit takes seconds: an instant
    # unit's update could be over before the updating screen is seen.
    window = session.start({"QUELBRIN_SIM_MODEL": "ostrel", "QUELBRIN_SIM_SUMMARY": "Z:" + summary_path,
                            "QUELBRIN_SIM_ERASE_MS": "1000"})

    welcome, enter, updating, started = start_and_next(window, session.output)
    done, _ = wait_for(window, "the end of the update", lambda p: not same(button(p), button(updating)),
                       UPDATE_TIMEOUT)
    step(f"update ran for {time.monotonic() - started:.1f} s")
    window.save(os.path.join(session.output, "up-to-date.png"))
    window.save(os.path.join(session.output, "up-to-date-framed.png"), with_frame=True)
    for caption, earlier in (("START", welcome), ("NEXT", enter)):
        if same(button(done), button(earlier)):
            raise Failure(f"the button after the update reads {caption}")

    # The worker's hid_exit writes the summary as the connection goes, which is about
    # when the up-to-date screen shows.
    deadline = time.monotonic() + SUMMARY_TIMEOUT
    while not os.path.exists(summary_path) and time.monotonic() < deadline:
        time.sleep(0.1)
    if not os.path.exists(summary_path):
        raise Failure("the simulated unit wrote no summary: hid_exit was not called")
    summary = read_summary(summary_path)
    step("simulated unit: " + ", ".join(f"{k}={summary.get(k)}" for k in
                                        ("state", "model", "erases", "records", "flash.bytes", "violations")))
    expected = {"state": "application", "model": "4.1", "erases": "1", "flash.bytes": str(OSTREL_DATA_BYTES),
                "flash.digest": image_digest(OSTREL_IMAGE), "violations": "0"}
    wrong = {k: summary.get(k) for k, v in expected.items() if summary.get(k) != v}
    if wrong:
        raise Failure(f"simulated unit's summary {wrong}, expected {expected}")

    step("CLOSE")
    window.click(MAIN_BUTTON)
    session.wait_for_exit("CLOSE on the up-to-date screen")


def main(arguments):
    if len(arguments) == 4 and arguments[0] == "no-unit":
        scenario, hidapi = no_unit, os.path.join(arguments[1], "hidapi.dll")
    elif len(arguments) == 5 and arguments[0] == "update":
        scenario, hidapi = update, arguments[4]
    else:
        print(__doc__, file=sys.stderr)
        return 2

    session = Session(arguments[1], arguments[2], arguments[3], hidapi)
    try:
        scenario(session)
    except Failure as failure:
        print(f"FAILED: {failure} (screenshots and wine.log in {session.output})")
        run("import", "-silent", "-window", "root", os.path.join(session.output, "failure.png"))
        return 1
    finally:
        session.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
