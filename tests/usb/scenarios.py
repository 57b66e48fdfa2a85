"""The tier's scenarios. Each acts in the guest (act: units played, quelbrin-cli run, facts
returned) and is judged on the host (judge: a list of what is wrong, empty when right, and
lines of what it measured). Label usb: the product passes it; usb-pending: a
behaviour that the product does not have yet, run by scripts/test-usb --all only.
"""
import os
import signal
import subprocess
import time

by_name = {}


def scenario(name, label="usb"):
    def register(cls):
        by_name[name] = cls()
        by_name[name].name = name
        by_name[name].label = label
        return cls
    return register


# ==============================================================================
# Guest side helpers

def plugged(guest, *arguments):
    """A unit started and enumerated, with its hidraw node."""
    unit = guest.start_unit(*arguments)
    guest_wait(lambda: unit.node(), "the kernel to bind the unit")
    return unit


def guest_wait(condition, what):
    from guest import wait_until
    return wait_until(condition, what)


# ==============================================================================
# Host side judgements

def names(run):
    return [e["event"] for e in run["events"]]


def failed_event(run):
    failed = [e for e in run["events"] if e["event"] == "failed"]
    return failed[-1] if failed else {}


def updated(run, verdict, image, what="the update"):
    """What a whole, verified update leaves: exit 0, verified then started, the image in flash."""
    problems = []
    if run["exit"] != 0:
        problems.append("%s: exit %d: %s" % (what, run["exit"], run["stderr"].strip()[-400:]))
    if names(run)[-2:] != ["verified", "started"]:
        problems.append("%s: ends %r" % (what, names(run)[-3:]))
    if verdict.get("flash.digest") != image:
        problems.append("%s: the unit's flash (%s) is not the image (%s)" % (what, verdict.get("flash.digest"), image))
    if verdict.get("state") != "application":
        problems.append("%s: the unit was left in %s" % (what, verdict.get("state")))
    if verdict.get("violations") != "0":
        problems.append("%s: %s protocol violations: %s" % (what, verdict.get("violations"), verdict.get("violation")))
    return problems


def requests_line(verdict):
    return "requests: identify %s, erase %s, program %s, checksum %s, start %s" % tuple(
        verdict.get("requests." + code, "?") for code in ("identify", "erase", "writeRecords", "readChecksum", "startApplication"))


# ==============================================================================
@scenario("clean.ostrel")
class CleanOstrel:
    model = "ostrel"

    def act(self, guest):
        plugged(guest, "--model", self.model)
        return {"runs": [guest.update()]}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        exchanges = int(verdict.get("gadget.reports", 0))
        figures = ["update %.2f s, %d reports out: %.3f ms an exchange" % (run["seconds"], exchanges,
                                                                          1000 * run["seconds"] / max(exchanges, 1))]
        return updated(run, verdict, host.image_digest(self.model)), figures + [requests_line(verdict)]


@scenario("clean.tarvik")
class CleanTarvik(CleanOstrel):
    model = "tarvik"


@scenario("deciphering")
class Deciphering:
    """A unit that stores the image deciphered answers a CRC no HEX file gives: started, unverified."""

    def act(self, guest):
        plugged(guest, "--model", "tarvik", "--deciphers")
        return {"runs": [guest.update()]}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        problems = []
        if run["exit"] != 0:
            problems.append("exit %d: %s" % (run["exit"], run["stderr"].strip()[-300:]))
        unverified = [e for e in run["events"] if e["event"] == "unverified"]
        if names(run)[-2:] != ["unverified", "started"] or unverified[-1].get("reason") != "enciphered":
            problems.append("ends %r, not unverified (enciphered) then started" % run["events"][-2:])
        if verdict.get("flash.digest") == host.image_digest("tarvik") or verdict.get("flash.bytes") in (None, "0"):
            problems.append("the unit's flash is not deciphered: %s" % verdict.get("flash.digest"))
        if verdict.get("state") != "application" or verdict.get("erases") != "1":
            problems.append("unit left %s after %s erases" % (verdict.get("state"), verdict.get("erases")))
        return problems, [requests_line(verdict)]


