#!/usr/bin/env bash
# Retakes every picture in docs/screenshots/ from the application as it is: builds it, then
# runs it in a real window over the simulated unit and drives it with the keyboard, as a
# user without a mouse would. The test suite renders each screen again and compares it with
# these pictures (tests/wizard/PictureTests.cpp), so run this after changing what a screen
# shows, look at the pictures, and commit them with the change.
#   tools/screenshots.sh [build-dir]
# (docs/screenshots/windows-wine.png comes from the Windows run: scripts/test-windows.)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
"$root/scripts/build" "$build" >/dev/null

app=$build/app/Quelbrin_artefacts/Release/Quelbrin
unit=$build/simulator/libquelbrin-simunit.so
out=$root/docs/screenshots
mkdir -p "$out"

. "$root/scripts/lib/display.sh"
. "$root/tests/e2e/lib.sh"
trap stop_display EXIT

# The program request after which the unit of the "updating" picture is unplugged; the same
# number as in PictureTests.cpp, so that the bar stands still at a known place.
updating_program_requests=1478

shoot() { import -window "$1" -depth 8 "$out/$2.png"; echo "docs/screenshots/$2.png"; }

# run ENVIRONMENT...: starts the application over the simulated unit; sets id and app_pid.
run()
{
    env LD_PRELOAD="$unit" "$@" "$app" >/dev/null 2>&1 &
    app_pid=$!
    id=$(find_window Quelbrin) || fail "no window"
    xdotool mousemove 0 0   # the pointer stays off every button
    wait_for 5 main_button_shown "$id" || fail "no main button"
    wait_for 5 test "$(focused_window)" = "$id" || fail "the window did not get the keyboard"
}

quit() { wmctrl -i -c "$id"; wait_exit "$app_pid" 10 || true; }

# still ID: the window shows the same picture twice, half a second apart.
still()
{
    import -window "$1" -depth 8 "$work/a.png"
    sleep 0.5
    import -window "$1" -depth 8 "$work/b.png"
    [ "$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1)" = "0" ]
}

work=$(mktemp -d)
trap 'stop_display; rm -rf "$work"' EXIT
start_display || fail "no display"

run QUELBRIN_SIM_MODEL=ostrel
shoot "$id" welcome
key Return
shoot "$id" enter-update-mode
key space
wait_for 120 main_button_shown "$id" || fail "the update did not end"
sleep 0.5
shoot "$id" up-to-date
key Tab
key Return
log=$(find_window Changelog 5) || fail "no changelog window"
sleep 0.5
shoot "$log" changelog
key Escape
quit

# The unit goes away after a known request: "Programming..." with the bar at rest, for the
# 15 s of that request's attempts.
run QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_UNPLUG_AFTER=$updating_program_requests
key Return
key space
wait_for 12 still "$id" || fail "the bar did not come to rest"
main_button_shown "$id" && fail "the run stopped before the picture"
shoot "$id" updating
quit

run QUELBRIN_SIM_NO_UNIT=1
key Return
key space
wait_for 10 main_button_shown "$id" || fail "no RETRY"
shoot "$id" retry
quit

run QUELBRIN_SIM_SILENT=identify
key Return
key space
wait_for 20 main_button_shown "$id" || fail "no RETRY"
shoot "$id" no-response
quit
stop_display

# A desktop at twice the scale: the window is 1200 x 800 pixels, drawn at that size.
display_scale=2
start_display || fail "no display at scale 2"
run QUELBRIN_SIM_NO_UNIT=1
[ "$(client_size "$id")" = "1200x800" ] || fail "client area $(client_size "$id") at scale 2"
shoot "$id" welcome-2x
quit
