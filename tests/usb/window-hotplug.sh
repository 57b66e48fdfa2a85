#!/usr/bin/env bash
# In the guest, with udev running: the window's wake-ups on the welcome screen and on RETRY
# after a search that found no unit, then the unit plugged in there (the guest's side plays it
# when plug-in appears in RESULTS) and updated to the up-to-date screen.
#   window-hotplug.sh APP REPO_ROOT RESULTS
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$1" "$2"
results=$3
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quelbrin-usb-no-bus
# Long enough to average out a timer's phase. A screen is given time to settle first: a new
# screen watches the keyboard focus for its first 5 s.
measure_s=10
settle_s=6
# Long enough to see a timer of a few a second several times; gdb slows the window meanwhile.
timers_s=5


# thread_wakes PID: a line per thread: its id:name (spaces as _), its voluntary switches, and
# its read and write calls (JUCE's timer thread writes a message for each round of timers;
# the message thread reads each message it is woken for).
thread_wakes()
{
    local task
    for task in /proc/"$1"/task/*; do
        echo "${task##*/}:$(tr ' ' _ <"$task/comm" 2>/dev/null)" \
            "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null)" \
            "$(awk '/^syscr/ { r = $2 } /^syscw/ { w = $2 } END { print r + 0, w + 0 }' "$task/io" 2>/dev/null)"
    done
}

# timer_callbacks: each class whose timer fired within timers_s, and how often ("NAME COUNT").
# The span starts once gdb has attached and set its breakpoints, however long that took.
timer_callbacks()
{
    local gdb_pid tries
    printf '%s\n' 'set pagination off' 'set confirm off' 'rbreak timerCallback' \
        'commands 1-400' 'silent' 'bt 1' 'continue' 'end' 'echo counting\n' >"$work/timers.gdb"
    gdb -q -nx -p "$app_pid" -x "$work/timers.gdb" -ex continue </dev/null >"$work/timers.out" 2>&1 &
    gdb_pid=$!
    for tries in $(seq 1200); do
        grep -q '^counting' "$work/timers.out" && break
        kill -0 "$gdb_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q '^counting' "$work/timers.out" || { kill "$gdb_pid" 2>/dev/null; wait "$gdb_pid"; return 0; }
    sleep "$timers_s"
    # Interrupted, gdb reads the end of its input and detaches, leaving the window running.
    kill -INT "$gdb_pid"
    for tries in $(seq 600); do
        kill -0 "$gdb_pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$gdb_pid" 2>/dev/null
    wait "$gdb_pid"
    sed -n -E 's/^#0 +(0x[0-9a-f]+ in )?([^ (]+).*/\2/p' "$work/timers.out" | sort | uniq -c | awk '{ print $2, $1 }'
}

# screen SCREEN: how the process wakes on it: "wakes SCREEN PER_SECOND", a "thread SCREEN ..."
# line per thread (per second), and a "timer SCREEN NAME COUNT" line per class whose timer fired.
screen()
{
    sleep "$settle_s"
    thread_wakes "$app_pid" >"$work/threads.before"
    sleep "$measure_s"
    thread_wakes "$app_pid" >"$work/threads.after"
    awk -v screen="$1" -v s="$measure_s" 'NR == FNR { all -= $2; w[$1] = $2; r[$1] = $3; o[$1] = $4; next }
        { all += $2; printf "thread %s %s %.1f %.1f %.1f\n", screen, $1, ($2 - w[$1]) / s, ($3 - r[$1]) / s, ($4 - o[$1]) / s }
        END { printf "wakes %s %d\n", screen, all / s }' \
        "$work/threads.before" "$work/threads.after"
    timer_callbacks | sed "s/^/timer $1 /"
}

launch_app "$app"
echo "$app_pid" >"$results/app.pid"
id=$(find_window Quelbrin) || fail_no_window
wait_for 120 main_button_shown "$id" || fail "no START button: $(window_state "$id")"
screen welcome
press "$id" $main_button_x $main_button_y          # START
wait_for 120 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # NEXT: no unit yet
wait_for 30 main_button_hidden "$id" || fail "the main button stays while searching"
wait_for 120 main_button_shown "$id" || fail "no RETRY: $(window_state "$id")"
screen retry
touch "$results/plug-in"
wait_for 120 main_button_hidden "$id" || fail "the unit plugged in on RETRY started no update"
wait_for 300 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # CLOSE
wait_exit "$app_pid" 60
[ "$exit_status" = "0" ] || fail "exit status $exit_status after CLOSE"
echo "updated in the window"
