#!/usr/bin/env bash
# Closing the window in the middle of an update quits at once, and the unit is closed on the way.
#   quit-during-update.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY [slow|write-blocks|read-waits|write-held|slow-open]
# slow: answers come late; write-blocks / read-waits: every hid_write blocks, or every hid_read
# waits, for 1 s (as long as Windows' hidapi waits on a write), so the close lands in one.
# write-held / slow-open: a write held 5 s (as the kernel holds one the bus refuses) or an open
# of 8 s: the window is gone within 1 s, the application within its bound for the worker
# (1.5 s) after that, and the record has its ending though the worker never came out.
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"
mode=${4:-slow}

case "$mode" in
    slow) fault=(QUELBRIN_SIM_LATENCY_MS=5); prompt_ms=10000 ;;
    write-blocks) fault=(QUELBRIN_SIM_WRITE_BLOCK_MS=1000); prompt_ms=1500 ;;
    read-waits) fault=(QUELBRIN_SIM_READ_BLOCK_MS=1000); prompt_ms=1500 ;;
    write-held) fault=(QUELBRIN_SIM_WRITE_BLOCK_MS=5000) ;;
    slow-open) fault=(QUELBRIN_SIM_OPEN_MS=8000) ;;
    *) fail "unknown mode $mode" ;;
esac

if [ "$mode" = write-held ] || [ "$mode" = slow-open ]; then
    window_gone_ms=1000
    # The worker's bound, and time for the process to end after it.
    exit_ms=2500
    # One file, written from the start: a folder's record is made once the search has ended.
    record=$work/record.txt
    launch_app env LD_PRELOAD="$unit" "${fault[@]}" QUELBRIN_RECORD_FILE="$record" "$app"
    id=$(find_window Quelbrin) || fail_no_window
    wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"
    press "$id" $main_button_x $main_button_y          # START
    press "$id" $main_button_x $main_button_y          # NEXT
    # The unit is chosen just before the open; a request is noted once its held write is
    # over, and the next write follows at once.
    moment=' unit simunit:'
    [ "$mode" = write-held ] && moment=' request identify attempt 1/'
    wait_for 20 grep -qs "$moment" "$record" || fail "$mode: the run never got there: $(cat "$record" 2>/dev/null)"

    closed=$(date +%s%N)
    close_window "$id"
    wait_for 5 eval '! window_managed "$id"' || fail "$mode: the window is still there"
    gone=$(( ($(date +%s%N) - closed) / 1000000 ))
    wait_exit "$app_pid" 10
    took=$(( ($(date +%s%N) - closed) / 1000000 ))
    [ "$exit_status" = "0" ] || fail "$mode: exit status $exit_status after closing during the update"
    [ "$gone" -le "$window_gone_ms" ] || fail "$mode: the window took $gone ms to go"
    [ "$took" -le "$exit_ms" ] || fail "$mode: the application took $took ms to quit"
    ending=$(tail -n 1 "$record")
    [ "$ending" != "${ending% end closed before the run ended}" ] || fail "$mode: the record ends: $(tail -n 3 "$record")"
    echo "quit during update ($mode): the window gone after $gone ms, exit 0 after $took ms, the record's ending written"
    exit 0
fi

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
