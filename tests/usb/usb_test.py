#!/usr/bin/python3
"""One scenario of the tier on the real USB stack: boots Debian's kernel under qemu, where
tests/usb/guest.py plays the unit as a USB gadget and runs quelbrin-cli, then judges what
the guest saw (tests/usb/scenarios.py).

    usb_test.py CLI GADGET_UNIT HIDAPI_RULE RESOURCES_DIR SCENARIO [APP]

HIDAPI_RULE is loaded in front of the system's hidapi in the guest: it tells every report
written without its report ID 0 (tests/usb/hidapi-rule), and any such report fails the scenario.

Exit 0 passed, 1 failed, 77 skipped: qemu or Debian's kernel cannot be had here (the reason
is printed), or the scenario is labelled usb-pending and QUELBRIN_USB_PENDING is not 1
(scripts/test-usb --all sets it), so that a plain ctest run does not fail on what the product
is known not to do yet.
"""
import json
import os
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
import scenarios  # noqa: E402
import vm  # noqa: E402

skipped = 77
images = {"ostrel": "VH_OC_firmware_1_91.hex", "tarvik": "VH_TC_firmware_1_81.hex"}
# A whole guest: boot, the scenario's runs (a 30 s erase retried), power off; TCG on a busy machine.
guest_timeout_s = 600


class Host:
    def __init__(self, resources):
        self.resources = resources

    def image_digest(self, model):
        from flash_digest import image_digest
        return image_digest(os.path.join(self.resources, images[model]))


class GuestFailed(Exception):
    """The guest ran out of time or left no facts; the message ends with its console's end."""


def run_in_guest(guest, name, cli, gadget, rule, app=None):
    """Boots a guest for one scenario; returns its facts and the guest's time in seconds."""
    results = tempfile.mkdtemp(prefix="quelbrin-usb-")
    try:
        script = "exec /usr/bin/python3 %s %s %s %s %s /run/quelbrin-usb %s\n" % (
            os.path.join(here, "guest.py"), name, os.path.abspath(cli), os.path.abspath(gadget),
            os.path.abspath(rule), os.path.abspath(app) if app else "")
        booted = time.monotonic()
        try:
            console = guest.boot(results, script, guest_timeout_s)
        except TimeoutError as error:
            with open(os.path.join(results, "console.log"), errors="replace") as f:
                raise GuestFailed("%s; the console's end:\n%s" % (error, f.read()[-3000:]))
        took = time.monotonic() - booted
        facts_path = os.path.join(results, "facts.json")
        if not os.path.exists(facts_path):
            raise GuestFailed("the guest left no facts; the console's end:\n" + console[-3000:])
        with open(facts_path) as f:
            facts = json.load(f)
        facts["console"] = console
        return facts, took
    finally:
        shutil.rmtree(results, ignore_errors=True)


def main():
    cli, gadget, rule, resources, name = sys.argv[1:6]
    app = sys.argv[6] if len(sys.argv) > 6 else None
    chosen = scenarios.by_name[name]
    if chosen.label == "usb-pending" and os.environ.get("QUELBRIN_USB_PENDING") != "1":
        print("SKIPPED usb.%s: pending, the product does not do it yet (scripts/test-usb --all runs it)" % name)
        return skipped
    started = time.monotonic()
    try:
        guest = vm.Guest()
    except vm.Unavailable as reason:
        print("SKIPPED usb.%s: %s" % (name, reason))
        return skipped
    prepared = time.monotonic() - started

    try:
        facts, took = run_in_guest(guest, name, cli, gadget, rule, app)
    except GuestFailed as error:
        print("FAIL usb.%s: %s" % (name, error))
        return 1

    problems, figures = chosen.judge(facts, Host(resources)) if "error" not in facts else ([facts["error"]], [])
    broken = facts.get("hidapi_rule_broken", {})
    if broken.get("count"):
        problems.append("%d reports went to hidapi without their report ID 0 or longer than one report; the first: %s"
                        % (broken["count"], broken["first"]))
    for line in figures:
        print("  " + line)
    timing = "%.1f s in the guest (%s), %.1f s preparing" % (took, guest.accelerator, prepared)
    if problems:
        print("FAIL usb.%s [%s] %s:" % (name, chosen.label, timing))
        for problem in problems:
            print("  - " + problem)
        print("the console's end:\n" + facts["console"][-1500:])
        return 1
    print("PASS usb.%s [%s] %s" % (name, chosen.label, timing))
    return 0


if __name__ == "__main__":
    sys.exit(main())
