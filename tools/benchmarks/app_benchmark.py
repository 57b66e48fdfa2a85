#!/usr/bin/env python3
"""The application measured as a user runs it, each figure beside its target.

  app_benchmark.py --app APP --unit LIBRARY --probe PROBE --bare-window PROGRAM [--short]
                   [--repeats N] [--output FILE] [--command TEXT] [--updates-only ITEMS]

Whole updates of a simulated unit (the real application, the unit preloaded in place of
hidapi), over a frame-timed USB link as a unit runs it (full speed, 1 ms frames; high speed,
125 us) and, as a diagnosis, over a link that answers a continuous L after each request. Each
update stands against its own floor: the same requests sent by a host that takes no time at
all, which the unit works out under the same rules and writes into its exchange log. Then the
application's CPU on the welcome screen beside an empty window of the framework, on the
ending screens that keep their connection, with the striped bar running and while updating; start-up to the first painted window; peak RSS.

Needs DISPLAY with a window manager (scripts/bench brings one). Exits non-zero only when a
measurement could not be taken; a figure that misses its target is reported, not failed.
"""

import argparse
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MODELS = {"ostrel": "Ostrel", "tarvik": "Tarvik"}
# Exchanges of a whole update, identify to start request: only to bound the wait for one.
EXPECTED_EXCHANGES = {"ostrel": 3698, "tarvik": 7033}
UPDATE_TIMEOUT_S = 60

# The links: a USB frame as the unit's bus runs it, or the continuous latency L (ms).
FRAMES = {"full": (1000, "full speed, 1 ms frames"), "high": (125, "high speed, 125 µs frames")}
FRAME_LINKS = [("frames", "full"), ("frames", "high")]
CONTINUOUS_LINKS = [("continuous", latency) for latency in (0, 0.5, 1, 1.5, 2, 3)]
SHORT_LINKS = [("frames", "high"), ("continuous", 0)]

# Targets.
FRAME_RATIO_TARGET = {"full": 1.01, "high": 1.05}
FULL_SPEED_CPU_TARGET_PERCENT = 5.0
HOST_MEDIAN_TARGET_MS = 0.1
IDLE_OVER_FRAMEWORK_TARGET_POINTS = 0.2
STRIPES_OVER_FRAMEWORK_TARGET_POINTS = 0.2
STARTUP_TARGET_MS = 300
RSS_TARGET_MB = 60

# The wizard's main button, in client coordinates; and how long a user's click takes to land.
MAIN_BUTTON = (300, 373)
CLICK_SETTLE_S = 0.3
WINDOW_TITLE = "^Quelbrin$"
BARE_WINDOW_TITLE = "^Framework alone$"
WINDOW_TIMEOUT_S = 20
SETTLE_S = 1.0
# Longer than the settling and the striped bar's window after NEXT.
# The connection worker's name as the system shows it (15 characters at most).
WORKER_SYSTEM_NAME = "Varnholt boot"
ERASE_MS = 8000
# Another copy of the application on this machine may hold the unit (its lock is machine-wide):
# a run that gets no connection is tried again a little later.
RUN_ATTEMPTS = 10
RETRY_PAUSE_S = 3
IDENTIFY_TIMEOUT_S = 5
QUIT_TIMEOUT_S = 5
POLL_S = 0.05

IDENTIFY, CHECKSUM, START = 1, 4, 5
NS_PER_S = 1e9
TICKS_PER_S = os.sysconf("SC_CLK_TCK")


class BenchmarkError(Exception):
    pass


# ==============================================================================
# The application as a process under the display.

class App:
    """One run of the application, driven with xdotool like a user."""

    def __init__(self, app, env, title=WINDOW_TITLE, arguments=()):
        self.title = title
        self.process = subprocess.Popen([app, *arguments], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        self.window = None

    def wait_for_window(self):
        deadline = time.monotonic() + WINDOW_TIMEOUT_S
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name", self.title],
                                   capture_output=True, text=True).stdout.split()
            if found:
                self.window = found[0]
                return
            if self.process.poll() is not None:
                raise BenchmarkError(f"the application ended with status {self.process.returncode}")
            time.sleep(POLL_S)
        raise BenchmarkError("no application window")

    def click_main_button(self):
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(MAIN_BUTTON[0]), str(MAIN_BUTTON[1]),
                        "click", "1"], check=True)
        self.pointer_away()
        time.sleep(CLICK_SETTLE_S)

    @staticmethod
    def pointer_away():
        # The window is centred on a larger screen: its top-left corner is outside it.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)

    def threads(self):
        """Each living thread by id: its name, CPU nanoseconds and times it went to sleep."""
        result = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    sleeps = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
                result[tid] = (self.thread_name(tid), ns, sleeps)
            except (OSError, StopIteration):
                continue   # the thread ended meanwhile
        return result

    def thread_name(self, tid):
        if tid == str(self.pid):
            return "message thread"
        with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
            name = f.read().strip()
        return "connection worker" if name == WORKER_SYSTEM_NAME else name

    def thread_cpu_ns(self, names):
        """Each living thread's name and CPU nanoseconds, reading as little as it can: names are
        kept in names (a thread keeps its name) so that sampling disturbs the run little."""
        result = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                if tid not in names:
                    names[tid] = self.thread_name(tid)
                result[tid] = (names[tid], ns)
            except OSError:
                continue   # the thread ended meanwhile
        return result

    def has_worker(self):
        return any(name == "connection worker" for name, _, _ in self.threads().values())

    def process_cpu_s(self):
        """CPU seconds of the whole process, ended threads included (clock-tick resolution)."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS_PER_S

    def peak_rss_mb(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise BenchmarkError("no VmHWM")

    def quit(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(QUIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def cpu_percent_over(app, seconds):
    """Share of one core the application's threads take over the next seconds, and by thread
    that share with the thread's wake-ups per second."""
    before = app.threads()
    start = time.monotonic()
    time.sleep(seconds)
    after = app.threads()
    elapsed_s = time.monotonic() - start
    by_name = {}
    for tid, (name, ns, sleeps) in after.items():
        _, ns_before, sleeps_before = before.get(tid, (name, 0, 0))
        spent, woken = by_name.get(name, (0, 0))
        by_name[name] = (spent + ns - ns_before, woken + sleeps - sleeps_before)
    total = sum(ns for ns, _ in by_name.values())
    shares = {name: (100 * ns / elapsed_s / NS_PER_S, woken / elapsed_s)
              for name, (ns, woken) in sorted(by_name.items(), key=lambda item: -item[1][0]) if ns > 0}
    return 100 * total / elapsed_s / NS_PER_S, shares


