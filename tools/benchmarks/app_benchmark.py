#!/usr/bin/env python3
"""The application measured as a user runs it, each figure beside its target.

  app_benchmark.py --app APP --unit LIBRARY --probe PROBE [--short] [--repeats N]
                   [--output FILE] [--command TEXT]

Whole updates of a simulated unit that answers L after each request (the real application,
the unit preloaded in place of hidapi): update time against the floor of exchanges x L, the
host's time per exchange and the worker's CPU per exchange from the unit's exchange log. Then
the application's CPU on the welcome screen, with the striped bar running and while updating;
start-up to the first painted window; peak RSS.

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
EXPECTED_EXCHANGES = {"ostrel": 3697, "tarvik": 7032}
UPDATE_TIMEOUT_S = 60
LATENCIES_MS = [0, 0.5, 1, 1.5, 2, 3]
SHORT_LATENCIES_MS = [0, 1]

# Targets.
RATIO_TARGET = 1.05
RATIO_FROM_MS, RATIO_TO_MS = 0.5, 3
HOST_MEDIAN_TARGET_MS = 0.1
IDLE_TARGET_PERCENT = 0.3
STRIPES_TARGET_PERCENT = 2.0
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
ERASE_MS = 8000
# Another copy of the application on this machine may hold the unit (its lock is machine-wide):
# a run that gets no connection is tried again a little later.
RUN_ATTEMPTS = 10
RETRY_PAUSE_S = 3
IDENTIFY_TIMEOUT_S = 5
QUIT_TIMEOUT_S = 5
POLL_S = 0.05

IDENTIFY, START = 1, 5
NS_PER_S = 1e9
TICKS_PER_S = os.sysconf("SC_CLK_TCK")


class BenchmarkError(Exception):
    pass


# ==============================================================================
# The application as a process under the display.

class App:
    """One run of the application, driven with xdotool like a user."""

    def __init__(self, app, env, title=WINDOW_TITLE):
        self.title = title
        self.process = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        self.process_name = os.path.basename(app)[:15]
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
            except OSError:
                continue   # the thread ended meanwhile
            result[tid] = (self.thread_name(tid), ns, sleeps)
        return result

    def thread_name(self, tid):
        # The worker's name is longer than the system keeps, so it keeps the process's.
        if tid == str(self.pid):
            return "message thread"
        with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
            name = f.read().strip()
        return "connection worker" if name == self.process_name else name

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


def read_exchange_log(path):
    entries = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            code, request, ready, taken, caller_cpu, unit_cpu = (int(v) for v in line.split())
            entries.append({"code": code, "request": request, "ready": ready, "taken": taken,
                            "caller_cpu": caller_cpu, "unit_cpu": unit_cpu})
    return entries


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def analyse_update(entries, latency_ms):
    """Figures of one run from the unit's log: identify request to start request."""
    first = next(i for i, e in enumerate(entries) if e["code"] == IDENTIFY)
    last = max(i for i, e in enumerate(entries) if e["code"] == START)
    exchanges = last - first
    answered = entries[first:last]
    if any(e["ready"] < 0 or e["taken"] < 0 for e in answered):
        raise BenchmarkError("a request went unanswered: the run had retries")

    update_s = (entries[last]["request"] - entries[first]["request"]) / 1e6
    # The host's share of each exchange: from its answer becoming readable to the next request;
    # split into waiting to be woken (the machine's scheduling) and responding.
    host_us = [entries[i + 1]["request"] - entries[i]["ready"] for i in range(first, last)]
    woken_us = [entries[i]["taken"] - entries[i]["ready"] for i in range(first, last)]
    respond_us = [entries[i + 1]["request"] - entries[i]["taken"] for i in range(first, last)]
    worker_cpu_us = entries[last]["caller_cpu"] - entries[first]["caller_cpu"]
    unit_cpu_us = entries[last]["unit_cpu"] - entries[first]["unit_cpu"]
    floor_s = exchanges * latency_ms / 1000
    return {
        "latency_ms": latency_ms,
        "exchanges": exchanges,
        "update_s": update_s,
        "floor_s": floor_s,
        "ratio": update_s / floor_s if floor_s > 0 else None,
        "host_median_ms": statistics.median(host_us) / 1000,
        "host_p99_ms": percentile(host_us, 0.99) / 1000,
        "woken_mean_us": statistics.mean(woken_us),
        "respond_mean_us": statistics.mean(respond_us),
        # The start request waits for the connection's next 50 ms timer tick.
        "start_wait_ms": (entries[last]["request"] - entries[last - 1]["taken"]) / 1000,
        "worker_cpu_us": worker_cpu_us / exchanges,
        "worker_own_cpu_us": (worker_cpu_us - unit_cpu_us) / exchanges,
    }


