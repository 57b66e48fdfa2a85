#!/usr/bin/env bash
# Closing the window in the middle of an update quits at once, and the unit is closed on the way.
#   quit-during-update.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

# Slow answers keep the update running while the window is closed.
LD_PRELOAD=$unit QUELBRIN_SIM_LATENCY_MS=5 QUELBRIN_SIM_SUMMARY=$work/summary launch_app "$app"
id=$(find_window Quelbrin) || fail "no window"
wait_for 5 main_button_shown "$id" || fail "no START button"

press "$id" $main_button_x $main_button_y          # START
press "$id" $main_button_x $main_button_y          # NEXT
sleep 2

wmctrl -i -c "$id"
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status after closing during the update"

grep -q '^state=updateMode$' "$work/summary" || fail "the update was not running: $(cat "$work/summary")"
grep -q '^closes=1$' "$work/summary" || fail "the unit was not closed: $(cat "$work/summary")"
grep -q '^requests.startApplication=0$' "$work/summary" || fail "the unit was started"
echo "quit during update: exit 0, unit closed after $(sed -n 's/^requests.writeRecords=//p' "$work/summary") program requests"
