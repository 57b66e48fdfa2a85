#!/usr/bin/env bash
# In the guest: a user updates the unit that the gadget plays, in the window, on a display of
# its own: START, NEXT, the run to the up-to-date screen, CLOSE.
#   window-update.sh APP REPO_ROOT
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$1" "$2"
# The guest has no system bus: none meets a logind.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quelbrin-usb-no-bus
launch_app "$app"
id=$(find_window Quelbrin) || fail_no_window
wait_for 120 main_button_shown "$id" || fail "no START button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # START
wait_for 120 main_button_shown "$id" || fail "no NEXT button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # NEXT
wait_for 120 main_button_hidden "$id" || fail "the main button stays during the update"
wait_for 300 main_button_shown "$id" || fail "no CLOSE button: $(window_state "$id")"
press "$id" $main_button_x $main_button_y          # CLOSE
wait_exit "$app_pid" 60
[ "$exit_status" = "0" ] || fail "exit status $exit_status after CLOSE"
records=("$work"/state/quelbrin/run-*.txt)
tail -n 1 "${records[0]}" | grep -q ' end up to date, started; verified$' \
    || fail "the record ends: $(tail -n 3 "${records[0]}")"
echo "updated in the window"