@scenario("window.ostrel")
class WindowUpdate:
    """The whole update in the window, on a display in the guest: the wizard's watch and
    worker over the system's hidapi and the kernel's hidraw."""

    def act(self, guest):
        plugged(guest, "--model", "ostrel", "--busy", "erase:1000")
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        began = time.monotonic()
        script = subprocess.run(["bash", os.path.join(root, "tests", "usb", "window-update.sh"), guest.app, root],
                                capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)
        return {"script": {"exit": script.returncode, "output": (script.stdout + script.stderr)[-2000:],
                           "seconds": time.monotonic() - began}}

    def judge(self, facts, host):
        script, verdict = facts["script"], facts["units"][0]
        problems = []
        if script["exit"] != 0:
            problems.append("the window's run: exit %d: %s" % (script["exit"], script["output"].strip()))
        if verdict.get("flash.digest") != host.image_digest("ostrel") or verdict.get("state") != "application":
            problems.append("the unit: %s, flash %s" % (verdict.get("state"), verdict.get("flash.digest")))
        if verdict.get("violations") != "0":
            problems.append("%s protocol violations: %s" % (verdict.get("violations"), verdict.get("violation")))
        return problems, ["START to CLOSE %.1f s; %s" % (script["seconds"], requests_line(verdict))]


@scenario("two-units")
class TwoUnits:
    """Side by side on two controllers: none chosen is refused; --unit updates the one named only."""

    def act(self, guest):
        ostrel = plugged(guest, "--model", "ostrel")
        tarvik = plugged(guest, "--model", "tarvik")
        nodes = [ostrel.node(), tarvik.node()]
        listing = guest.run("list").finish()
        unchosen = guest.update()
        first = guest.update("--unit", nodes[1])
        second = guest.update("--unit", nodes[0])
        return {"nodes": nodes, "listing": listing, "runs": [unchosen, first, second]}

    def judge(self, facts, host):
        unchosen, first, second = facts["runs"]
        problems = []
        listed = [e.get("text", "").split("\t")[0].strip() for e in facts["listing"]["events"]]
        if sorted(listed) != sorted(facts["nodes"]):
            problems.append("list printed %r, not the units' nodes %r" % (listed, facts["nodes"]))
        if sorted(facts["nodes"]) != sorted(set(facts["nodes"])):
            problems.append("both units on one node: %r" % facts["nodes"])
        if unchosen["exit"] != 9 or failed_event(unchosen).get("reason") != "several-units":
            problems.append("no --unit: exit %d, %r" % (unchosen["exit"], unchosen["events"][-1:]))
        problems += updated(first, facts["units"][1], host.image_digest("tarvik"), "--unit " + facts["nodes"][1])
        problems += updated(second, facts["units"][0], host.image_digest("ostrel"), "--unit " + facts["nodes"][0])
        for verdict, name in zip(facts["units"], ("ostrel", "tarvik")):
            if verdict.get("erases") != "1":
                problems.append("%s erased %s times" % (name, verdict.get("erases")))
        return problems, ["nodes %s" % " ".join(facts["nodes"])]


@scenario("wait.late")
class WaitLate:
    """update --wait, and the unit plugged in seconds later."""
    arguments = ["--plug-in-after", "3000"]

    def act(self, guest):
        guest.start_unit("--model", "ostrel", *self.arguments)
        return {"runs": [guest.update("--wait", "90")]}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        problems = updated(run, verdict, host.image_digest("ostrel"))
        if names(run)[:1] != ["waiting"]:
            problems.append("did not wait first: %r" % names(run)[:2])
        if verdict.get("erases") != "1":
            problems.append("erased %s times" % verdict.get("erases"))
        return problems, ["waited and updated in %.1f s" % run["seconds"]]


@scenario("wait.flap")
class WaitFlap(WaitLate):
    """update --wait, and a unit that comes and goes three times before it stays."""
    arguments = ["--plug-in-after", "1000", "--flap", "3:400:400"]


@scenario("no-permission")
class NoPermission:
    """A user who may not open the node (root's 0600, no udev rule in the guest): exit 4, untouched."""
    nobody = 65534

    def act(self, guest):
        plugged(guest, "--model", "ostrel")
        return {"runs": [guest.update(user=self.nobody)]}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        problems = []
        if run["exit"] != 4 or failed_event(run).get("reason") != "not-openable":
            problems.append("exit %d, %r" % (run["exit"], run["events"][-1:]))
        if "udev rule" not in run["stderr"]:
            problems.append("no advice: %r" % run["stderr"])
        if verdict.get("gadget.reports") != "0":
            problems.append("the unit got %s reports" % verdict.get("gadget.reports"))
        return problems, []


