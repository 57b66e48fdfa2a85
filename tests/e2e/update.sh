#!/usr/bin/env bash
# A user updates a simulated unit: START, NEXT, the run to the up-to-date screen, CLOSE.
#   update.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY MODEL
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"
model=$4

# The unit erases for a second, as a real one takes seconds: an instant unit's whole update
# would be over before the wizard could be seen updating.
export LD_PRELOAD=$unit QUELBRIN_SIM_MODEL=$model QUELBRIN_SIM_SUMMARY=$work/summary \
    QUELBRIN_SIM_ERASE_MS=1000
launch_app "$app"
unset LD_PRELOAD
id=$(find_window Quelbrin) || fail_no_window
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"

press "$id" $main_button_x $main_button_y          # START
wait_for 20 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # NEXT
wait_for 20 main_button_hidden "$id" || fail "the main button stays during the update"

# The connection ends when the wizard reaches its last screen; the unit then tells its story.
wait_for 120 grep -q '^state=application' "$work/summary" 2>/dev/null \
    || fail "the unit was not started: $(cat "$work/summary" 2>/dev/null)"
wait_for 20 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
grep -q '^violations=0$' "$work/summary" || fail "the unit saw violations: $(cat "$work/summary")"

press "$id" $main_button_x $main_button_y          # CLOSE
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status after CLOSE"

# The application kept the run's record in the user's state folder, closed with its ending.
records=("$work"/state/quelbrin/run-*.txt)
[ ${#records[@]} -eq 1 ] && [ -f "${records[0]}" ] || fail "not one record in the state folder: ${records[*]}"
tail -n 1 "${records[0]}" | grep -q ' end up to date, started; verified$' \
    || fail "the record ends: $(tail -n 3 "${records[0]}")"
echo "update ($model): $(grep -E '^requests\.' "$work/summary" | tr '\n' ' ')"
