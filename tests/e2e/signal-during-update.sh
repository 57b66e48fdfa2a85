#!/usr/bin/env bash
# A stop signal in the middle of an update is a quit request, as a logout or a shutdown sends
# it: the run ends through the connection's stop, its record says so, the process exits at
# once, and the next start updates the unit. One ignored when the window started stays so.
#   signal-during-update.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY TERM|HUP|INT|HUP-ignored|INT-ignored
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"
signal=${4%-ignored}
ignored=$([ "$4" != "$signal" ] && echo yes || echo no)

# start_update: the window, START and NEXT, until the unit is being written. The signal is
# handed down as a terminal's shell hands it, or ignored as nohup and a script's background
# job leave it (a background job of this script would get SIGINT ignored otherwise).
start_update()
{
    local inherited=--default-signal=$signal
    [ "$ignored" = yes ] && inherited=--ignore-signal=$signal
    rm -f "$work/summary"
    launch_app env "$inherited" LD_PRELOAD="$unit" QUELBRIN_SIM_LATENCY_MS=2 QUELBRIN_SIM_SUMMARY="$work/summary" "$app"
    id=$(find_window Quelbrin) || fail_no_window
    wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"
    press "$id" $main_button_x $main_button_y          # START
    wait_for 20 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"
    press "$id" $main_button_x $main_button_y          # NEXT
    wait_for 60 grep -qs ' request program attempt ' "$work"/state/quelbrin/run-*.txt \
        || fail "the unit was never written: $(window_state "$id")"
}

if [ "$ignored" = yes ]; then
    # The signal changes nothing, and the update runs to its end.
    start_update
    kill -s "$signal" "$app_pid"
    wait_for 120 grep -q '^state=application' "$work/summary" 2>/dev/null \
        || fail "SIG$signal ignored on entry stopped the update: $(cat "$work/summary" 2>/dev/null)"
    kill -0 "$app_pid" 2>/dev/null || fail "SIG$signal ignored on entry ended the window"
    close_window "$id"
    wait_exit "$app_pid" 10
    echo "SIG$signal ignored on entry: the unit was updated"
    exit 0
fi

start_update
sent=$(date +%s%N)
kill -s "$signal" "$app_pid"
wait_exit "$app_pid" 10 || fail "SIG$signal: the window did not quit"
took=$(( ($(date +%s%N) - sent) / 1000000 ))
[ "$exit_status" = "0" ] || fail "SIG$signal: exit status $exit_status, the signal's own death or a crash"

grep -q '^state=updateMode$' "$work/summary" || fail "the update was not running: $(cat "$work/summary")"
grep -q '^closes=1$' "$work/summary" || fail "the unit was not closed: $(cat "$work/summary")"
records=("$work"/state/quelbrin/run-*.txt)
[ ${#records[@]} -eq 1 ] || fail "not one record: ${records[*]}"
tail -n 1 "${records[0]}" | grep -q ' end closed before the run ended$' \
    || fail "SIG$signal: the record ends: $(tail -n 3 "${records[0]}")"

# The next start updates the unit, as it was left.
start_update
wait_for 120 grep -q '^state=application' "$work/summary" 2>/dev/null \
    || fail "the next run did not update the unit: $(cat "$work/summary" 2>/dev/null)"
wait_for 20 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # CLOSE
wait_exit "$app_pid" 10
echo "SIG$signal during an update: quit after $took ms, the record ends with the run's stop, the next run updated the unit"
