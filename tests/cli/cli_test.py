#!/usr/bin/python3
"""quelbrin-cli as a script runs it: over the simulated unit (preloaded), with no display.

    cli_test.py CLI SIMULATED_UNIT_LIBRARY RESOURCES_DIR TEST_NAME [STAND_IN_LOGIND]
"""
import atexit
import glob
import json
import os
import pty
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from flash_digest import image_digest as file_digest  # noqa: E402

cli, unit, resources, test_name = sys.argv[1:5]
stand_in_logind = sys.argv[5] if len(sys.argv) > 5 else None
# Where no bus listens: unless a test hands in one of its own, none meets the machine's logind.
no_bus = "unix:path=/nonexistent/quelbrin-test-no-bus"
# How long the stand-in may take to say something: far past what a busy machine needs.
patience_s = 60
images = {"ostrel": "VH_OC_firmware_1_91.hex", "tarvik": "VH_TC_firmware_1_81.hex"}

# The records of the runs go to a state folder of this test's own, never the user's.
state_home = tempfile.mkdtemp(prefix="quelbrin-cli-state-")
atexit.register(shutil.rmtree, state_home, True)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def environment(system_bus=no_bus, **sim):
    """No display; the simulated unit preloaded; a unit path of this test's own, so that its
    lock meets no other test's; the system bus at system_bus."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY" and not k.startswith("QUELBRIN_SIM_")}
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus
    env["LD_PRELOAD"] = unit
    # Under AddressSanitizer the preloaded unit comes before the sanitizer's runtime.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", "").replace(" ", ":"), "verify_asan_link_order=0"]))
    env["QUELBRIN_SIM_PATH"] = "simunit:%s:%d" % (test_name, os.getpid())
    env["XDG_STATE_HOME"] = state_home
    for key, value in sim.items():
        env["QUELBRIN_SIM_" + key] = str(value)
    return env


def run(arguments, timeout=120, system_bus=no_bus, cwd=None, state=None, **sim):
    env = environment(system_bus, **sim)
    if state is not None:
        env["XDG_STATE_HOME"] = state
    return subprocess.run([cli] + arguments, env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)


def summary(path):
    with open(path) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def image_digest(model):
    return file_digest(os.path.join(resources, images[model]))


def events(stdout):
    lines = stdout.splitlines()
    parsed = []
    for line in lines:
        try:
            parsed.append(json.loads(line))
        except ValueError:
            fail("not a JSON line on standard output: %r" % line)
    return parsed


def test_json_stream_of_a_whole_update():
    for model in images:
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "record.txt")
            result = run(["update", "--json", "--log", log], MODEL=model, SUMMARY=os.path.join(work, "s"))
            check(result.returncode == 0, "%s: exit %d: %s" % (model, result.returncode, result.stderr))
            check(result.stderr == "", "%s: standard error: %r" % (model, result.stderr))
            stream = events(result.stdout)
            names = [e["event"] for e in stream]
            pair = {"ostrel": "4.1", "tarvik": "5.1"}[model]
            version = {"ostrel": "1.91", "tarvik": "1.81"}[model]
            check(stream[0] == {"event": "identified", "model": model, "pair": pair, "version": version},
                  "%s: first event %r" % (model, stream[0]))
            with open(log) as f:
                check(re.search(r" model %s \(%s\), which this version updates with firmware %s$" % (re.escape(pair), model.capitalize(), version),
                                f.read(), re.M), "%s: the record does not name the firmware written" % model)
            check(names[1] == "erasing", "%s: %r" % (model, names))
            progress = [e["percent"] for e in stream if e["event"] == "progress"]
            check(progress and progress == sorted(set(progress)) and progress[-1] == 100, "%s: progress %r" % (model, progress))
            check(names[-3:] == ["checking", "verified", "started"], "%s: ends %r" % (model, names[-4:]))
            check(names.index("checking") > len(names) - 1 - names[::-1].index("progress"), "%s: checking before programming ended" % model)
            unit_state = summary(os.path.join(work, "s"))
            check(unit_state["state"] == "application", "%s: unit left in %s" % (model, unit_state["state"]))
            check(unit_state["requests.readChecksum"] == "1", "%s: %s checksum requests" % (model, unit_state["requests.readChecksum"]))
            check(unit_state["flash.digest"] == image_digest(model), "%s: the flash is not the image" % model)


def test_quiet_when_nobody_watches():
    # Standard error is a pipe here: no bar, and nothing at all on success.
    for arguments in (["update"], ["update", "--quiet"]):
        result = run(arguments)
        check(result.returncode == 0, "%r: exit %d" % (arguments, result.returncode))
        check(result.stdout == "" and result.stderr == "", "%r printed %r %r" % (arguments, result.stdout, result.stderr))


wait_rule = "--wait takes a whole number of seconds from 0 to 999999999"


def test_failures_have_their_exit_status_and_reason():
    cases = [
        # name, arguments, simulated unit, exit status, JSON reason, words on standard error
        ("bad usage", ["update", "--bogus"], {}, 2, None, "unexpected argument"),
        ("wait for what", ["update", "--wait=soon"], {}, 2, None, "whole number of seconds"),
        ("wait below zero", ["update", "--wait", "-5"], {}, 2, None, wait_rule + ", not '-5'"),
        ("wait with a unit", ["update", "--wait", "5s"], {}, 2, None, wait_rule + ", not '5s'"),
        ("wait too long", ["update", "--wait", "1234567890"], {}, 2, None, wait_rule + ", not '1234567890'"),
        ("wait= too long", ["update", "--wait=1234567890"], {}, 2, None, wait_rule + ", not '1234567890'"),
        ("wait one past the longest", ["update", "--wait", "1000000000"], {}, 2, None, wait_rule + ", not '1000000000'"),
        ("wait no time for no unit", ["update", "--wait", "0", "--json"], {"NO_UNIT": 1}, 3, "no-unit", "No unit in update mode"),
        ("an empty word is a word", ["update", ""], {}, 2, None, "unexpected argument ''"),
        ("log takes no option", ["update", "--log", "--json"], {}, 2, None, "--log needs the name of the file"),
        ("unit takes no option", ["update", "--unit", "--json"], {}, 2, None, "--unit needs the path of a unit"),
        ("no unit", ["update", "--json"], {"NO_UNIT": 1}, 3, "no-unit", "No unit in update mode"),
        ("not openable", ["update", "--json"], {"OPEN_FAILS": 1}, 4, "not-openable", "udev rule"),
        ("unsupported model", ["update", "--json"], {"MODEL": "4.2"}, 6, "unsupported-model", "model 4.2"),
        ("no response", ["update", "--json"], {"SILENT": "identify"}, 7, "no-response", "no response"),
        # With the maker's figure a bad flash is refused; a unit with none is started (below).
        ("verification failed", ["update", "--json", "--device-crc", "0x1AC7"], {"FLASH_FAULT": "0x1d00a000:0x01"}, 8,
         "verification-failed", "does not match"),
        ("device figure not hexadecimal", ["update", "--device-crc", "1AC7"], {}, 2, None, "--device-crc takes a 16-bit"),
        ("device figure too long", ["update", "--device-crc=0x1AC70"], {}, 2, None, "--device-crc takes a 16-bit"),
        ("several units", ["update", "--json"], {"OTHER_UNITS": "/dev/hidraw7"}, 9, "several-units", "/dev/hidraw7"),
        # Pulled out: said at once, with what the unit holds and what to do.
        ("unplugged while programming", ["update", "--json"], {"UNPLUG_AFTER": 5}, 13, "unit-gone",
         "The unit was disconnected; it is still in update mode with its bootloader: plug it in again and run the command again."),
        ("unplugged before the erase", ["update", "--json"], {"UNPLUG_AFTER_ANSWER": "identify:1"}, 13, "unit-gone",
         "disconnected before anything was written to it; its firmware is unchanged"),
        # Where a failed call leaves no error code (hidapi's Windows backend), a unit no longer listed has gone.
        ("unplugged while programming, no error code", ["update", "--json"], {"UNPLUG_AFTER": 5, "ERROR_CODES": 0}, 13,
         "unit-gone", "The unit was disconnected; it is still in update mode"),
        ("unplugged before the erase, no error code", ["update", "--json"], {"UNPLUG_AFTER_ANSWER": "identify:1", "ERROR_CODES": 0},
         13, "unit-gone", "disconnected before anything was written to it; its firmware is unchanged"),
        # A HID library that cannot start is no word on whether a unit is attached.
        ("no HID library", ["update", "--json"], {"INIT_FAILS": 1}, 14, "no-hid", "HID support could not be started"),
        ("no HID library to wait with", ["update", "--wait", "5", "--json"], {"INIT_FAILS": 1}, 14, "no-hid", "HID support could not be started"),
        ("no HID library to list with", ["list", "--json"], {"INIT_FAILS": 1}, 14, "no-hid", "HID support could not be started"),
    ]
    for name, arguments, sim, status, reason, words in cases:
        result = run(arguments, **sim)
        check(result.returncode == status, "%s: exit %d, not %d: %s" % (name, result.returncode, status, result.stderr))
        check(words in result.stderr, "%s: standard error does not say %r: %r" % (name, words, result.stderr))
        if reason:
            stream = events(result.stdout)
            check(stream and stream[-1]["event"] == "failed" and stream[-1]["reason"] == reason and stream[-1]["exit"] == status,
                  "%s: last event %r" % (name, stream[-1:]))

    # A unit whose bootloader cannot check is updated, and said to be unverified, for its own reason.
    result = run(["update", "--json"], SILENT="checksum")
    check(result.returncode == 0, "unverified: exit %d" % result.returncode)
    check([e["event"] for e in events(result.stdout)][-2:] == ["unverified", "started"], "unverified: %r" % result.stdout[-200:])
    check(events(result.stdout)[-2]["reason"] == "no-check", "unverified: %r" % events(result.stdout)[-2])
    check("sent and acknowledged by the unit, in order" in result.stderr and "no check" in result.stderr,
          "unverified: standard error %r" % result.stderr)


def test_a_start_request_not_taken_says_what_was_checked():
    # The unit is pulled out right after its CRC answer, or, never answering the check, after
    # the identify that follows it: the start request's write fails, the whole image on the unit.
    for check_event, sim in (("verified", {"UNPLUG_AFTER_ANSWER": "checksum:1"}),
                             ("unverified", {"SILENT": "checksum", "UNPLUG_AFTER_ANSWER": "identify:2"})):
        with tempfile.TemporaryDirectory() as work:
            result = run(["update", "--json"], SUMMARY=os.path.join(work, "s"), **sim)
            check(result.returncode == 10, "%s: exit %d: %s" % (check_event, result.returncode, result.stderr))
            stream = events(result.stdout)
            names = [e["event"] for e in stream]
            check(names[-2:] == [check_event, "failed"], "%s: ends %r" % (check_event, names[-3:]))
            check([e["percent"] for e in stream if e["event"] == "progress"][-1] == 100, "%s: not all written" % check_event)
            failed = stream[-1]
            check(failed["reason"] == "start-not-written" and failed["exit"] == 10, "%s: %r" % (check_event, failed))
            written = "written and verified." if check_event == "verified" else "written, but could not be verified."
            check(failed["message"] == "The unit may not have taken the request to start its new firmware. The new firmware was "
                  + written + " Turn the Compressor off and on again to start it.", "%s: message %r" % (check_event, failed["message"]))
            check(result.stderr == "quelbrin-cli: %s\nquelbrin-cli: the record of this run: %s\n" % (failed["message"], failed["record"]),
                  "%s: standard error %r" % (check_event, result.stderr))
            unit_state = summary(os.path.join(work, "s"))
            check(unit_state["state"] == "unplugged" and unit_state["requests.startApplication"] == "0",
                  "%s: unit %s, %s start requests" % (check_event, unit_state["state"], unit_state["requests.startApplication"]))
            check(unit_state["flash.digest"] == image_digest("ostrel"), "%s: the flash is not the image" % check_event)


class StandInLogind:
    """A private bus with a stand-in logind on it, as a process (tests/support/StandInLogindMain.cpp):
    it says where the bus is, then a line for each lock asked for and each one let go."""

    def __enter__(self):
        check(stand_in_logind is not None, "no stand-in logind given")
        self.process = subprocess.Popen([stand_in_logind], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._next()
        check(first[0] == "address", "the stand-in began with %r" % first)
        self.address = first[1]
        self.locks = {}
        return self

    def __exit__(self, *exception):
        self.process.stdin.close()
        self.process.wait(timeout=patience_s)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n").split("\t"))
        self.lines.put(["ended"])

    def _next(self):
        try:
            line = self.lines.get(timeout=patience_s)
        except queue.Empty:
            fail("the stand-in logind said nothing for %d s" % patience_s)
        check(line[0] != "ended", "the stand-in logind ended")
        return line

    def locks_once_all_released(self):
        """Waits until at least one lock was taken and every lock taken was let go."""
        while not self.locks or not all(lock["released"] for lock in self.locks.values()):
            line = self._next()
            if line[0] == "inhibit":
                self.locks[line[1]] = dict(zip(("what", "who", "why", "mode"), line[2:]), released=False)
            elif line[0] == "released":
                self.locks[line[1]]["released"] = True
        return list(self.locks.values())


def test_keeps_the_computer_awake_while_it_writes():
    # Whatever the ending, a blocking lock for each kind, each asked for on its own, taken and
    # let go by the end.
    for name, options, sim, status in (("up to date", [], {}, 0),
                                       ("verification failed", ["--device-crc", "0x1AC7"], {"FLASH_FAULT": "0x1d00a000:0x01"}, 8)):
        with StandInLogind() as logind:
            result = run(["update", "--json"] + options, system_bus=logind.address, **sim)
            check(result.returncode == status, "%s: exit %d: %s" % (name, result.returncode, result.stderr))
            locks = logind.locks_once_all_released()
            check(sorted(lock["what"] for lock in locks) == ["idle", "shutdown", "sleep"], "%s: locks %r" % (name, locks))
            check(all(lock["mode"] == "block" and lock["who"] == "Quelbrin" for lock in locks), "%s: locks %r" % (name, locks))

    # No bus at all: the same update, and nothing said about it.
    result = run(["update", "--json"])
    check(result.returncode == 0 and result.stderr == "", "no bus: exit %d: %r" % (result.returncode, result.stderr))
    check(events(result.stdout)[-1] == {"event": "started"}, "no bus: %r" % result.stdout[-100:])


def test_a_stuck_bit_leaves_a_record_that_the_failure_names():
    ostrel_crc = "0x1AC7"  # the CRC of the Ostrel image's flash
    with tempfile.TemporaryDirectory() as work:
        state = os.path.join(work, "state")
        for arguments in (["update", "--device-crc", ostrel_crc], ["update", "--json", "--device-crc", ostrel_crc]):
            result = run(arguments, state=state, FLASH_FAULT="0x1d00a000:0x01")
            check(result.returncode == 8, "%r: exit %d: %s" % (arguments, result.returncode, result.stderr))
            named = re.findall(r"^quelbrin-cli: the record of this run: (.*)$", result.stderr, re.M)
            check(len(named) == 1, "%r: standard error names no record: %r" % (arguments, result.stderr))
            newest = sorted(glob.glob(os.path.join(state, "quelbrin", "run-*.txt")))[-1]
            check(named[0] == newest, "%r: names %r, the newest record is %r" % (arguments, named[0], newest))
            if "--json" in arguments:
                failed = events(result.stdout)[-1]
                check(failed["event"] == "failed" and failed["record"] == newest, "%r: %r" % (arguments, failed))
            with open(newest) as f:
                record = f.read()
            crcs = re.findall(r"^ *\d+ checksum image (0x[0-9A-F]{4}), device (0x[0-9A-F]{4}), answered (0x[0-9A-F]{4}): no match$", record, re.M)
            check(len(crcs) == 1 and crcs[0][0] == ostrel_crc and crcs[0][1] == ostrel_crc and crcs[0][2] != ostrel_crc,
                  "%r: the record's check: %r" % (arguments, crcs))
            check(re.search(r"^ *\d+ figures device CRC of the ostrel image 0x1AC7, .* from the command line$", record, re.M),
                  "%r: the record does not say where the figure came from" % arguments)
            check(record.rstrip("\n").endswith(" end verification failed: the unit was not started"), "%r: ends %r" % (arguments, record[-200:]))
        check(len(glob.glob(os.path.join(state, "quelbrin", "run-*.txt"))) == 2, "a record per run")

        # --log FILE: the record goes there, replacing what it held, and nothing to the state folder.
        with open(os.path.join(work, "mine.txt"), "w") as f:
            f.write("an older record\n")
        result = run(["update", "--log", "mine.txt", "--device-crc", ostrel_crc], cwd=work, state=state, FLASH_FAULT="0x1d00a000:0x01")
        check(result.returncode == 8, "--log: exit %d: %s" % (result.returncode, result.stderr))
        check(result.stderr.endswith("quelbrin-cli: the record of this run: %s\n" % os.path.join(work, "mine.txt")),
              "--log: standard error %r" % result.stderr)
        with open(os.path.join(work, "mine.txt")) as f:
            record = f.read()
        check(record.split("\n")[0].endswith(" version Quelbrin " + run(["--version"]).stdout.split()[-1]), "--log: %r" % record[:200])
        check("an older record" not in record and "checksum image " + ostrel_crc in record, "--log: %r" % record[-300:])
        check(len(glob.glob(os.path.join(state, "quelbrin", "run-*.txt"))) == 2, "--log wrote to the state folder too")

        # A record that cannot be written changes nothing but the message, which names none.
        result = run(["update", "--json", "--device-crc", ostrel_crc], state=os.path.join(work, "mine.txt", "state"), FLASH_FAULT="0x1d00a000:0x01")
        check(result.returncode == 8, "no record: exit %d: %s" % (result.returncode, result.stderr))
        check("record" not in events(result.stdout)[-1] and "record of this run" not in result.stderr, "no record: %r" % result.stderr)
    check(run(["update", "--log"]).returncode == 2, "--log without a file is bad usage")


def decipher(value, address):
    """What the simulated unit that deciphers stores for value at address (simulator/README.md)."""
    return value ^ ((address * 0x9e3779b1) & 0xffffffff) >> 24 ^ 0x5a


def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        crc &= 0xffff
    return crc


def device_crc(model):
    """The figure a maker would give: the CRC over the image's span (lowest to highest address
    below the boot flash, gaps as erased flash) of what a deciphering unit holds once it is right."""
    from intelhex import IntelHex
    image = IntelHex(os.path.join(resources, images[model]))
    written = [a for a in image.addresses() if a < 0x1fc00000]
    first, last = min(written), max(written)
    flash = bytearray(b"\xff" * (last - first + 1))
    for address in written:
        flash[address - first] = decipher(image[address], address)
    return "0x%04X" % crc16_xmodem(flash)


def test_a_unit_that_deciphers_is_started_and_proven_only_by_a_device_figure():
    for model in images:
        figure = device_crc(model)
        with tempfile.TemporaryDirectory() as work:
            # No figure: written in full, started, and said to be unchecked for its own reason.
            result = run(["update", "--json"], MODEL=model, DECIPHERS=1, SUMMARY=os.path.join(work, "s"))
            check(result.returncode == 0, "%s: exit %d: %s" % (model, result.returncode, result.stderr))
            stream = events(result.stdout)
            check([e["event"] for e in stream][-2:] == ["unverified", "started"], "%s: ends %r" % (model, stream[-3:]))
            check(stream[-2]["reason"] == "enciphered", "%s: %r" % (model, stream[-2]))
            # What was proven, not what could not be.
            check("sent and acknowledged by the unit, in order" in result.stderr and "cannot" not in result.stderr
                  and "does not match" not in result.stderr, "%s: %r" % (model, result.stderr))
            check(summary(os.path.join(work, "s"))["state"] == "application", "%s: not started" % model)

            # The maker's figure proves a right write.
            log = os.path.join(work, "record.txt")
            result = run(["update", "--json", "--device-crc", figure, "--log", log], MODEL=model, DECIPHERS=1)
            check(result.returncode == 0, "%s figure: exit %d: %s" % (model, result.returncode, result.stderr))
            check([e["event"] for e in events(result.stdout)][-2:] == ["verified", "started"], "%s figure: %r" % (model, result.stdout[-200:]))
            with open(log) as f:
                check(re.search(r" checksum image 0x[0-9A-F]{4}, device %s, answered %s: match$" % (figure, figure), f.read(), re.M),
                      "%s figure: the record's check" % model)

        # A bad bit is refused against the figure, also when the check's answer comes only
        # around its time-out: two lost, the third late by 2001 ms and more.
        for late_ms in (0, 2001, 2019):
            with tempfile.TemporaryDirectory() as work:
                log = os.path.join(work, "record.txt")
                sim = {"MODEL": model, "DECIPHERS": 1, "FLASH_FAULT": "0x1d00a000:0x01", "SUMMARY": os.path.join(work, "s")}
                if late_ms:
                    sim.update(DROP="checksum:2", BUSY_MS="checksum:%d" % late_ms)
                result = run(["update", "--json", "--device-crc", figure, "--log", log], **sim)
                check(result.returncode == 8, "%s stuck bit, %d ms: exit %d: %s" % (model, late_ms, result.returncode, result.stderr))
                check(events(result.stdout)[-1]["reason"] == "verification-failed", "%s: %r" % (model, result.stdout[-200:]))
                unit_state = summary(os.path.join(work, "s"))
                check(unit_state["state"] == "updateMode" and unit_state["requests.startApplication"] == "0",
                      "%s stuck bit, %d ms: the unit was started" % (model, late_ms))
                with open(log) as f:
                    answered = re.findall(r" checksum image 0x[0-9A-F]{4}, device %s, answered (0x[0-9A-F]{4}): no match$" % figure, f.read(), re.M)
                check(len(answered) == 1 and answered[0] != figure, "%s stuck bit, %d ms: the record's check %r" % (model, late_ms, answered))


def start_update(work, name, path, **sim):
    env = environment(SUMMARY=os.path.join(work, name), **sim)
    env["QUELBRIN_SIM_PATH"] = path
    return subprocess.Popen([cli, "update", "--json"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, stdin=subprocess.DEVNULL)


def wait_for_event(process, name):
    for line in process.stdout:
        if json.loads(line)["event"] == name:
            return
    fail("the stream ended before %r" % name)


def test_two_units_side_by_side_and_one_unit_never_twice():
    with tempfile.TemporaryDirectory() as work:
        base = "simunit:%s:%d" % (test_name, os.getpid())
        # Slow enough that each is still busy while the other starts, and the first erases
        # for seconds while a third process tries its unit.
        first = start_update(work, "first", base + ":a", LATENCY_US=800, ERASE_MS=3000)
        second = start_update(work, "second", base + ":b", LATENCY_US=800, MODEL="tarvik")
        wait_for_event(first, "identified")
        wait_for_event(second, "identified")

        # A third process for the first unit while its update runs: that unit is in use.
        env = environment()
        env["QUELBRIN_SIM_PATH"] = base + ":a"
        third = subprocess.run([cli, "update", "--json"], env=env, capture_output=True, text=True, timeout=60)
        check(third.returncode == 5, "the same unit twice: exit %d: %s" % (third.returncode, third.stderr))
        check(events(third.stdout)[-1]["reason"] == "in-use", "the same unit twice: %r" % third.stdout)

        for process, name, model in ((first, "first", "ostrel"), (second, "second", "tarvik")):
            rest, errors = process.communicate(timeout=300)
            check(process.returncode == 0, "%s: exit %d: %s" % (name, process.returncode, errors))
            check(rest.splitlines()[-1] == '{"event":"started"}', "%s: %r" % (name, rest[-100:]))
            check(summary(os.path.join(work, name))["flash.digest"] == image_digest(model), "%s: the flash is not the image" % name)


def test_wait_for_a_unit_that_arrives():
    # The unit arrives 3 s after the program's first look for it; one already there is updated at once.
    for name, arguments, sim, waits in (("arrives", ["update", "--wait", "20", "--json"], {"ARRIVES_AFTER_MS": 3000}, True),
                                        ("arrives, --wait=", ["update", "--wait=20", "--json"], {"ARRIVES_AFTER_MS": 3000}, True),
                                        ("until stopped", ["update", "--json", "--wait"], {"ARRIVES_AFTER_MS": 3000}, True),
                                        ("there already", ["update", "--wait", "--json"], {}, False),
                                        # Both bounds of --wait, in both forms.
                                        ("0, there already", ["update", "--wait", "0", "--json"], {}, False),
                                        ("=0, there already", ["update", "--wait=0", "--json"], {}, False),
                                        ("the longest, there already", ["update", "--wait", "999999999", "--json"], {}, False),
                                        ("=the longest, there already", ["update", "--json", "--wait=999999999"], {}, False)):
        with tempfile.TemporaryDirectory() as work:
            started = time.monotonic()
            result = run(arguments, SUMMARY=os.path.join(work, "s"), **sim)
            waited = time.monotonic() - started
            check(result.returncode == 0, "%s: exit %d: %s" % (name, result.returncode, result.stderr))
            names = [e["event"] for e in events(result.stdout)]
            check(names[0] == ("waiting" if waits else "identified") and names.count("waiting") == int(waits), "%s: %r" % (name, names[:3]))
            check(names[-1] == "started", "%s: ends %r" % (name, names[-2:]))
            check(not waits or waited >= 3, "%s: updated %.1f s after the start, before the unit arrived" % (name, waited))
            unit_state = summary(os.path.join(work, "s"))
            check(unit_state["state"] == "application" and unit_state["opens"] == "1" and unit_state["erases"] == "1",
                  "%s: unit %r" % (name, unit_state))


def test_wait_gives_up_when_no_unit_comes():
    started = time.monotonic()
    result = run(["update", "--wait", "2", "--json"], NO_UNIT=1)
    waited = time.monotonic() - started
    check(result.returncode == 3, "exit %d: %s" % (result.returncode, result.stderr))
    stream = events(result.stdout)
    check([e["event"] for e in stream] == ["waiting", "failed"] and stream[-1]["reason"] == "no-unit" and stream[-1]["exit"] == 3,
          "events %r" % stream)
    check("No unit in update mode" in result.stderr, "standard error %r" % result.stderr)
    check(2 <= waited < 60, "gave up after %.1f s" % waited)


def test_wait_ends_by_its_deadline_whatever_the_unit_does():
    # The unit arrives half a second in, but its device node is made anew every 200 ms, so it
    # never reads the same at two looks and never settles: the wait ends by its deadline all the same.
    with tempfile.TemporaryDirectory() as work:
        node = os.path.join(work, "hidraw0")
        replaced = threading.Event()
        done = threading.Event()

        def replace_the_node():
            while not done.is_set():
                with open(node + ".new", "w") as f:
                    f.write("a node")
                os.replace(node + ".new", node)
                replaced.set()
                done.wait(0.2)

        replacer = threading.Thread(target=replace_the_node, daemon=True)
        replacer.start()
        replaced.wait(patience_s)
        env = environment(ARRIVES_AFTER_MS=500)
        env["QUELBRIN_SIM_PATH"] = node
        process = subprocess.Popen([cli, "update", "--wait=4", "--json"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, stdin=subprocess.DEVNULL)
        started = time.monotonic()
        try:
            out, errors = process.communicate(timeout=patience_s)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            fail("a 4 s wait still waited after %d s" % patience_s)
        finally:
            done.set()
            replacer.join()
        waited = time.monotonic() - started
        check(process.returncode == 3, "exit %d after %.1f s: %s" % (process.returncode, waited, errors))
        stream = events(out)
        check([e["event"] for e in stream] == ["waiting", "failed"] and stream[-1]["reason"] == "no-unit", "events %r" % stream)
        print("the 4 s wait ended after %.1f s" % waited)


def test_ctrl_c_while_waiting_touches_nothing():
    # On a terminal the program says that it waits; Ctrl+C then ends it with the shells'
    # status for an interrupt, and the unit, arriving later, has heard nothing.
    with tempfile.TemporaryDirectory() as work:
        master, slave = pty.openpty()
        process = subprocess.Popen([cli, "update", "--wait"], env=environment(SUMMARY=os.path.join(work, "s"), ARRIVES_AFTER_MS=600000),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        said = b""
        deadline = time.monotonic() + 60
        while b"Waiting for a unit" not in said and time.monotonic() < deadline:
            if select.select([master], [], [], 1)[0]:
                said += os.read(master, 1024)
        check(b"Waiting for a unit in update mode" in said, "no word of waiting on the terminal: %r" % said)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=60)
        os.close(master)
        check(process.returncode == 130, "exit %d after Ctrl+C" % process.returncode)
        unit_state = summary(os.path.join(work, "s"))
        requests = {k: v for k, v in unit_state.items() if k.startswith("requests.")}
        check(unit_state["opens"] == "0" and set(requests.values()) == {"0"}, "the unit heard something: %r" % unit_state)


def test_a_slow_open_either_fails_untouched_or_updates():
    # An open that takes 2.6 s outlasts the search's 2 s: "no unit", and nothing reaches the
    # unit; or, on a machine that kept the command line waiting longer, the whole update. One
    # that takes 1.2 s is in time.
    for open_ms, may_fail in ((2600, True), (1200, False)):
        with tempfile.TemporaryDirectory() as work:
            result = run(["update", "--json"], OPEN_MS=open_ms, SUMMARY=os.path.join(work, "s"))
            unit_state = summary(os.path.join(work, "s"))
            requests = sum(int(v) for k, v in unit_state.items() if k.startswith("requests."))
            if result.returncode == 3 and may_fail:
                check(requests == 0 and unit_state["erases"] == "0", "%d ms: no unit, yet the unit got %d requests: %r"
                      % (open_ms, requests, unit_state))
                continue
            check(result.returncode == 0, "%d ms: exit %d: %s" % (open_ms, result.returncode, result.stderr))
            check(unit_state["state"] == "application" and unit_state["erases"] == "1", "%d ms: unit %r" % (open_ms, unit_state))


def test_list_changelog_version_and_help():
    # A listed unit that cannot be opened is still listed, and the status says so.
    result = run(["list", "--json", "--identify"], OTHER_UNITS="/dev/hidraw7")
    check(result.returncode == 4, "list: exit %d" % result.returncode)
    units = events(result.stdout)
    check(len(units) == 2, "list: %r" % units)
    check(units[0]["path"].startswith("simunit:") and units[0]["model"] == "ostrel" and units[0]["pair"] == "4.1", "list: %r" % units[0])
    check(units[1]["path"] == "/dev/hidraw7" and units[1]["model"] == "" and units[1]["error"] == "not-openable", "list: %r" % units[1])

    check(run(["list", "--identify"]).returncode == 0, "list --identify of a unit that answers")
    plain = run(["list"], OTHER_UNITS="/dev/hidraw7")
    check(plain.returncode == 0 and plain.stdout.strip().startswith("simunit:"), "list: %d %r" % (plain.returncode, plain.stdout))

    # A unit another process is updating: listed, not asked, and said in the status.
    with tempfile.TemporaryDirectory() as work:
        busy = start_update(work, "busy", "simunit:%s:%d" % (test_name, os.getpid()), LATENCY_US=800, ERASE_MS=3000)
        wait_for_event(busy, "identified")
        in_use = run(["list", "--identify"])
        check(in_use.returncode == 5, "list --identify of a unit in use: exit %d: %r" % (in_use.returncode, in_use.stdout))
        check(in_use.stdout.rstrip("\n").endswith("\tin-use"), "list --identify of a unit in use: %r" % in_use.stdout)
        busy.communicate(timeout=300)
        check(busy.returncode == 0, "the update beside the list: exit %d" % busy.returncode)

    # With no unit a person at a terminal is told; a script reads an empty list.
    check(run(["list"], NO_UNIT=1).stdout == "", "list piped with no unit")
    check(run(["list", "--json"], NO_UNIT=1).stdout == "", "list --json with no unit")
    said = on_terminal(["list"], NO_UNIT=1)
    check(said.strip() == b"No unit in update mode is attached.", "list on a terminal with no unit: %r" % said)

    for model, file_name in (("ostrel", "VH_OC_changelog.txt"), ("tarvik", "VH_TC_changelog.txt")):
        # The text as the file has it, with this system's line ends and one at the end.
        printed = subprocess.run([cli, "changelog", model], env=environment(), capture_output=True, timeout=60).stdout
        with open(os.path.join(resources, file_name), "rb") as f:
            text = f.read().replace(b"\r\n", b"\n").rstrip()
        check(printed == text + b"\n", "changelog %s differs from the file" % model)
        check(b"\r" not in printed and printed.endswith(b"\n") and not printed.endswith(b"\n\n"), "changelog %s: line ends" % model)

    check(run(["--version"]).stdout.startswith("quelbrin-cli "), "--version")
    help_text = run(["--help"]).stdout
    for status in list(range(2, 15)) + [130]:
        check("\n  %d " % status in help_text, "--help does not list exit status %d" % status)
    check("--wait[=SECONDS]" in help_text, "--help does not say --wait")
    check(wait_rule.split("from ")[1] in help_text, "--help does not say --wait's range as the code does")
    check("plugged in first" not in help_text and "attached already is updated at once" in help_text,
          "--help does not say that a unit there already is updated at once")
    for arguments, words in ((["changelog"], "changelog takes a model: ostrel or tarvik"),
                             (["changelog", "foo"], "changelog takes a model: ostrel or tarvik, not 'foo'")):
        result = run(arguments)
        check(result.returncode == 2 and words in result.stderr, "%r: exit %d, %r" % (arguments, result.returncode, result.stderr))

    # Each command's own help after it; the whole of it alone.
    for arguments, usage, not_there in ((["update", "--help"], "Usage: quelbrin-cli update", "changelog ostrel|tarvik"),
                                        (["help", "update"], "Usage: quelbrin-cli update", "changelog ostrel|tarvik"),
                                        (["list", "-h"], "Usage: quelbrin-cli list", "--device-crc"),
                                        (["changelog", "--help"], "Usage: quelbrin-cli changelog", "--device-crc"),
                                        (["--help"], "Usage: quelbrin-cli COMMAND", None)):
        printed = run(arguments).stdout
        check(printed.startswith(usage) and (not_there is None or not_there not in printed), "%r: %r" % (arguments, printed[:200]))
    check("\n  12 " in run(["update", "--help"]).stdout, "update --help lists its exit statuses")


def on_terminal(arguments, **sim):
    """What the command writes to standard output and standard error when both are a terminal."""
    master, slave = pty.openpty()
    process = subprocess.Popen([cli] + arguments, env=environment(**sim), stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    said = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:   # the terminal's other end closed with the process
            break
        if not chunk:
            break
        said += chunk
    process.wait(timeout=120)
    os.close(master)
    return said.replace(b"\r\n", b"\n")


def test_a_person_at_a_terminal_reads_the_version_written_and_the_check_as_a_step():
    for model, words in (("ostrel", b"Found the Ostrel unit: writing firmware 1.91\n"), ("tarvik", b"Found the Tarvik unit: writing firmware 1.81\n")):
        said = on_terminal(["update"], MODEL=model, BUSY_MS="checksum:300")
        check(words in said, "%s: %r" % (model, said[:300]))
        check(b"(4.1)" not in said and b"(5.1)" not in said, "%s: the model pair shown as if it were a version" % model)
        # The bar ends full on a line of its own, and the check follows it as a step.
        bar_ends = said.find(b"100%\n")
        check(bar_ends > 0 and said.find(b"Checking the new firmware on the unit...\n") > bar_ends, "%s: %r" % (model, said[-400:]))
        check(said.rstrip().endswith(b"The unit is up to date and has started its new firmware."), "%s: %r" % (model, said[-200:]))


def test_a_usage_error_is_an_event_under_json():
    for arguments, words in ((["update", "--json", "--frob"], "unexpected argument '--frob'"),
                             (["update", "--frob", "--json"], "unexpected argument '--frob'"),
                             (["list", "--json", "--bogus"], "unexpected argument '--bogus'")):
        result = run(arguments)
        stream = events(result.stdout)
        check(result.returncode == 2 and len(stream) == 1, "%r: exit %d, %r" % (arguments, result.returncode, result.stdout))
        check(stream[0] == {"event": "failed", "reason": "bad-usage", "message": words, "exit": 2}, "%r: %r" % (arguments, stream[0]))
        check(words in result.stderr, "%r: standard error %r" % (arguments, result.stderr))
    check(run(["update", "--frob"]).stdout == "", "without --json a usage error goes to standard error only")


def test_log_files_that_cannot_be_written_are_refused_before_anything_is_sent():
    with tempfile.TemporaryDirectory() as work:
        os.mkfifo(os.path.join(work, "fifo"))
        os.mkdir(os.path.join(work, "adir"))
        os.symlink("missing/dir/rec.txt", os.path.join(work, "dangling"))
        for log, why in (("fifo", "it is not a regular file"), ("adir", "it is a folder"),
                         ("missing/dir/rec.txt", "does not exist"), ("/proc/version", "it is read-only"),
                         ("dangling", "it is a link to %s, and its folder %s does not exist"
                          % (os.path.join(work, "missing/dir/rec.txt"), os.path.join(work, "missing/dir")))):
            summary_file = os.path.join(work, "s-" + os.path.basename(log))
            result = run(["update", "--json", "--log", log], cwd=work, timeout=60, SUMMARY=summary_file)
            check(result.returncode == 2, "--log %s: exit %d: %s" % (log, result.returncode, result.stderr))
            check(result.stderr.startswith("quelbrin-cli: --log %s: " % log) and why in result.stderr,
                  "--log %s: standard error %r" % (log, result.stderr))
            failed = events(result.stdout)
            check(len(failed) == 1 and failed[0]["reason"] == "bad-usage" and why in failed[0]["message"],
                  "--log %s: %r" % (log, result.stdout))
            check(not os.path.exists(summary_file) or summary(summary_file)["opens"] == "0", "--log %s: the unit was opened" % log)


def test_options_are_taken_as_the_shell_passes_them():
    # Each word as it is, quotes and spaces kept; a value after "=" as well as after a space; a
    # link that leads to a file not made yet, in a folder that is there, is followed.
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "there"))
        os.symlink("there/rec.txt", os.path.join(work, "ahead"))
        for arguments, written in ((["--log", '"quoted.txt"'], '"quoted.txt"'),
                                   (["--log", " spaced.txt"], " spaced.txt"),
                                   (["--log=joined.txt"], "joined.txt"),
                                   (["--log=a=b.txt"], "a=b.txt"),
                                   (["--log", "ahead"], "there/rec.txt")):
            result = run(["update", "--json"] + arguments, cwd=work)
            check(result.returncode == 0, "%r: exit %d: %s" % (arguments, result.returncode, result.stderr))
            path = os.path.join(work, written)
            check(os.path.isfile(path), "%r: no record in %r, but %r" % (arguments, written, os.listdir(work)))
            with open(path) as f:
                check(" end up to date, started" in f.read(), "%r: the record has no ending" % arguments)
        check(sorted(os.listdir(work)) == sorted([" spaced.txt", '"quoted.txt"', "a=b.txt", "ahead", "joined.txt", "there"]),
              "files made beside the chosen ones: %r" % os.listdir(work))

    # --help wherever it is, whatever else is there, prints the help and touches no unit.
    for arguments in (["update", "--help", "--json"], ["update", "--json", "--help"], ["update", "--log", "--help"],
                      ["update", "--bogus", "-h"], ["list", "--json", "--help"], ["changelog", "--help"]):
        with tempfile.TemporaryDirectory() as work:
            result = run(arguments, SUMMARY=os.path.join(work, "s"))
            check(result.returncode == 0 and result.stdout.startswith("Usage: quelbrin-cli"), "%r: exit %d, %r %r"
                  % (arguments, result.returncode, result.stdout[:60], result.stderr))
            check(not os.path.exists(os.path.join(work, "s")) or summary(os.path.join(work, "s"))["opens"] == "0",
                  "%r: the unit was opened" % arguments)


def start_stoppable_update(work, log, arguments=(), **sim):
    env = environment(SUMMARY=os.path.join(work, "s"), **sim)
    return subprocess.Popen([cli, "update", "--json", "--log", log] + list(arguments), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, cwd=work)


def wait_for_record_line(log, text):
    deadline = time.monotonic() + patience_s
    while time.monotonic() < deadline:
        if os.path.exists(log):
            with open(log) as f:
                if text in f.read():
                    return
        time.sleep(0.02)
    fail("the record never said %r" % text)


def test_a_stop_after_the_erase_leaves_the_unit_to_its_bootloader():
    # Ctrl+C or SIGTERM while the unit erases (4 s), or while it is written: the run ends
    # through the connection, with an exit status, an event and a record line of its own.
    # The first waits for the unit, which arrives half a second in.
    for name, signal_number, arguments, sim, moment in (
            ("Ctrl+C while erasing", signal.SIGINT, ["--wait=30"], {"ERASE_MS": 4000, "ARRIVES_AFTER_MS": 500}, "request erase attempt 1/3"),
            ("SIGTERM while writing", signal.SIGTERM, [], {"LATENCY_US": 3000}, "answer program (code 3)"),
            ("SIGHUP while writing", signal.SIGHUP, [], {"LATENCY_US": 3000}, "answer program (code 3)")):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "record.txt")
            process = start_stoppable_update(work, log, arguments, **sim)
            wait_for_record_line(log, moment)
            process.send_signal(signal_number)
            out, errors = process.communicate(timeout=patience_s)
            check(process.returncode == 11, "%s: exit %d: %s" % (name, process.returncode, errors))
            failed = events(out)[-1]
            check(failed["event"] == "failed" and failed["reason"] == "stopped" and failed["exit"] == 11 and failed["record"] == log,
                  "%s: last event %r" % (name, failed))
            check("update mode with its bootloader" in failed["message"] and "again" in failed["message"], "%s: %r" % (name, failed))
            check(errors.startswith("quelbrin-cli: " + failed["message"]), "%s: standard error %r" % (name, errors))
            with open(log) as f:
                last = f.read().rstrip("\n").split("\n")[-1]
            check(re.match(r"^ *\d+ end stopped by the user after the erase: the unit stays in update mode", last),
                  "%s: the record ends %r" % (name, last))
            unit_state = summary(os.path.join(work, "s"))
            check(unit_state["state"] == "updateMode" and unit_state["erases"] == "1" and unit_state["requests.startApplication"] == "0"
                  and unit_state["violations"] == "0", "%s: unit %r" % (name, unit_state))

            # The next run updates the unit.
            again = run(["update", "--json"], SUMMARY=os.path.join(work, "again"))
            check(again.returncode == 0 and summary(os.path.join(work, "again"))["flash.digest"] == image_digest("ostrel"),
                  "%s: the next run: exit %d: %s" % (name, again.returncode, again.stderr))


def test_a_stop_before_the_erase_writes_nothing():
    # A slow open: the stop comes while the unit is being opened, before any request.
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "record.txt")
        process = start_stoppable_update(work, log, OPEN_MS=1500)
        wait_for_record_line(log, "unit simunit:")
        process.send_signal(signal.SIGINT)
        out, errors = process.communicate(timeout=patience_s)
        check(process.returncode == 130, "exit %d: %s" % (process.returncode, errors))
        failed = events(out)[-1]
        check(failed["reason"] == "interrupted" and failed["exit"] == 130 and "firmware is unchanged" in failed["message"], "%r" % failed)
        # The open outlasts the stop on any machine but one that holds the signal back for over a
        # second: then an identify request may have gone out, but never an erase or a write.
        unit_state = summary(os.path.join(work, "s"))
        written = [unit_state[k] for k in ("erases", "requests.erase", "requests.writeRecords", "requests.startApplication")]
        check(written == ["0"] * 4, "the unit was written to: %r" % unit_state)
        with open(log) as f:
            last = f.read().rstrip("\n").split("\n")[-1]
        check(re.match(r"^ *\d+ end stopped by the user before the erase: nothing was written to the unit$", last), "the record ends %r" % last)


def record_ending(log):
    with open(log) as f:
        return f.read().rstrip("\n").split("\n")[-1]


def test_a_stop_signal_ignored_on_entry_stays_ignored():
    # nohup, or a script's background job that ignores SIGINT: the signal it ignores, sent while
    # the unit is written, changes nothing; a signal it does not ignore still stops the run.
    def ignoring(number):
        return lambda: signal.signal(number, signal.SIG_IGN)

    nohup = shutil.which("nohup")
    for name, prefix, ignore, signal_number, status in (
            ("nohup, SIGHUP", [nohup] if nohup else [], None if nohup else ignoring(signal.SIGHUP), signal.SIGHUP, 0),
            ("SIGINT ignored, SIGINT", [], ignoring(signal.SIGINT), signal.SIGINT, 0),
            ("nohup, SIGTERM", [nohup] if nohup else [], None if nohup else ignoring(signal.SIGHUP), signal.SIGTERM, 11)):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "record.txt")
            env = environment(SUMMARY=os.path.join(work, "s"), LATENCY_US=3000)
            process = subprocess.Popen(prefix + [cli, "update", "--json", "--log", log], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, cwd=work, preexec_fn=ignore)
            wait_for_record_line(log, "answer program (code 3)")
            process.send_signal(signal_number)
            out, errors = process.communicate(timeout=patience_s)
            check(process.returncode == status, "%s: exit %d, not %d: %s" % (name, process.returncode, status, errors))
            unit_state = summary(os.path.join(work, "s"))
            if status == 0:
                check(events(out)[-1] == {"event": "started"}, "%s: ends %r" % (name, out[-200:]))
                check(unit_state["state"] == "application" and unit_state["flash.digest"] == image_digest("ostrel"),
                      "%s: unit %r" % (name, unit_state))
                check(" end up to date, started" in record_ending(log), "%s: the record ends %r" % (name, record_ending(log)))
            else:
                check(unit_state["state"] == "updateMode", "%s: unit %r" % (name, unit_state))
                check(" end stopped by the user after the erase" in record_ending(log), "%s: the record ends %r" % (name, record_ending(log)))


def test_a_reader_that_goes_away_never_stops_a_write():
    # Whatever nobody reads any more is dropped; the update goes on to its own end, and the
    # exit status is the run's, never a death by SIGPIPE.
    # name, arguments, simulated unit, whether the reader takes the first line, exit status
    for name, arguments, sim, reads_one_line, status in (
            ("--json | head -1", ["--json"], {"LATENCY_US": 3000}, True, 0),   # still writing when the reader goes
            ("2>&1 | true, a unit that deciphers", [], {"DECIPHERS": 1}, False, 0),   # it warns on standard error
            ("--json 2>&1 | true, verification failed", ["--json", "--device-crc", "0x1AC7"], {"FLASH_FAULT": "0x1d00a000:0x01"}, False, 8)):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "record.txt")
            command = [cli, "update", "--log", log] + arguments
            env = environment(SUMMARY=os.path.join(work, "s"), **sim)
            if reads_one_line:
                process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                first = process.stdout.readline()
                process.stdout.close()
                process.stderr.close()
                check(json.loads(first)["event"] == "identified", "%s: first line %r" % (name, first))
            else:
                # Both streams into one pipe whose reader has gone before the first word.
                reading, writing = os.pipe()
                os.close(reading)
                process = subprocess.Popen(command, env=env, stdout=writing, stderr=writing, stdin=subprocess.DEVNULL)
                os.close(writing)
            process.wait(timeout=300)
            check(process.returncode == status, "%s: exit %d, not %d" % (name, process.returncode, status))
            unit_state = summary(os.path.join(work, "s"))
            if status == 0:
                check(unit_state["state"] == "application" and unit_state["requests.startApplication"] == "1", "%s: unit %r" % (name, unit_state))
            check(re.match(r"^ *\d+ end ", record_ending(log)), "%s: the record ends %r" % (name, record_ending(log)))
            with open(log) as f:
                record = f.read()
            check(re.search(r"^ *\d+ output the reader of standard (output|error)( and standard error)? went away", record, re.M),
                  "%s: the record does not say the reader went away:\n%s" % (name, record[-600:]))


tests = {name[len("test_"):]: f for name, f in globals().items() if name.startswith("test_")}
if test_name not in tests:
    fail("no test %r; there are %s" % (test_name, ", ".join(sorted(tests))))
tests[test_name]()
print("PASS: " + test_name)
