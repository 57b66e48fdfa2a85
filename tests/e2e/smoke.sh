#!/usr/bin/env bash
# The built application opens its window and quits cleanly through the window manager.
#   smoke.sh APP REPO_ROOT [MAPS_FILE]
# MAPS_FILE: where to copy the running application's memory map (/proc/PID/maps), for a
# look at the libraries it loaded.
set -uo pipefail
maps=${3:-}
. "$2/tests/e2e/lib.sh"
e2e_start "$1" "$2"

launch_app "$app"
id=$(find_window Quelbrin) || fail_no_window

xwininfo -id "$id" | grep -q "Map State: IsViewable" || fail "window not mapped"
for tries in $(seq 50); do [ "$(client_size "$id")" = "600x400" ] && break; sleep 0.1; done
[ "$(client_size "$id")" = "600x400" ] || fail "client area is $(client_size "$id"), not 600x400"
xprop -id "$id" WM_NAME | grep -q '"Quelbrin"' || fail "title is not Quelbrin"
if [ -n "$maps" ]; then cp "/proc/$app_pid/maps" "$maps" || fail "cannot read the memory map"; fi

# The window manager's close (WM_DELETE_WINDOW), as the title bar's close button does.
close_window "$id"
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status after close"
echo "smoke: window 600x400, closed by the window manager, exit status 0"
