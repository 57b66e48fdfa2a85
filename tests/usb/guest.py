"""The tier's side inside the guest: plays the units as USB gadgets, runs quelbrin-cli over
the kernel's hidraw, and writes what happened for the host to judge.

    guest.py SCENARIO CLI GADGET_UNIT RESULTS [APP]
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402

# Far past what the slowest guest needs to enumerate a unit or run an update.
patience_s = 120
poll_s = 0.05
no_bus = "unix:path=/nonexistent/quelbrin-usb-no-bus"
controllers = ["dummy_udc.0", "dummy_udc.1"]


def wait_until(condition, what, timeout_s=patience_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(poll_s)
    raise TimeoutError("waited %d s for %s" % (timeout_s, what))


def unit_nodes():
    """hidraw node of each unit the kernel has bound, by its serial number (the gadget's name)."""
    nodes = {}
    root = "/sys/class/hidraw"
    for name in os.listdir(root) if os.path.isdir(root) else []:
        try:
            with open(os.path.join(root, name, "device", "uevent")) as f:
                fields = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        except OSError:
            continue
        if fields.get("HID_ID", "").endswith(":000004D8:0000F045") and os.path.exists("/dev/" + name):
            nodes[fields.get("HID_UNIQ", "")] = "/dev/" + name
    return nodes


class Unit:
    """One gadget unit process on a controller of its own."""

    def __init__(self, guest, index, arguments):
        self.name = "u%d" % index
        self.serial = "QB" + self.name
        self.verdict_path = os.path.join(guest.results, "%s.verdict" % self.name)
        self.process = subprocess.Popen([guest.gadget, "--name", self.name, "--udc", controllers[index],
                                         "--verdict", self.verdict_path] + arguments)

    def node(self):
        return unit_nodes().get(self.serial)

    def finish(self):
        """Ends the unit if it still runs; returns its verdict."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=patience_s)
        try:
            with open(self.verdict_path) as f:
                return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        except OSError:
            return {"gadget.ending": "no verdict (exit %d)" % self.process.returncode}


class Run:
    """A quelbrin-cli process, its JSON events stamped with the guest's monotonic clock as they come."""

    def __init__(self, guest, arguments, user=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SYSTEM_BUS_ADDRESS": no_bus,
               "XDG_STATE_HOME": "/tmp/quelbrin-state", "HOME": "/tmp"}
        env.update({k: os.environ[k] for k in ("LD_PRELOAD", "QUELBRIN_HIDAPI_RULE_LOG") if k in os.environ})
        self.arguments = arguments
        self.began = time.monotonic()
        self.events = []
        self.process = subprocess.Popen([guest.cli] + arguments, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        user=user, group=user, extra_groups=[] if user is not None else None)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            stamp = time.monotonic()
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "not-json", "text": line}
            event["at"] = stamp
            self.events.append(event)

    def has_event(self, name):
        return any(e["event"] == name for e in self.events)

    def held_in_kernel(self):
        """True while one of its threads waits in usbhid's synchronous interrupt transfer: a
        write the bus holds back."""
        try:
            tasks = os.listdir("/proc/%d/task" % self.process.pid)
        except OSError:
            return False
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/stack" % (self.process.pid, task)) as f:
                    if "usb_start_wait_urb" in f.read():
                        return True
            except OSError:
                pass
        return False

    def finish(self):
        self.process.wait(timeout=patience_s * 5)
        ended = time.monotonic()
        self.reader.join()
        errors = self.process.stderr.read()
        return {"arguments": self.arguments, "exit": self.process.returncode, "events": self.events,
                "stderr": errors, "began": self.began, "ended": ended, "seconds": ended - self.began}


class Guest:
    def __init__(self, cli, gadget, results, app=None):
        self.cli, self.gadget, self.results, self.app = cli, gadget, results, app
        self.units = []

    def start_unit(self, *arguments):
        unit = Unit(self, len(self.units), list(arguments))
        self.units.append(unit)
        return unit

    def run(self, *arguments, user=None):
        return Run(self, list(arguments), user)

    def update(self, *arguments, user=None):
        return self.run("update", "--json", *arguments, user=user).finish()


def load_hidapi_rule(rule, results):
    """Every program started from here on, the window's scripts included, writes its reports
    through the rule library in front of hidapi; what broke the rule ends up in the log."""
    log = os.path.join(results, "hidapi-rule.log")
    # Written by whichever user a scenario runs the product as.
    os.close(os.open(log, os.O_CREAT | os.O_WRONLY, 0o666))
    os.chmod(log, 0o666)
    os.environ["LD_PRELOAD"] = rule
    os.environ["QUELBRIN_HIDAPI_RULE_LOG"] = log
    return log


def main():
    name, cli, gadget, rule, results = sys.argv[1:6]
    rule_log = load_hidapi_rule(rule, results)
    guest = Guest(cli, gadget, results, sys.argv[6] if len(sys.argv) > 6 else None)
    facts = {}
    try:
        facts = scenarios.by_name[name].act(guest) or {}
    except Exception as error:  # the host reports it with the rest of the facts
        facts["error"] = "%s: %s" % (type(error).__name__, error)
    facts["units"] = [unit.finish() for unit in guest.units]
    with open(rule_log) as f:
        broken = f.read().splitlines()
    facts["hidapi_rule_broken"] = {"count": len(broken), "first": broken[0] if broken else None}
    with open(os.path.join(results, "facts.json.part"), "w") as f:
        json.dump(facts, f)
    os.rename(os.path.join(results, "facts.json.part"), os.path.join(results, "facts.json"))


if __name__ == "__main__":
    main()
