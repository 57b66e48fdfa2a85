#!/usr/bin/env bash
# On a desktop at twice the scale the window is twice as large, laid out the same, and the
# keyboard drives it as at scale 1.
#   hidpi.sh APP REPO_ROOT
set -uo pipefail
display_scale=2
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

launch_app "$app"
id=$(find_window Quelbrin) || fail_no_window
xdotool mousemove 0 0
wait_for 20 main_button_shown "$id" || fail "no START button at twice its place: $(window_state "$id")"
[ "$(client_size "$id")" = "1200x800" ] || fail "client area $(client_size "$id") at scale 2"

# The focus frame is two of the wizard's pixels wide, so four here.
[ "$(pixel_at "$id" 453 719)" = "160,160,160" ] || fail "no focus frame on START"
[ "$(pixel_at "$id" 454 720)" = "51,51,51" ] || fail "the frame is wider than two of the wizard's pixels"

wait_for 20 test "$(focused_window)" = "$id" || fail "the window did not get the keyboard"
key Return
wait_for 20 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"
close_window "$id"
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status"
echo "hidpi: 1200 x 800 at scale 2, laid out and driven as at scale 1"