def update_once(options, model, latency_ms, work):
    summary_path, log_path = os.path.join(work, "summary"), os.path.join(work, "exchanges")
    for path in (summary_path, log_path):
        if os.path.exists(path):
            os.remove(path)

    env = dict(os.environ, LD_PRELOAD=options.unit, QUELBRIN_SIM_MODEL=model,
               QUELBRIN_SIM_LATENCY_US=str(round(latency_ms * 1000)),
               QUELBRIN_SIM_SUMMARY=summary_path, QUELBRIN_SIM_TIMING=log_path)
    app = App(options.app, env)
    try:
        app.wait_for_window()
        time.sleep(SETTLE_S)
        app.click_main_button()                      # START
        cpu_before, wall_before = app.process_cpu_s(), time.monotonic()
        app.click_main_button()                      # NEXT

        deadline = time.monotonic() + UPDATE_TIMEOUT_S + 3 * EXPECTED_EXCHANGES[model] * latency_ms / 1000
        while read_summary(summary_path).get("state") != "application" or not os.path.exists(log_path):
            if time.monotonic() > deadline:
                raise BenchmarkError(f"the {model} update did not end: {read_summary(summary_path)}")
            if app.process.poll() is not None:
                raise BenchmarkError("the application ended during the update")
            if time.monotonic() - wall_before > IDENTIFY_TIMEOUT_S and not app.has_worker():
                raise NoConnection("no connection ran: another copy may hold the unit")
            time.sleep(POLL_S)

        cpu_percent = 100 * (app.process_cpu_s() - cpu_before) / (time.monotonic() - wall_before)
        peak_rss = app.peak_rss_mb()
    finally:
        app.quit()

    summary = read_summary(summary_path)
    if summary.get("violations") != "0":
        raise BenchmarkError(f"the unit saw violations: {summary}")
    figures = analyse_update(read_exchange_log(log_path), latency_ms)
    figures.update(model=model, app_cpu_percent=cpu_percent, peak_rss_mb=peak_rss)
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

def at_rest_cpu(program, seconds, title=WINDOW_TITLE):
    """CPU of a program whose window sits untouched: the application on its welcome screen, or
    an empty window of the framework, which shows what the framework costs with nothing of ours."""
    app = App(program, dict(os.environ), title)
    try:
        app.wait_for_window()
        App.pointer_away()
        time.sleep(SETTLE_S)
        return cpu_percent_over(app, seconds)
    finally:
        app.quit()