# ==============================================================================
# Whole updates.

def read_summary(path):
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return {}


LOG_COLUMNS = ("code", "request", "ready", "taken", "caller_cpu", "unit_cpu", "issued", "floor")


def read_exchange_log(path):
    """The unit's exchange log: its entries, the monotonic clock at the first request, the frame."""
    log = {"entries": [], "origin_ns": None, "frame_us": 0}
    with open(path) as f:
        for line in f:
            if line.startswith("# origin_ns"):
                fields = line.split()
                log["origin_ns"], log["frame_us"] = int(fields[2]), int(fields[4])
            elif line.strip() and not line.startswith("#"):
                log["entries"].append(dict(zip(LOG_COLUMNS, (int(v) for v in line.split()))))
    if log["origin_ns"] is None:
        raise BenchmarkError("the exchange log has no clock line: an old simulated unit?")
    return log


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def link_text(link):
    kind, value = link
    return FRAMES[value][1] if kind == "frames" else f"continuous, L = {value:g} ms"


def analyse_update(log, link):
    """Figures of one run from the unit's log: identify request to start request."""
    entries = log["entries"]
    first = next(i for i, e in enumerate(entries) if e["code"] == IDENTIFY)
    last = max(i for i, e in enumerate(entries) if e["code"] == START)
    exchanges = last - first
    if any(e["ready"] < 0 or e["taken"] < 0 for e in entries[first:last]):
        raise BenchmarkError("a request went unanswered: the run had retries")

    span = range(first, last)
    update_us = entries[last]["request"] - entries[first]["request"]
    floor_us = entries[last]["floor"] - entries[first]["floor"]
    # The unit spends the same time on each request in both runs, so whatever an exchange
    # took beyond the floor's is the host's.
    lost_us = [(entries[i + 1]["request"] - entries[i]["request"]) - (entries[i + 1]["floor"] - entries[i]["floor"])
               for i in span]
    # The host's share of each exchange: from its answer becoming readable to the next request
    # begun, split into waiting to be woken (the machine's scheduling) and responding.
    host_us = [entries[i + 1]["issued"] - entries[i]["ready"] for i in span]
    woken_us = [entries[i]["taken"] - entries[i]["ready"] for i in span]
    respond_us = [entries[i + 1]["issued"] - entries[i]["taken"] for i in span]
    # From the request begun to the unit taking it: the OUT slots on a frame-timed link.
    out_us = [entries[i + 1]["request"] - entries[i + 1]["issued"] for i in span]
    worker_cpu_us = entries[last]["caller_cpu"] - entries[first]["caller_cpu"]
    unit_cpu_us = entries[last]["unit_cpu"] - entries[first]["unit_cpu"]
    return {
        "link": link,
        "frame_us": log["frame_us"],
        "exchanges": exchanges,
        "update_s": update_us / 1e6,
        "floor_s": floor_us / 1e6,
        "ratio": update_us / floor_us if floor_us > 0 else None,
        "late_exchanges": sum(1 for lost in lost_us if lost > 0),
        "largest_loss": max((lost, entries[i]["code"], entries[i + 1]["code"]) for lost, i in zip(lost_us, span)),
        "frames_lost": (update_us - floor_us) / log["frame_us"] if log["frame_us"] > 0 else None,
        "host_median_ms": statistics.median(host_us) / 1000,
        "host_p99_ms": percentile(host_us, 0.99) / 1000,
        "woken_mean_us": statistics.mean(woken_us),
        "respond_mean_us": statistics.mean(respond_us),
        "out_mean_us": statistics.mean(out_us),
        # The worker writes the start request on the passing CRC answer.
        "start_after_crc_ms": (entries[last]["issued"] - entries[last - 1]["taken"]) / 1000,
        "after_crc_code": entries[last - 1]["code"],
        "worker_cpu_us": worker_cpu_us / exchanges,
        "worker_own_cpu_us": (worker_cpu_us - unit_cpu_us) / exchanges,
        "window_ns": (log["origin_ns"] + entries[first]["request"] * 1000, log["origin_ns"] + entries[last]["request"] * 1000),
        "worker_cpu_ns": worker_cpu_us * 1000,
        "unit_cpu_ns": unit_cpu_us * 1000,
    }


