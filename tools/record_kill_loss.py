#!/usr/bin/python3
"""How much of a run's record a killed process loses: quelbrin-cli updates the simulated unit
and is killed (SIGKILL) at a random moment of the update; the loss is the time from the last
line on disk to the kill. Prints the figures and the machine's load.

    record_kill_loss.py CLI SIMULATED_UNIT_LIBRARY [RUNS]
"""
import datetime
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

cli, unit = sys.argv[1:3]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
# Half a millisecond an answer: a line every few hundred microseconds, so the last line on
# disk is the last batch, not a gap between exchanges.
latency_us = 500
# Killed between these many seconds after the start: well inside the programming.
earliest_s, latest_s = 1.0, 2.0

work = tempfile.mkdtemp(prefix="quelbrin-kill-loss-")
losses = []
try:
    for run in range(runs):
        record = os.path.join(work, "record.txt")
        env = dict(os.environ, LD_PRELOAD=unit, QUELBRIN_SIM_PATH="simunit:kill-loss:%d" % os.getpid(),
                   QUELBRIN_SIM_LATENCY_US=str(latency_us), DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent",
                   XDG_STATE_HOME=work)
        process = subprocess.Popen([cli, "update", "--log", record], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        time.sleep(random.uniform(earliest_s, latest_s))
        killed = time.time()
        process.send_signal(signal.SIGKILL)
        process.wait()
        with open(record) as f:
            lines = f.read().splitlines()
        # The record's clock starts with its "started" line, in universal time to the millisecond.
        started = re.search(r" started (\S+)$", "\n".join(lines[:3]), re.M).group(1)
        start = datetime.datetime.strptime(started, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()
        losses.append((killed - start) * 1000 - int(lines[-1].split()[0]))
finally:
    shutil.rmtree(work, True)

losses.sort()
with open("/proc/loadavg") as f:
    load = f.read().split()[0]
print("%d kills: %.0f ms lost at least, %.0f median, %.0f at the 90th percentile, %.0f at most; load %s on %d cores"
      % (len(losses), losses[0], losses[len(losses) // 2], losses[int(len(losses) * 0.9)], losses[-1], load, os.cpu_count()))
