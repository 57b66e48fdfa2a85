#!/usr/bin/env bash
# A user without a mouse: the keys alone take a simulated unit through a whole update, open
# the changelog from the last screen, close it with Escape and quit with CLOSE.
#   keyboard.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

# framed ID X Y: the pixel at a button's corner shows the focus frame (the caption's grey).
framed() { [ "$(pixel_at "$1" "$2" "$3")" = "160,160,160" ]; }
start_framed() { framed "$1" 225 358; }
changelog_framed() { framed "$1" 450 358; }

# The unit erases for a second, as a real one takes seconds: an instant unit's whole update
# would be over before the wizard could be seen updating.
export LD_PRELOAD=$unit QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_SUMMARY=$work/summary \
    QUELBRIN_SIM_ERASE_MS=1000
launch_app "$app"
unset LD_PRELOAD
id=$(find_window Quelbrin) || fail_no_window
xdotool mousemove 0 0
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"
wait_for 20 test "$(focused_window)" = "$id" || fail "the window did not get the keyboard"
wait_for 10 start_framed "$id" || fail "START does not show that it has the focus"

only_changelog_framed() { changelog_framed "$1" && ! start_framed "$1"; }
only_start_framed() { start_framed "$1" && ! changelog_framed "$1"; }

key Tab
wait_for 10 only_changelog_framed "$id" || fail "Tab did not move the focus to SHOW CHANGELOG"
key shift+Tab
wait_for 10 only_start_framed "$id" || fail "Shift+Tab did not bring the focus back to START"

key Return                                          # START
wait_for 20 main_button_shown "$id" && wait_for 10 start_framed "$id" || fail "NEXT does not hold the focus"
key space                                           # NEXT
wait_for 20 main_button_hidden "$id" || fail "the main button stays during the update"

wait_for 120 grep -q '^state=application' "$work/summary" 2>/dev/null \
    || fail "the unit was not started: $(cat "$work/summary" 2>/dev/null)"
wait_for 20 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
wait_for 10 start_framed "$id" || fail "CLOSE does not hold the focus"
grep -q '^violations=0$' "$work/summary" || fail "the unit saw violations: $(cat "$work/summary")"

key Tab Return                                      # SHOW CHANGELOG
log=$(find_window Changelog 5) || fail "no changelog window"
wait_for 20 test "$(focused_window)" = "$log" || fail "the changelog did not get the keyboard"
key Escape
wait_for 20 test -z "$(xdotool search --onlyvisible --name '^Changelog$' 2>/dev/null)" \
    || fail "Escape did not close the changelog"
wait_for 20 test "$(focused_window)" = "$id" || fail "the keyboard did not come back to the wizard"

key Tab Return                                      # from SHOW CHANGELOG round to CLOSE
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status after CLOSE"
echo "keyboard: a whole update, the changelog opened and closed, and CLOSE, with the keys alone"
