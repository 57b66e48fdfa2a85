#!/usr/bin/env bash
# SHOW CHANGELOG opens one window; a second click opens no second one; Escape closes it.
#   changelog.sh APP REPO_ROOT
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

launch_app "$app"
id=$(find_window Quelbrin) || fail_no_window
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"

changelog_windows() { xdotool search --onlyvisible --name '^Changelog$' 2>/dev/null | wc -l; }

press "$id" $changelog_button_x $changelog_button_y
log=$(find_window Changelog 5) || fail "no changelog window"
[ "$(client_size "$log")" = "500x350" ] || fail "changelog client area $(client_size "$log")"

xdotool windowactivate --sync "$id" 2>/dev/null
press "$id" $changelog_button_x $changelog_button_y
[ "$(changelog_windows)" = "1" ] || fail "$(changelog_windows) changelog windows after a second click"

xdotool windowactivate --sync "$log" 2>/dev/null
xdotool key --window "$log" Escape
wait_for 20 test "$(changelog_windows)" = "0" || fail "Escape did not close the changelog"

close_window "$id"
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status"
echo "changelog: one window, closed by Escape"