def striped_bar_cpu(options, seconds):
    # The bar is striped while the unit erases, which takes a real one seconds.
    env = dict(os.environ, LD_PRELOAD=options.unit, QUELBRIN_SIM_ERASE_MS=str(ERASE_MS))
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
identify request to the start request. The floor is the exchanges times L: what the update
would take if the host answered each answer in no time. Per exchange, *waiting to be woken* is
from the answer becoming readable to the worker reading it (the worker watches closely where
the last few answers say the next is due, and otherwise sleeps in its read), *responding* from
there to the next request written. The start request goes out on a tick of the connection's
timer that the last program answer brings forward. Worker CPU counts the
worker thread from identify to start request, the simulated unit's share included (it runs in
that thread, and at L > 0 its share includes the system's cost of sleeping in a read and
waking); outside hid_* calls is the application's own. Application CPU is over the whole run,
all threads. Idle and striped bar are the application's CPU over a window, all threads; the
empty window is a program with one window of the framework and nothing else, measured as idle
is, to show what the framework costs by itself. The striped bar runs while the connection waits for the unit to erase (the simulated unit takes
{ERASE_MS // 1000} s, `QUELBRIN_SIM_ERASE_MS`)."""

def met(value, target, strict=False):
    if value is None:
        return "n/a"
    return "yes" if (value < target if strict else value <= target) else "NO"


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


def report(updates, idle, bare, stripes, started_up, note):
    lines = []
    out = lines.append

    out("| Model | L (ms) | Exchanges | Update (s) | Floor (s) | Ratio | Target | Met "
        "| Per exchange: waiting to be woken, responding (µs, mean) | Start request waited (ms) "
        "| Worker CPU per exchange (µs; outside hid_* calls) | App CPU |")
    out("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for u in updates:
        in_range = RATIO_FROM_MS <= u["latency_ms"] <= RATIO_TO_MS
        ratio = f"{u['ratio']:.3f}" if u["ratio"] is not None else "–"
        out(f"| {MODELS[u['model']]} | {u['latency_ms']:g} | {u['exchanges']} | {u['update_s']:.3f} "
            f"| {u['floor_s']:.3f} | {ratio} | {f'≤ {RATIO_TARGET}' if in_range else '–'} "
            f"| {met(u['ratio'], RATIO_TARGET) if in_range else '–'} "
            f"| {u['woken_mean_us']:.0f}, {u['respond_mean_us']:.0f} | {u['start_wait_ms']:.1f} "
            f"| {u['worker_cpu_us']:.1f}; {u['worker_own_cpu_us']:.1f} | {u['app_cpu_percent']:.1f} % |")
    out("")

    at_rest = [u for u in updates if u["latency_ms"] == 0]
    busiest = max(updates, key=lambda u: (u["latency_ms"] == 1.5, u["model"] == "ostrel", u["latency_ms"]))
    first_paint = started_up[len(started_up) // 2]
    peak = max(u["peak_rss_mb"] for u in updates)

    out("| Measure | Figure | Target | Met |")
    out("|---|---|---|---|")
    for u in at_rest:
        out(f"| Host time per exchange at L = 0, {MODELS[u['model']]}: median (p99) "
            f"| {u['host_median_ms']:.4f} ms ({u['host_p99_ms']:.4f} ms) | ≤ {HOST_MEDIAN_TARGET_MS} ms median "
            f"| {met(u['host_median_ms'], HOST_MEDIAN_TARGET_MS)} |")
    for u in at_rest:
        out(f"| Worker CPU per exchange at L = 0, {MODELS[u['model']]} (outside hid_* calls) "
            f"| {u['worker_cpu_us']:.1f} µs ({u['worker_own_cpu_us']:.1f} µs) | – | – |")
    out(f"| Idle on the welcome screen | {idle[0]:.2f} % of a core | < {IDLE_TARGET_PERCENT} % "
        f"| {met(idle[0], IDLE_TARGET_PERCENT, True)} |")
    out(f"| For comparison: an empty window of the framework, at rest | {bare[0]:.2f} % of a core | – | – |")
    out(f"| Striped bar running (the unit erasing) | {stripes[0]:.2f} % of a core "
        f"| < {STRIPES_TARGET_PERCENT} % | {met(stripes[0], STRIPES_TARGET_PERCENT, True)} |")
    out(f"| While updating ({MODELS[busiest['model']]}, L = {busiest['latency_ms']:g} ms) "
        f"| {busiest['app_cpu_percent']:.1f} % of a core | – | – |")
    out(f"| Start-up to first painted window, median of {len(started_up)} | {first_paint['first_paint_ms']:.0f} ms "
        f"| < {STARTUP_TARGET_MS} ms | {met(first_paint['first_paint_ms'], STARTUP_TARGET_MS, True)} |")
    out(f"| Peak RSS (largest over the updates) | {peak:.1f} MB | < {RSS_TARGET_MB} MB "
        f"| {met(peak, RSS_TARGET_MB, True)} |")
    out("")

    out(f"- CPU by thread, idle: {thread_figures(idle[1]) or 'none'}.")
    out(f"- CPU by thread, the framework's empty window: {thread_figures(bare[1]) or 'none'}.")
    out(f"- CPU by thread, striped bar: {thread_figures(stripes[1])}.")
    out("- Start-up runs: " + "; ".join(
        f"{r['first_paint_ms']:.0f} ms, of which {r['cpu_ms']:.0f} ms on a CPU and {r['waited_ms']:.0f} ms "
        f"waiting for one" for r in started_up) + ".")
    out(f"- {note}")

    missed = misses(updates, idle, bare, stripes, started_up)
    if missed:
        out("")
        out("Where a target is missed, what stands in the way:")
        out("")
        lines.extend(f"- {line}" for line in missed)
    return "\n".join(lines)


def misses(updates, idle, bare, stripes, started_up):
    """For each missed target, the figures that show what it is spent on."""
    found = []
    in_range = [u for u in updates if RATIO_FROM_MS <= u["latency_ms"] <= RATIO_TO_MS]
    slow = [u for u in in_range if u["ratio"] > RATIO_TARGET]
    if slow:
        woken = [u["woken_mean_us"] for u in in_range]
        respond = [u["respond_mean_us"] for u in in_range]
        at_rest = [u["host_median_ms"] * 1000 for u in updates if u["latency_ms"] == 0]
        found.append(
            f"Update ratio ({len(slow)} of {len(in_range)} rows over {RATIO_TARGET}): each exchange costs L, then "
            f"{span(woken)} µs (mean) from the answer becoming readable to the worker "
            f"reading it, then {span(respond)} µs to the next request. The worker watches closely only where "
            f"the last few answers say the next is due; an answer later than that is taken when its read "
            f"wakes, which on a busy machine includes waiting for a CPU. Where it never sleeps (L = 0) an "
            f"exchange costs {span(at_rest)} µs (median). The start request waited up to "
            f"{max(u['start_wait_ms'] for u in slow):.1f} ms for the message thread.")
    if idle[0] >= IDLE_TARGET_PERCENT:
        found.append(
            f"Idle ({idle[0]:.2f} %): no timer of the application runs on the welcome screen. An empty window "
            f"of the framework alone takes {bare[0]:.2f} % here: the framework repaints each window on a clock "
            f"at the display's refresh rate (100 Hz where the display reports none, as Xvfb) for as long as the "
            f"window exists, and offers no way to pause it while nothing moves. The application: " + thread_figures(idle[1]) +
            "; the empty window: " + thread_figures(bare[1]) + ".")
    if stripes[0] >= STRIPES_TARGET_PERCENT:
        worker = stripes[1].get("connection worker", (0.0, 0.0))
        rest = stripes[0] - worker[0] - bare[0]
        found.append(
            f"Striped bar ({stripes[0]:.2f} %): the bar only runs while a connection waits for the unit, and the "
            f"connection's worker waits at most 1 ms per pass so that a stop request is taken within about "
            f"1 ms (hidapi's read cannot be woken from another thread): {worker[0]:.2f} % at "
            f"{worker[1]:.0f} wake-ups/s. The framework's repaint clock takes {bare[0]:.2f} % as for an empty "
            f"window; the rest, {max(rest, 0.0):.2f} %, is the bar's 30 ms frames, the relay of the progress and "
            f"the connection's 50 ms timer.")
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
    model, _, latency = item.partition(":")
    if model not in MODELS or not latency:
        raise BenchmarkError(f"--updates-only: {item!r} is not MODEL:L with MODEL one of {', '.join(MODELS)}")
    return model, float(latency)


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--app", required=True)
    parser.add_argument("--unit", required=True, help="the simulated unit's shared library")
    parser.add_argument("--probe", required=True, help="the first paint probe")
    parser.add_argument("--bare-window", required=True, help="the framework's empty window, for comparison")
    parser.add_argument("--short", action="store_true", help="a quick pass that checks the benchmark works")
    parser.add_argument("--repeats", type=int, default=None, help="runs per model and latency; the median is kept")
    parser.add_argument("--output", help="markdown file to write the table to")
    parser.add_argument("--command", default="app_benchmark.py", help="the command to name in the output")
    parser.add_argument("--updates-only", metavar="MODEL:L,...",
                        help="only these updates (for example ostrel:0.5,tarvik:1), printed, nothing written")
    options = parser.parse_args(arguments)

    if not os.environ.get("DISPLAY"):
        raise BenchmarkError("no DISPLAY: scripts/bench provides one")
    for tool in ("xdotool",):
        if shutil.which(tool) is None:
            raise BenchmarkError(f"{tool} is missing (scripts/setup installs it)")

    short = options.short
    repeats = options.repeats or (1 if short else 3)
    models = ["ostrel"] if short else list(MODELS)
    latencies = SHORT_LATENCIES_MS if short else LATENCIES_MS
    measure_s = 2 if short else 10
    stripes_s = 2 if short else 4
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load_average()

    chosen_updates = [(model, latency_ms) for model in models for latency_ms in latencies]
    if options.updates_only:
        chosen_updates = [parse_update(item) for item in options.updates_only.split(",")]

    with tempfile.TemporaryDirectory(prefix="quelbrin-bench-") as work:
        updates = []
        for model, latency_ms in chosen_updates:
            runs = [with_retries(f"{model}, L = {latency_ms:g} ms", lambda: update_once(options, model, latency_ms, work))
                    for _ in range(repeats)]
            runs.sort(key=lambda u: u["update_s"])
            chosen = runs[len(runs) // 2]
            updates.append(chosen)
            ratio = f", ratio {chosen['ratio']:.3f}" if chosen["ratio"] is not None else ""
            print(f"{MODELS[model]}, L = {latency_ms:g} ms: {chosen['update_s']:.3f} s{ratio}; per exchange "
                  f"{chosen['woken_mean_us']:.0f} µs to be woken, {chosen['respond_mean_us']:.0f} µs responding; "
                  f"start request waited {chosen['start_wait_ms']:.1f} ms", flush=True)

        if options.updates_only:
            return 0

        idle = at_rest_cpu(options.app, measure_s)
        bare = at_rest_cpu(options.bare_window, measure_s, BARE_WINDOW_TITLE)
        stripes = with_retries("striped bar", lambda: striped_bar_cpu(options, stripes_s))
        started_up = startup(options, 1 if short else 5)

    note = (f"Each update row is the median of {repeats} run{'s' if repeats > 1 else ''}; idle measured over "
            f"{measure_s} s, the striped bar over {stripes_s} s.")
    table = report(updates, idle, bare, stripes, started_up, note)
    load_after = load_average()
    print()
    print(table)

    if options.output:
        heading = "# Benchmarks" + (" (short form)" if short else "")
        document = (f"{heading}\n\n"
                    f"Written by `{options.command}` on {started.strftime('%Y-%m-%d %H:%M UTC')}.\n\n"
                    f"Machine: {machine_text()}; load average {load_before:.1f} at the start, "
                    f"{load_after:.1f} at the end.\n\n"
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