def cpu_while_updating(samples, figures):
    """The application's CPU from identify to start request, all threads: the worker's exactly
    from the log, the others' from the samples around that window."""
    start_ns, end_ns = figures["window_ns"]
    before = max((s for s in samples if s[0] <= start_ns), key=lambda s: s[0], default=samples[0])
    after = min((s for s in samples if s[0] >= end_ns), key=lambda s: s[0], default=samples[-1])
    others_ns = sum(ns - before[1].get(tid, ("", 0))[1] for tid, (name, ns) in after[1].items()
                    if name != "connection worker")
    window_s = max((after[0] - before[0]) / NS_PER_S, 1e-3)
    update_s = max(figures["update_s"], 1e-3)
    worker = 100 * figures["worker_cpu_ns"] / NS_PER_S / update_s
    unit = 100 * figures["unit_cpu_ns"] / NS_PER_S / update_s
    return worker + 100 * others_ns / NS_PER_S / window_s, worker, unit


def update_once(options, model, link, work):
    summary_path, log_path = os.path.join(work, "summary"), os.path.join(work, "exchanges")
    for path in (summary_path, log_path):
        if os.path.exists(path):
            os.remove(path)

    kind, value = link
    env = dict(os.environ, LD_PRELOAD=options.unit, QUELBRIN_SIM_MODEL=model,
               QUELBRIN_SIM_SUMMARY=summary_path, QUELBRIN_SIM_TIMING=log_path)
    if kind == "frames":
        env["QUELBRIN_SIM_FRAME_US"] = str(FRAMES[value][0])
        bound_s = EXPECTED_EXCHANGES[model] * 4 * FRAMES[value][0] / 1e6
    else:
        env["QUELBRIN_SIM_LATENCY_US"] = str(round(value * 1000))
        bound_s = EXPECTED_EXCHANGES[model] * 3 * value / 1000

    app = App(options.app, env)
    samples, names = [], {}
    sample = lambda: samples.append((time.monotonic_ns(), app.thread_cpu_ns(names)))
    try:
        app.wait_for_window()
        time.sleep(SETTLE_S)
        app.click_main_button()                      # START
        wall_before = time.monotonic()
        sample()
        app.click_main_button()                      # NEXT

        deadline = time.monotonic() + UPDATE_TIMEOUT_S + bound_s
        while read_summary(summary_path).get("state") != "application" or not os.path.exists(log_path):
            sample()
            if time.monotonic() > deadline:
                raise BenchmarkError(f"the {model} update did not end: {read_summary(summary_path)}")
            if app.process.poll() is not None:
                raise BenchmarkError("the application ended during the update")
            if time.monotonic() - wall_before > IDENTIFY_TIMEOUT_S and "connection worker" not in names.values():
                raise NoConnection("no connection ran: another copy may hold the unit")
            time.sleep(POLL_S)
        sample()
        peak_rss = app.peak_rss_mb()
    finally:
        app.quit()

    summary = read_summary(summary_path)
    if summary.get("violations") != "0":
        raise BenchmarkError(f"the unit saw violations: {summary}")
    figures = analyse_update(read_exchange_log(log_path), link)
    figures["app_cpu_percent"], figures["worker_cpu_percent"], figures["unit_cpu_percent"] = cpu_while_updating(samples, figures)
    figures.update(model=model, peak_rss_mb=peak_rss)
    return figures


class NoConnection(BenchmarkError):
    pass


def with_retries(what, measure):
    for _ in range(RUN_ATTEMPTS - 1):
        try:
            return measure()
        except NoConnection as error:
            print(f"  ({what}: {error}; again)", flush=True)
            time.sleep(RETRY_PAUSE_S)
    return measure()


# ==============================================================================
# The application at rest, the striped bar, and start-up.

def at_rest_cpu(program, seconds, title=WINDOW_TITLE, arguments=()):
    """CPU of a program whose window sits untouched: the application on its welcome screen, or
    an empty window of the framework, which shows what the framework costs with nothing of ours."""
    app = App(program, dict(os.environ), title, arguments)
    try:
        app.wait_for_window()
        App.pointer_away()
        time.sleep(SETTLE_S)
        return cpu_percent_over(app, seconds)
    finally:
        app.quit()


def watching_cpu(options, seconds):
    """CPU of the application on the enter-update-mode screen, where it looks for a unit now
    and then: no unit ever comes, so it goes on looking."""
    app = App(options.app, dict(os.environ, LD_PRELOAD=options.unit, QUELBRIN_SIM_NO_UNIT="1"))
    try:
        app.wait_for_window()
        App.pointer_away()
        time.sleep(SETTLE_S)
        app.click_main_button()   # START
        time.sleep(SETTLE_S)
        return cpu_percent_over(app, seconds)
    finally:
        app.quit()


# Ending screens that keep their connection, and what brings the simulated unit to each: the
# update starts by itself a second after START, and a unit that never answers identify stalls
# the run after its 30 attempts of 200 ms, before any progress, so the bar stays striped (a
# stall while programming, after 15 s, would leave it flat).
KEPT_CONNECTIONS = {
    "RETRY after an unsupported model": ({"QUELBRIN_SIM_MODEL": "9,9"}, 3.0),
    "\"There was no response from device\" at identify (the bar striped), a late answer awaited":
        ({"QUELBRIN_SIM_SILENT": "identify"}, 9.0),
}


def kept_connection_cpu(options, seconds, environment, reached_after_s):
    """CPU of the application on an ending screen that keeps its connection."""
    app = App(options.app, dict(os.environ, LD_PRELOAD=options.unit, **environment))
    try:
        app.wait_for_window()
        App.pointer_away()
        time.sleep(SETTLE_S)
        app.click_main_button()   # START: the unit is there and the update starts by itself
        time.sleep(reached_after_s)
        return cpu_percent_over(app, seconds)
    finally:
        app.quit()