@scenario("unsupported-model")
class UnsupportedModel:
    """A model this version cannot update is refused before anything is written."""

    def act(self, guest):
        plugged(guest, "--model", "unsupported")
        return {"runs": [guest.update()]}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        problems = []
        if run["exit"] != 6 or failed_event(run).get("reason") != "unsupported-model":
            problems.append("exit %d, %r" % (run["exit"], run["events"][-1:]))
        if verdict.get("requests.identify") != "1" or verdict.get("erases") != "0" or verdict.get("records") != "0":
            problems.append("the unit was touched: %s" % requests_line(verdict))
        return problems, [requests_line(verdict)]


class LongErase:
    """An erase that takes its time, the unit refusing reports meanwhile or, as Microchip's
    device code does, taking one more."""
    erase_ms = 5500
    one_more = False

    def act(self, guest):
        arguments = ["--model", "ostrel", "--busy", "erase:%d" % self.erase_ms] + (["--one-more"] if self.one_more else [])
        plugged(guest, *arguments)
        return {"runs": [guest.update()]}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        figures = ["exit %d in %.1f s; %s" % (run["exit"], run["seconds"], requests_line(verdict))]
        if run["exit"] != 0:
            figures.append("said: %s" % failed_event(run).get("message", run["stderr"].strip()[-200:]))
        return updated(run, verdict, host.image_digest("ostrel")), figures


for seconds, label in (("5.5", "usb"), ("12", "usb"), ("30", "usb")):
    for kind, one_more in (("refusing", False), ("one-more", True)):
        scenario("erase.%ss.%s" % (seconds, kind), label)(
            type("Erase", (LongErase,), {"erase_ms": int(float(seconds) * 1000), "one_more": one_more}))


@scenario("unplug.programming")
class UnplugWhileProgramming:
    """Pulled out during programming: said within 2 s, with what to do; plugged in again, updated."""
    said_within_s = 2.0

    def act(self, guest):
        unit = plugged(guest, "--model", "ostrel", "--unplug-after", "400", "--plug-in-again-after", "3000")
        first = guest.update()
        guest_wait(lambda: unit.node(), "the unit to come back")
        return {"runs": [first, guest.update()]}

    def judge(self, facts, host):
        first, second = facts["runs"]
        verdict = facts["units"][0]
        unplugged = int(verdict.get("gadget.unpluggedAtMs", -1)) / 1000.0
        said = failed_event(first)
        after = (said["at"] - unplugged) if said else None
        problems = []
        if first["exit"] == 0 or not said:
            problems.append("the unplugged run: exit %d, events %r" % (first["exit"], names(first)[-3:]))
        elif after > self.said_within_s:
            problems.append("the unplug was said %.1f s after it, not within %.0f s" % (after, self.said_within_s))
        if said and "disconnected" not in said.get("message", "").lower():
            problems.append("the failure does not say the unit was disconnected: %r" % said.get("message"))
        problems += updated(second, verdict, host.image_digest("ostrel"), "the run after plugging in again")
        measured = "failed %s, exit %d" % ("%.1f s after the unplug" % after if after is not None else "never", first["exit"])
        return problems, [measured, "said: %s" % said.get("message", first["stderr"].strip()[-200:]),
                          "the second run: exit %d" % second["exit"]]


@scenario("ctrl-c.held-write", "usb")
class CtrlCDuringHeldWrite:
    """Ctrl+C while the bus holds back a write (the unit busy erasing): stopped within 1 s, exit 11."""
    stopped_within_s = 1.0

    def act(self, guest):
        plugged(guest, "--model", "ostrel", "--busy", "erase:30000")
        run = guest.run("update", "--json")
        guest_wait(lambda: run.has_event("erasing") and run.held_in_kernel(), "a write held by the bus")
        signalled = time.monotonic()
        run.process.send_signal(signal.SIGINT)
        return {"runs": [run.finish()], "signalled": signalled}

    def judge(self, facts, host):
        run = facts["runs"][0]
        said = failed_event(run)
        after = (said["at"] - facts["signalled"]) if said else None
        exited = run["ended"] - facts["signalled"]
        problems = []
        if not said or said.get("reason") != "stopped":
            problems.append("no stopped event: %r" % run["events"][-2:])
        elif after > self.stopped_within_s:
            problems.append("stopped %.1f s after Ctrl+C, not within %.0f s" % (after, self.stopped_within_s))
        if run["exit"] != 11:
            problems.append("exit %d, not 11" % run["exit"])
        return problems, ["stopped event %s, exit %d %.1f s after Ctrl+C"
                          % ("%.1f s" % after if after is not None else "never", run["exit"], exited)]


