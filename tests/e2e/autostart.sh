#!/usr/bin/env bash
# The unit arrives in update mode 4 s after START: the update starts by itself, no NEXT, and
# runs to the up-to-date screen.
#   autostart.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

# The unit's clock starts at the application's first look for it, on the screen after START.
export LD_PRELOAD=$unit QUELBRIN_SIM_SUMMARY=$work/summary QUELBRIN_SIM_ARRIVES_AFTER_MS=4000
launch_app "$app"
unset LD_PRELOAD
id=$(find_window Quelbrin) || fail "no window"
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"

press "$id" $main_button_x $main_button_y          # START
started=$(date +%s%N)
wait_for 20 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"

# NEXT is never pressed, so a unit that runs its new firmware was updated by the arrival alone.
# (The progress screen can come and go between two looks at a loaded machine's window.)
wait_for 120 grep -q '^state=application' "$work/summary" 2>/dev/null \
    || fail "the update did not start, or did not end: $(window_state "$id"); the unit: $(cat "$work/summary" 2>/dev/null)"
waited=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$waited" -ge 4000 ] || fail "started $waited ms after START, before the unit arrived"
wait_for 20 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
grep -q '^violations=0$' "$work/summary" || fail "the unit saw violations: $(cat "$work/summary")"
grep -q '^erases=1$' "$work/summary" || fail "not one erase: $(cat "$work/summary")"

close_window "$id"
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status"
echo "autostart: up to date $waited ms after START"
