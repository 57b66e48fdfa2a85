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
# Long enough to average out a timer's phase; a screen is given time to settle first.
measure_s=5
settle_s=2

# wakes PID: the voluntary context switches of all its threads so far.
wakes()
{
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { sum += $2 } END { print sum + 0 }'
}

wakes_per_second()
{
    local before after
    sleep "$settle_s"
    before=$(wakes "$app_pid")
    sleep "$measure_s"
    after=$(wakes "$app_pid")
    echo $(( (after - before) / measure_s ))
}

launch_app "$app"
echo "$app_pid" >"$results/app.pid"
id=$(find_window Quelbrin) || fail_no_window
wait_for 120 main_button_shown "$id" || fail "no START button: $(window_state "$id")"
echo "wakes welcome $(wakes_per_second)"
press "$id" $main_button_x $main_button_y          # START
wait_for 120 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # NEXT: no unit yet
wait_for 30 main_button_hidden "$id" || fail "the main button stays while searching"
wait_for 120 main_button_shown "$id" || fail "no RETRY: $(window_state "$id")"
echo "wakes retry $(wakes_per_second)"
touch "$results/plug-in"
wait_for 120 main_button_hidden "$id" || fail "the unit plugged in on RETRY started no update"
wait_for 300 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # CLOSE
wait_exit "$app_pid" 60
[ "$exit_status" = "0" ] || fail "exit status $exit_status after CLOSE"
echo "updated in the window"