def kept_connections(options, seconds, rounds):
    """Each ending screen that keeps its connection: the median round."""
    result = {}
    for name, (environment, reached_after_s) in KEPT_CONNECTIONS.items():
        runs = sorted((kept_connection_cpu(options, seconds, environment, reached_after_s) for _ in range(rounds)),
                      key=lambda r: r[0])
        result[name] = runs[len(runs) // 2]
    return result


def wakeups(shares):
    """Wake-ups per second of the whole process, from its threads' figures."""
    return sum(woken for _, woken in shares.values())


def at_rest_pairs(options, seconds, rounds):
    """The application at rest, watching for a unit, and the framework's empty window, in turns
    so that all see the same machine; the median round of each."""
    idle, watching, bare = [], [], []
    for _ in range(rounds):
        idle.append(at_rest_cpu(options.app, seconds))
        watching.append(watching_cpu(options, seconds))
        bare.append(at_rest_cpu(options.bare_window, seconds, BARE_WINDOW_TITLE))
    middle = lambda runs: sorted(runs, key=lambda r: r[0])[len(runs) // 2]
    return middle(idle), middle(bare), [r[0] for r in idle], [r[0] for r in bare], middle(watching), [r[0] for r in watching]


def striped_bar_cpu(options, seconds):
    # The bar is striped while the unit erases, which takes a real one seconds.
    env = dict(os.environ, LD_PRELOAD=options.unit, QUELBRIN_SIM_ERASE_MS=str(ERASE_MS),
               QUELBRIN_SIM_FRAME_US=str(FRAMES["full"][0]))
    app = App(options.app, env)
    try:
        app.wait_for_window()
        time.sleep(SETTLE_S)
        app.click_main_button()   # START
        app.click_main_button()   # NEXT
        time.sleep(SETTLE_S)
        if not app.has_worker():
            raise NoConnection("no connection is running: another copy may hold the unit")
        return cpu_percent_over(app, seconds)
    finally:
        app.quit()


def striped_bar_pairs(options, seconds, rounds):
    """The application's striped bar and the framework's own, in turns so that both see the
    same machine; the median round of each, and every round's figure."""
    ours, framework = [], []
    for _ in range(rounds):
        ours.append(with_retries("striped bar", lambda: striped_bar_cpu(options, seconds)))
        framework.append(at_rest_cpu(options.bare_window, seconds, BARE_WINDOW_TITLE, ["--striped-bar"]))
    middle = lambda runs: sorted(runs, key=lambda r: r[0])[len(runs) // 2]
    return middle(ours), middle(framework), [r[0] for r in ours], [r[0] for r in framework]


def startup(options, runs):
    """Start-up runs ordered by time, each with the CPU used and the time waited for a CPU."""
    results = []
    for _ in range(runs):
        result = subprocess.run([options.probe, str(WINDOW_TIMEOUT_S * 1000), options.app],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise BenchmarkError(f"first paint probe: {result.stderr.strip()}")
        results.append({key: float(value) for key, value in
                        (line.split("=", 1) for line in result.stdout.split())})
    return sorted(results, key=lambda r: r["first_paint_ms"])


# ==============================================================================
# The report.

READING = f"""How to read it: each update runs the real application over the simulated unit, from the
identify request to the start request. On the frame-timed link (`QUELBRIN_SIM_FRAME_US`; see
simulator/README.md) a report goes out in the next OUT slot of the bus's frames, one per frame,
and the host's write returns once it has; the unit takes its set time over each request (20 µs
for identify, erase and read-CRC, 200 µs for a program request, and for the read-CRC request
400 ns more per byte of its span); its answer is delivered at the first IN poll after that. The floor is the
same requests sent by a host that takes no time at all, worked out by the unit under the same
rules: the ratio is what the host itself cost. On the continuous link each answer is readable L
after its request and the floor is the exchanges times L. An exchange *lost time* where it took
longer than the floor's; on the frame-timed link that is always a whole frame or more. Per
exchange, *woken* is from the answer becoming readable to the worker reading it (the worker
blocks in its read for up to 10 ms a pass, 40 ms while the unit erases, and is woken when a report arrives), *responding*
from there to the next request begun, *to the slot* from there to the unit taking it (the
wait for the OUT slot, two slots for a request of two reports). After the last program answer
the worker asks for the CRC of the span the image writes; on the passing answer it writes the
start request at once, and the end is reported on the connection's next 50 ms timer tick,
after the start request (outside the timed span). Worker CPU counts the worker thread from
identify to start request, the simulated unit's share included (it runs in that thread and
stands in for the system's USB stack); outside hid_* calls is the application's own.
Application CPU while updating is all threads over the same span (the worker's from the log,
the others' from samples every {POLL_S * 1000:.0f} ms around it), with the unit's share in brackets. Idle
and striped bar are the application's CPU over a window, all threads; the empty window is a
program with one window of the framework and nothing else, measured in turns with idle, to
show what the framework costs by itself; with `--striped-bar` the same program shows the
framework's own progress bar, striped, where the wizard has its bar. The striped bar runs while
the connection waits for the unit to erase (the simulated unit takes {ERASE_MS // 1000} s,
`QUELBRIN_SIM_ERASE_MS`, on a full-speed link)."""


def met(value, target, strict=False):
    if value is None:
        return "n/a"
    return "yes" if (value < target if strict else value <= target) else "NO"


def machine_busy_jiffies():
    """All CPUs' busy and total time so far, from the kernel's counters."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def machine_text():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    with open("/proc/meminfo") as f:
        memory_gb = int(f.readline().split()[1]) / 1024 / 1024
    return (f"{model or platform.processor()}, {os.cpu_count()} cores, {memory_gb:.0f} GB, "
            f"{platform.system()} {platform.release()}; display Xvfb with openbox")


def previous_continuous(path):
    """The continuous rows of the document this run replaces: (model, L) to exchanges, ratio and
    app CPU, and when it was written."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return {}, None, False
    written = next((line.split(" on ", 1)[1].rstrip(".") for line in lines if line.startswith("Written by")), None)
    rows, header, whole_run = {}, None, False
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|"):
            header = None
        elif "L (ms)" in cells and "Ratio" in cells:
            header = cells
            whole_run = "App CPU" in cells   # earlier documents took it over the whole run
        elif header and not set(line) <= set("|-") and len(cells) == len(header):
            row = dict(zip(header, cells))
            app_cpu = next((v for k, v in row.items() if k.startswith("App CPU")), "–")
            try:
                rows[(row["Model"], float(row["L (ms)"]))] = (row["Exchanges"], row["Ratio"], app_cpu)
            except (KeyError, ValueError):
                pass
    return rows, written, whole_run


def cpu_text(u):
    return f"{u['app_cpu_percent']:.1f} % ({u['unit_cpu_percent']:.1f} %)"


# A full-speed exchange takes at least two frames: the request's OUT slot, the answer's IN poll.
REAL_STACK_FLOOR_MS_PER_EXCHANGE = 2.0


def real_stack_update(options):
    """A whole Ostrel update by quelbrin-cli over the USB tier's gadget link (tests/usb/): the
    kernel's usbhid and hidraw, dummy_hcd at full speed, Debian's kernel under qemu."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "usb"))
    import usb_test
    import vm
    try:
        guest = vm.Guest()
    except vm.Unavailable as reason:
        return {"skipped": str(reason)}
    facts, _ = usb_test.run_in_guest(guest, "clean.ostrel", options.cli, options.gadget, options.hidapi_rule)
    run, verdict = facts["runs"][0], facts["units"][0]
    stamps = {e["event"]: e["at"] for e in run["events"]}
    if run["exit"] != 0 or "identified" not in stamps or "started" not in stamps:
        raise BenchmarkError("the update over the USB gadget failed: exit %d: %s" % (run["exit"], run["stderr"][-300:]))
    exchanges = sum(int(verdict["requests." + code]) for code in ("identify", "erase", "writeRecords", "readChecksum", "startApplication"))
    update_s = stamps["started"] - stamps["identified"]
    return {"accelerator": guest.accelerator, "exchanges": exchanges, "update_s": update_s,
            "per_exchange_ms": 1000 * update_s / exchanges,
            "floor_s": exchanges * REAL_STACK_FLOOR_MS_PER_EXCHANGE / 1000}


def real_stack_report(real):
    if "skipped" in real:
        return f"Over the real USB stack: not measured: {real['skipped']}."
    return "\n".join([
        "Over the real USB stack (quelbrin-cli, Debian's kernel under qemu with "
        f"{'KVM' if real['accelerator'] == 'kvm' else 'software emulation'}, a gadget on dummy_hcd at full speed; "
        "information, not a target: dummy_hcd does not pace interrupt transfers by their interval, so the link "
        "is faster than a unit's):",
        "",
        "| Model | Exchanges | Update, identified to started (s) | Per exchange (ms) | Full-speed floor (s, 2 ms an exchange) |",
        "|---|---|---|---|---|",
        f"| Ostrel | {real['exchanges']} | {real['update_s']:.3f} | {real['per_exchange_ms']:.3f} | {real['floor_s']:.3f} |"])


def report(updates, at_rest, striped, started_up, note, previous, kept):
    idle, bare, idle_runs, bare_runs, watching, watching_runs = at_rest
    stripes, framework_stripes, stripes_runs, framework_stripes_runs = striped
    lines = []
    out = lines.append

    framed = [u for u in updates if u["link"][0] == "frames"]
    continuous = [u for u in updates if u["link"][0] == "continuous"]

    if framed:
        out("Frame-timed link, what a user's unit sees:")
        out("")
        out("| Link | Model | Exchanges | Update (s) | Floor (s) | Ratio | Target | Met "
            "| Exchanges that lost time (frames lost) | Per exchange: woken, responding, to the slot (µs, mean) "
            "| Start request after the CRC answer (ms) | Worker CPU per exchange (µs; outside hid_* calls) "
            "| App CPU while updating (unit's share) | Target | Met |")
        out("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for u in framed:
            speed = u["link"][1]
            cpu_target = f"≤ {FULL_SPEED_CPU_TARGET_PERCENT:g} %" if speed == "full" else "–"
            cpu_met = met(u["app_cpu_percent"], FULL_SPEED_CPU_TARGET_PERCENT) if speed == "full" else "–"
            out(f"| {FRAMES[speed][1]} | {MODELS[u['model']]} | {u['exchanges']} | {u['update_s']:.3f} "
                f"| {u['floor_s']:.3f} | {u['ratio']:.4f} | ≤ {FRAME_RATIO_TARGET[speed]} "
                f"| {met(u['ratio'], FRAME_RATIO_TARGET[speed])} | {u['late_exchanges']} ({u['frames_lost']:.0f}) "
                f"| {u['woken_mean_us']:.0f}, {u['respond_mean_us']:.0f}, {u['out_mean_us']:.0f} "
                f"| {u['start_after_crc_ms']:.2f} | {u['worker_cpu_us']:.1f}; {u['worker_own_cpu_us']:.1f} "
                f"| {cpu_text(u)} | {cpu_target} | {cpu_met} |")
        out("")

    if continuous:
        rows, written, whole_run = previous
        out("Continuous link, a diagnosis (no target): the host's own time per exchange shows undivided "
            "by frames." + (f" *Before* is the document this run replaced ({written})" if rows else "") +
            (", whose app CPU was taken over the whole run, from NEXT to the end, not over the update alone."
             if rows and whole_run else "." if rows else ""))
        out("")
        out("| Model | L (ms) | Exchanges | Update (s) | Floor (s) | Ratio | Exchanges that lost time "
            "| Per exchange: woken, responding (µs, mean) | Start request after the CRC answer (ms) "
            "| Worker CPU per exchange (µs; outside hid_* calls) | App CPU while updating (unit's share) "
            "| Before: exchanges, ratio, app CPU |")
        out("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for u in continuous:
            latency = u["link"][1]
            ratio = f"{u['ratio']:.3f}" if u["ratio"] is not None else "–"
            before = rows.get((MODELS[u["model"]], float(latency)))
            out(f"| {MODELS[u['model']]} | {latency:g} | {u['exchanges']} | {u['update_s']:.3f} "
                f"| {u['floor_s']:.3f} | {ratio} | {u['late_exchanges']} "
                f"| {u['woken_mean_us']:.0f}, {u['respond_mean_us']:.0f} | {u['start_after_crc_ms']:.2f} "
                f"| {u['worker_cpu_us']:.1f}; {u['worker_own_cpu_us']:.1f} | {cpu_text(u)} "
                f"| {', '.join(before) if before else '–'} |")
        out("")

    at_zero = [u for u in continuous if u["link"][1] == 0]
    first_paint = started_up[len(started_up) // 2]
    peak = max(u["peak_rss_mb"] for u in updates)
    above = idle[0] - bare[0]

    out("| Measure | Figure | Target | Met |")
    out("|---|---|---|---|")
    for u in at_zero:
        out(f"| Host time per exchange at L = 0, {MODELS[u['model']]}: median (p99) "
            f"| {u['host_median_ms']:.4f} ms ({u['host_p99_ms']:.4f} ms) | ≤ {HOST_MEDIAN_TARGET_MS} ms median "
            f"| {met(u['host_median_ms'], HOST_MEDIAN_TARGET_MS)} |")
    out(f"| Idle on the welcome screen, above the framework's empty window | {idle[0]:.2f} % − {bare[0]:.2f} % "
        f"= {above:+.2f} points | ≤ {IDLE_OVER_FRAMEWORK_TARGET_POINTS} points "
        f"| {met(above, IDLE_OVER_FRAMEWORK_TARGET_POINTS)} |")
    watching_above = watching[0] - bare[0]
    out(f"| Enter-update-mode screen, watching for a unit, above the framework's empty window "
        f"| {watching[0]:.2f} % − {bare[0]:.2f} % = {watching_above:+.2f} points | ≤ {IDLE_OVER_FRAMEWORK_TARGET_POINTS} points "
        f"| {met(watching_above, IDLE_OVER_FRAMEWORK_TARGET_POINTS)} |")
    for name, (share, threads) in kept.items():
        kept_above = share - bare[0]
        out(f"| {name}, its connection kept, above the framework's empty window "
            f"| {share:.2f} % − {bare[0]:.2f} % = {kept_above:+.2f} points; the process woken {wakeups(threads):.0f} "
            f"times/s (welcome screen {wakeups(idle[1]):.0f}, empty window {wakeups(bare[1]):.0f}) "
            f"| ≤ {IDLE_OVER_FRAMEWORK_TARGET_POINTS} points | {met(kept_above, IDLE_OVER_FRAMEWORK_TARGET_POINTS)} |")
    stripes_above = stripes[0] - framework_stripes[0]
    out(f"| Striped bar running (the unit erasing), above the framework's own striped bar in its empty window "
        f"| {stripes[0]:.2f} % − {framework_stripes[0]:.2f} % = {stripes_above:+.2f} points "
        f"| ≤ {STRIPES_OVER_FRAMEWORK_TARGET_POINTS} points | {met(stripes_above, STRIPES_OVER_FRAMEWORK_TARGET_POINTS)} |")
    out(f"| For comparison: the framework's empty window | {bare[0]:.2f} % | – | – |")
    out(f"| Start-up to first painted window, median of {len(started_up)} | {first_paint['first_paint_ms']:.0f} ms "
        f"| < {STARTUP_TARGET_MS} ms | {met(first_paint['first_paint_ms'], STARTUP_TARGET_MS, True)} |")
    out(f"| Peak RSS (largest over the updates) | {peak:.1f} MB | < {RSS_TARGET_MB} MB "
        f"| {met(peak, RSS_TARGET_MB, True)} |")
    out("")

    out(f"- Idle rounds: the application {', '.join(f'{v:.2f} %' for v in idle_runs)}; the framework's "
        f"empty window {', '.join(f'{v:.2f} %' for v in bare_runs)} (the median of each is above).")
    out(f"- Watching rounds: {', '.join(f'{v:.2f} %' for v in watching_runs)}.")
    out(f"- Striped bar rounds: the application {', '.join(f'{v:.2f} %' for v in stripes_runs)}; the framework's "
        f"own {', '.join(f'{v:.2f} %' for v in framework_stripes_runs)}.")
    out(f"- CPU by thread, idle: {thread_figures(idle[1]) or 'none'}.")
    out(f"- CPU by thread, watching: {thread_figures(watching[1]) or 'none'}.")
    for name, (_, threads) in kept.items():
        out(f"- CPU by thread, {name}: {thread_figures(threads) or 'none'}.")
    out(f"- CPU by thread, the framework's empty window: {thread_figures(bare[1]) or 'none'}.")
    out(f"- CPU by thread, striped bar: {thread_figures(stripes[1])}.")
    out(f"- CPU by thread, the framework's window with its striped bar: {thread_figures(framework_stripes[1]) or 'none'}.")
    out("- Start-up runs: " + "; ".join(
        f"{r['first_paint_ms']:.0f} ms, of which {r['cpu_ms']:.0f} ms on a CPU and {r['waited_ms']:.0f} ms "
        f"waiting for one" for r in started_up) + ".")
    out(f"- {note}")

    missed = misses(framed, idle, bare, striped, started_up, kept, bare_runs)
    if missed:
        out("")
        out("Where a target is missed, what stands in the way:")
        out("")
        lines.extend(f"- {line}" for line in missed)
    return "\n".join(lines)


def misses(framed, idle, bare, striped, started_up, kept, bare_runs):
    """For each missed target, the figures that show what it is spent on."""
    stripes, framework_stripes = striped[:2]
    found = []
    for u in framed:
        speed = u["link"][1]
        if u["ratio"] > FRAME_RATIO_TARGET[speed]:
            found.append(
                f"{MODELS[u['model']]} at {FRAMES[speed][1]} ({u['ratio']:.4f} × floor): {u['late_exchanges']} of "
                f"{u['exchanges']} exchanges lost time, {u['frames_lost']:.0f} frames in all. Per exchange the worker "
                f"was woken {u['woken_mean_us']:.0f} µs after the IN poll and began the next request "
                f"{u['respond_mean_us']:.0f} µs later (means); a frame is lost when the two together reach "
                f"{FRAMES[speed][0]} µs. The largest loss, {u['largest_loss'][0] / 1000:.1f} ms, was from the answer "
                f"to a request of code {u['largest_loss'][1]} to the next request (code {u['largest_loss'][2]}). The "
                f"worker does not watch: it blocks in its read, which returns the moment a report arrives, so the "
                f"lateness is the machine's wake-up and the worker's own work.")
        if speed == "full" and u["app_cpu_percent"] > FULL_SPEED_CPU_TARGET_PERCENT:
            found.append(
                f"CPU while updating, {MODELS[u['model']]} at {FRAMES[speed][1]} ({u['app_cpu_percent']:.1f} %): the "
                f"worker {u['worker_cpu_percent']:.1f} % ({u['unit_cpu_percent']:.1f} % of it inside the simulated "
                f"unit, which stands in for the system's USB stack and sleeps in timed waits), the other threads "
                f"{u['app_cpu_percent'] - u['worker_cpu_percent']:.1f} % (the framework's empty window takes "
                f"{bare[0]:.2f} % at rest). The worker is woken twice an exchange, when its write has gone out "
                f"and when the answer arrives; it has no other wake-ups while answers come.")
    above = idle[0] - bare[0]
    if above > IDLE_OVER_FRAMEWORK_TARGET_POINTS:
        found.append(
            f"Idle ({idle[0]:.2f} %, {above:+.2f} points above the framework's empty window at {bare[0]:.2f} %): "
            f"no timer of the application runs on the welcome screen; the framework repaints each window on a "
            f"clock at the display's refresh rate (100 Hz where the display reports none, as Xvfb) for as long as "
            f"the window exists. The application: " + thread_figures(idle[1]) + "; the empty window: " +
            thread_figures(bare[1]) + ".")
    if stripes[0] - framework_stripes[0] > STRIPES_OVER_FRAMEWORK_TARGET_POINTS:
        worker = stripes[1].get("connection worker", (0.0, 0.0))
        found.append(
            f"Striped bar ({stripes[0]:.2f} %, {stripes[0] - framework_stripes[0]:+.2f} points above the framework's own "
            f"at {framework_stripes[0]:.2f} %): both bars repaint on the framework's 30 ms clock, and each frame of ours "
            f"is a copy of stripes drawn once. Of the application's figure the connection's worker takes "
            f"{worker[0]:.2f} % at {worker[1]:.0f} wake-ups/s (while the unit erases a pass waits up to 40 ms in its "
            f"read), and the connection ticks every 50 ms; by thread {thread_figures(stripes[1])}; the framework's: "
            f"{thread_figures(framework_stripes[1])}.")
    for name, (share, threads) in kept.items():
        kept_above = share - bare[0]
        if kept_above > IDLE_OVER_FRAMEWORK_TARGET_POINTS:
            worker = "" if "connection worker" in threads else " No connection worker runs on this screen."
            bar = (f" The framework's own striped bar alone costs {framework_stripes[0] - bare[0]:+.2f} points over "
                   f"its empty window: a striped bar repaints on its own 30 ms clock." if "striped" in name else "")
            found.append(
                f"{name} ({share:.2f} %, {kept_above:+.2f} points above the framework's empty window): by thread "
                f"{thread_figures(threads)}; the empty window: {thread_figures(bare[1])}.{worker}{bar} The empty "
                f"window's own rounds spread over {max(bare_runs) - min(bare_runs):.2f} points.")
    first_paint = started_up[len(started_up) // 2]
    if first_paint["first_paint_ms"] >= STARTUP_TARGET_MS:
        fastest = started_up[0]
        found.append(
            f"Start-up ({first_paint['first_paint_ms']:.0f} ms median): the application itself uses "
            f"{span([r['cpu_ms'] for r in started_up])} ms of CPU "
            f"before its first paint (loading the framework, the typeface and the background, and the first "
            f"paint with its blurred shadow) and waited up to {max(r['waited_ms'] for r in started_up):.0f} ms "
            f"for a CPU; the fastest run took {fastest['first_paint_ms']:.0f} ms.")
    return found


def span(values):
    low, high = f"{min(values):.0f}", f"{max(values):.0f}"
    return low if low == high else f"{low} to {high}"


def thread_figures(shares):
    return ", ".join(f"{name} {share:.2f} % at {woken:.0f} wake-ups/s" for name, (share, woken) in shares.items())


def parse_update(item):
    """MODEL:full or MODEL:high (frame-timed), MODEL:L (continuous, L in ms)."""
    model, _, value = item.partition(":")
    if model not in MODELS or not value:
        raise BenchmarkError(f"--updates-only: {item!r} is not MODEL:full, MODEL:high or MODEL:L "
                             f"with MODEL one of {', '.join(MODELS)}")
    if value in FRAMES:
        return model, ("frames", value)
    try:
        return model, ("continuous", float(value))
    except ValueError:
        raise BenchmarkError(f"--updates-only: {value!r} is not full, high or a latency in ms") from None


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--app", required=True)
    parser.add_argument("--unit", required=True, help="the simulated unit's shared library")
    parser.add_argument("--probe", required=True, help="the first paint probe")
    parser.add_argument("--bare-window", required=True, help="the framework's empty window, for comparison")
    parser.add_argument("--cli", help="quelbrin-cli, for the update over the real USB stack")
    parser.add_argument("--gadget", help="the USB tier's gadget unit (tests/usb/gadget/)")
    parser.add_argument("--hidapi-rule", help="the USB tier's library in front of hidapi (tests/usb/hidapi-rule/)")
    parser.add_argument("--short", action="store_true", help="a quick pass that checks the benchmark works")
    parser.add_argument("--repeats", type=int, default=None, help="runs per model and link; the median is kept")
    parser.add_argument("--output", help="markdown file to write the tables to")
    parser.add_argument("--command", default="app_benchmark.py", help="the command to name in the output")
    parser.add_argument("--updates-only", metavar="MODEL:LINK,...",
                        help="only these updates (for example ostrel:full,tarvik:high,ostrel:0.5), printed, nothing written")
    options = parser.parse_args(arguments)

    if not os.environ.get("DISPLAY"):
        raise BenchmarkError("no DISPLAY: scripts/bench provides one")
    for tool in ("xdotool",):
        if shutil.which(tool) is None:
            raise BenchmarkError(f"{tool} is missing (scripts/setup installs it)")

    short = options.short
    repeats = options.repeats or (1 if short else 3)
    models = ["ostrel"] if short else list(MODELS)
    links = SHORT_LINKS if short else FRAME_LINKS + CONTINUOUS_LINKS
    measure_s = 2 if short else 10
    rest_rounds = 1 if short else 3
    stripes_s = 2 if short else 4
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load_average()
    busy_before = machine_busy_jiffies()

    chosen_updates = [(model, link) for link in links for model in models]
    if options.updates_only:
        chosen_updates = [parse_update(item) for item in options.updates_only.split(",")]

    with tempfile.TemporaryDirectory(prefix="quelbrin-bench-") as work:
        updates = []
        for model, link in chosen_updates:
            runs = [with_retries(f"{model}, {link_text(link)}", lambda: update_once(options, model, link, work))
                    for _ in range(repeats)]
            runs.sort(key=lambda u: u["update_s"])
            chosen = runs[len(runs) // 2]
            updates.append(chosen)
            ratio = f", ratio {chosen['ratio']:.4f}" if chosen["ratio"] is not None else ""
            print(f"{MODELS[model]}, {link_text(link)}: {chosen['update_s']:.3f} s against {chosen['floor_s']:.3f} s"
                  f"{ratio}; {chosen['late_exchanges']} exchanges lost time; per exchange "
                  f"{chosen['woken_mean_us']:.0f} µs to be woken, {chosen['respond_mean_us']:.0f} µs responding; "
                  f"worker CPU {chosen['worker_cpu_us']:.1f} µs ({chosen['worker_own_cpu_us']:.1f} outside hid_*); "
                  f"app CPU {cpu_text(chosen)}", flush=True)

        if options.updates_only:
            return 0

        at_rest = at_rest_pairs(options, measure_s, rest_rounds)
        kept = kept_connections(options, measure_s, rest_rounds)
        striped = striped_bar_pairs(options, stripes_s, rest_rounds)
        started_up = startup(options, 1 if short else 5)
        real = real_stack_update(options) if options.cli and options.gadget and options.hidapi_rule else None

    note = (f"Each update row is the median of {repeats} run{'s' if repeats > 1 else ''}; idle, watching, the ending screens and the empty "
            f"window measured over {measure_s} s each, {rest_rounds} round{'s' if rest_rounds > 1 else ''} in turns; "
            f"the striped bar and the framework's own over {stripes_s} s each, {rest_rounds} "
            f"round{'s' if rest_rounds > 1 else ''} in turns.")
    previous = previous_continuous(options.output) if options.output else ({}, None, False)
    table = report(updates, at_rest, striped, started_up, note, previous, kept)
    if real:
        table += "\n\n" + real_stack_report(real)
    load_after = load_average()
    busy_after = machine_busy_jiffies()
    busy_share = 100 * (busy_after[0] - busy_before[0]) / max(1, busy_after[1] - busy_before[1])
    print()
    print(table)

    if options.output:
        heading = "# Benchmarks" + (" (short form)" if short else "")
        document = (f"{heading}\n\n"
                    f"Written by `{options.command}` on {started.strftime('%Y-%m-%d %H:%M UTC')}.\n\n"
                    f"Machine: {machine_text()}; load average {load_before:.1f} at the start, "
                    f"{load_after:.1f} at the end; over the run its CPUs were busy {busy_share:.0f} % of the time, "
                    f"this benchmark and what it ran included.\n\n"
                    f"{table}\n\n{READING}\n")
        with open(options.output, "w") as f:
            f.write(document)
        print(f"\nwritten to {options.output}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchmarkError as error:
        print(f"benchmark: {error}", file=sys.stderr)
        sys.exit(1)