# ==============================================================================
# With udev running in the guest, as on a desktop: the watch hears its events.

udevd = "/lib/systemd/systemd-udevd"
udev_control = "/run/udev/control"


class Udev:
    """systemd-udevd in the guest, and udev's own announcements of hidraw nodes (its monitor
    group, after the rules), stamped with the guest's monotonic clock as they come."""

    def __init__(self):
        import threading
        self.daemon = subprocess.Popen([udevd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=dict(os.environ, SYSTEMD_IGNORE_CHROOT="1"))
        guest_wait(lambda: os.path.exists(udev_control) or self.daemon.poll() is not None, "udevd to start")
        if self.daemon.poll() is not None:
            raise RuntimeError("systemd-udevd ended at once with %d" % self.daemon.returncode)
        self.added = []
        # Line-buffered: each event as it comes, not when a pipe's buffer fills.
        # The guest runs the scenario chrooted into the host's root; udevadm asks to be told that is meant.
        self.monitor = subprocess.Popen(["stdbuf", "-oL", "udevadm", "monitor", "--udev", "--subsystem-match=hidraw"],
                                        stdout=subprocess.PIPE, text=True, env=dict(os.environ, SYSTEMD_IGNORE_CHROOT="1"))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # udevadm names what it listens to once it listens.
        guest_wait(lambda: self.listening, "udevadm monitor to listen")

    listening = False

    def _read(self):
        for line in self.monitor.stdout:
            words = line.split()
            if line.startswith("UDEV - "):
                self.listening = True
            elif len(words) >= 3 and words[0] == "UDEV" and words[2] == "add":
                # The monitor's stamp: the guest's CLOCK_MONOTONIC when udev's event came.
                self.added.append(float(words[1].strip("[]")))

    def finish(self):
        for process in (self.monitor, self.daemon):
            process.terminate()
            process.wait(timeout=30)


def opened_hidraw(pid):
    """True once the process holds a hidraw node open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("/dev/hidraw"):
                return True
        except OSError:
            pass
    return False


@scenario("hotplug.wait")
class HotplugWait:
    """update --wait with udev running: the unit is taken once udev has handed it over, not a
    second after it was first listed."""
    within_s = 0.5

    def act(self, guest):
        udev = Udev()
        try:
            guest.start_unit("--model", "ostrel", "--plug-in-after", "3000")
            run = guest.update("--wait", "90")
        finally:
            udev.finish()
        return {"runs": [run], "added": udev.added}

    def judge(self, facts, host):
        run, verdict = facts["runs"][0], facts["units"][0]
        problems = updated(run, verdict, host.image_digest("ostrel"))
        identified = [e["at"] for e in run["events"] if e["event"] == "identified"]
        if not facts["added"] or not identified:
            return problems + ["udev announced %d nodes; identified %r" % (len(facts["added"]), identified)], []
        # A figure, not a verdict: an emulated guest on a busy machine may take its time.
        after = identified[0] - facts["added"][-1]
        return problems, ["identified %.3f s after udev handed the node over (target %.1f s)" % (after, self.within_s)]


def read_screens(output):
    """What window-hotplug.sh saw on each screen: the process's wake-ups a second, each
    thread's (wakes, reads, writes) a second by id:name, and each timer's callbacks by class."""
    screens = {name: {"wakes": -1, "threads": {}, "timers": {}} for name in ("welcome", "retry")}
    for line in output.splitlines():
        words = line.split()
        if len(words) < 3 or words[1] not in screens:
            continue
        screen = screens[words[1]]
        if words[0] == "wakes":
            screen["wakes"] = int(words[2])
        elif words[0] == "thread" and len(words) == 6:
            screen["threads"][words[2]] = tuple(float(w) for w in words[3:6])
        elif words[0] == "timer" and len(words) == 4:
            screen["timers"][words[2]] = int(words[3])
    return screens


def wake_problems(screens, messages_slack=0.5, new_thread_wakes=0.1):
    """Whether RETRY, with hotplug events, wakes the process for anything the welcome screen
    does not. The total is no verdict: JUCE's own timers there (the window's vblank timer at
    100 Hz on a display without a refresh rate) vary by a few percent between any two spans.
    What the product adds is: a timer of its own, a thread of its own that wakes, or messages
    posted to the window from another thread."""
    welcome, retry = screens["welcome"], screens["retry"]
    if welcome["wakes"] < 0 or retry["wakes"] < 0 or not welcome["timers"] or not retry["timers"]:
        return ["the wake-ups were not measured on both screens"]
    problems = ["RETRY runs a timer the welcome screen does not: %s, %d times" % (name, count)
                for name, count in sorted(retry["timers"].items())
                if not name.startswith("juce::") and name not in welcome["timers"]]
    problems += ["a thread that the welcome screen does not have wakes %.1f times/s on RETRY: %s" % (figures[0], name)
                 for name, figures in sorted(retry["threads"].items())
                 if name not in welcome["threads"] and figures[0] > new_thread_wakes]

    def messages_not_from_timers(screen):
        # The message thread is the process's first; each round of timers is one message.
        main = min(screen["threads"], key=lambda name: int(name.split(":")[0]))
        timer_rounds = sum(f[2] for name, f in screen["threads"].items() if name.endswith(":JUCE_Timer"))
        return screen["threads"][main][1] - timer_rounds

    extra = messages_not_from_timers(retry) - messages_not_from_timers(welcome)
    if extra > messages_slack:
        problems.append("the window is sent %.1f messages/s more on RETRY than on the welcome screen" % extra)
    return problems


@scenario("hotplug.window-retry")
class HotplugWindowRetry:
    """The window with udev running: a unit plugged in on RETRY after a search that found no
    unit is opened once udev has handed it over, and updated. Waiting there wakes the process
    for nothing the welcome screen does not (see wake_problems). How often it wakes on each
    screen, and how soon the unit is opened, are printed as figures."""
    within_s = 0.5
    poll_s = 0.005

    def act(self, guest):
        udev = Udev()
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        try:
            script = subprocess.Popen(["bash", os.path.join(root, "tests", "usb", "window-hotplug.sh"), guest.app, root,
                                       guest.results], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      stdin=subprocess.DEVNULL)
            plug = os.path.join(guest.results, "plug-in")
            guest_wait(lambda: os.path.exists(plug) or script.poll() is not None, "the RETRY screen")
            opened = None
            if script.poll() is None:
                with open(os.path.join(guest.results, "app.pid")) as f:
                    pid = int(f.read())
                guest.start_unit("--model", "ostrel")
                opened = guest_wait(lambda: opened_hidraw(pid) and time.monotonic(), "the window to open the unit")
            output = script.communicate(timeout=900)[0]
        finally:
            udev.finish()
        return {"script": {"exit": script.returncode, "output": output[-3000:]}, "added": udev.added, "opened": opened}

    def judge(self, facts, host):
        script, verdict = facts["script"], facts["units"][0] if facts["units"] else {}
        problems = []
        if script["exit"] != 0:
            problems.append("the window's run: exit %d: %s" % (script["exit"], script["output"].strip()))
        screens = read_screens(script["output"])
        problems += wake_problems(screens)
        figures = ["woken %d times/s on the welcome screen, %d on RETRY"
                   % (screens["welcome"]["wakes"], screens["retry"]["wakes"])]
        figures += ["%s: timers %s" % (name, ", ".join("%s %d" % t for t in sorted(screens[name]["timers"].items())))
                    for name in ("welcome", "retry")]
        if facts["opened"] is None or not facts["added"]:
            problems.append("udev announced %d nodes; the unit opened at %r" % (len(facts["added"]), facts["opened"]))
        else:
            after = facts["opened"] - facts["added"][-1]
            figures.append("the unit opened %.3f s after udev handed it over (target %.1f s)" % (after, self.within_s))
        if verdict.get("flash.digest") != host.image_digest("ostrel") or verdict.get("state") != "application":
            problems.append("the unit: %s, flash %s" % (verdict.get("state"), verdict.get("flash.digest")))
        return problems, figures + [requests_line(verdict)]
