#!/usr/bin/env bash
# Closing the window in the middle of an update quits at once, and the unit is closed on the way.
#   quit-during-update.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY [slow|write-blocks|read-waits]
# slow: answers come late; write-blocks / read-waits: every hid_write blocks, or every hid_read
# waits, for 1 s (as long as Windows' hidapi waits on a write), so the close lands in one.
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"
mode=${4:-slow}

case "$mode" in
    slow) fault=(QUELBRIN_SIM_LATENCY_MS=5); prompt_ms=10000 ;;
    write-blocks) fault=(QUELBRIN_SIM_WRITE_BLOCK_MS=1000); prompt_ms=1500 ;;
    read-waits) fault=(QUELBRIN_SIM_READ_BLOCK_MS=1000); prompt_ms=1500 ;;
    *) fail "unknown mode $mode" ;;
esac

launch_app env LD_PRELOAD="$unit" "${fault[@]}" QUELBRIN_SIM_SUMMARY="$work/summary" "$app"
id=$(find_window Quelbrin) || fail_no_window
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"

press "$id" $main_button_x $main_button_y          # START
press "$id" $main_button_x $main_button_y          # NEXT
# From the open on, the worker spends its time inside the unit's calls.
wait_for 20 grep -qs ' status Device connected$' "$work"/state/quelbrin/run-*.txt \
    || fail "the unit was never opened: $(window_state "$id")"

closed=$(date +%s%N)
close_window "$id"
wait_exit "$app_pid" 10
took=$(( ($(date +%s%N) - closed) / 1000000 ))
[ "$exit_status" = "0" ] || fail "$mode: exit status $exit_status after closing during the update"
[ "$took" -le "$prompt_ms" ] || fail "$mode: the application took $took ms to quit"

grep -q '^state=updateMode$' "$work/summary" || fail "the update was not running: $(cat "$work/summary")"
grep -q '^closes=1$' "$work/summary" || fail "the unit was not closed: $(cat "$work/summary")"
grep -q '^requests.startApplication=0$' "$work/summary" || fail "the unit was started"
echo "quit during update ($mode): exit 0 after $took ms, unit closed after $(sed -n 's/^requests.writeRecords=//p' "$work/summary") program requests"
