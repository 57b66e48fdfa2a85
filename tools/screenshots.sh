#!/usr/bin/env bash
# Retakes every picture in docs/screenshots/ from the application as it is: builds it, then
# runs it in a real window over the simulated unit and drives it with the keyboard, as a
# user without a mouse would. The test suite renders each screen again and compares it with
# these pictures (tests/wizard/PictureTests.cpp), so run this after changing what a screen
# shows, look at the pictures, and commit them with the change.
#   tools/screenshots.sh [build-dir] [picture...]   pictures by name (welcome, not-started, ...):
#                                                   only those are retaken
# (docs/screenshots/windows-wine.png comes from the Windows run: scripts/test-windows.)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
shift || true
wanted=("$@")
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
# The record the failure screens name; the same as in PictureTests.cpp.
picture_record=.local/state/quelbrin/run-2026-12-17T09-30-00.000Z-4242.txt

# wants NAME...: true when any of these pictures is to be retaken.
wants()
{
    [ ${#wanted[@]} -eq 0 ] && return 0
    local name
    for name in "$@"; do
        [[ " ${wanted[*]} " == *" $name "* ]] && return 0
    done
    return 1
}

shoot() { wants "$2" || return 0; import -window "$1" -depth 8 "$out/$2.png"; echo "docs/screenshots/$2.png"; }

# run ENVIRONMENT...: starts the application over the simulated unit; sets id and app_pid.
run()
{
    # The failure screens name the run's record: always this one, in a home folder of the
    # pictures' own, as tests/wizard/PictureTests.cpp expects.
    # A unit path of its own: no other run's lock on a unit holds it up.
    env LD_PRELOAD="$unit" QUELBRIN_SIM_PATH="simunit:04d8:f045:screenshots-$$" \
        HOME="$work/home" QUELBRIN_RECORD_FILE="$work/home/$picture_record" "$@" "$app" >/dev/null 2>&1 &
    app_pid=$!
    id=$(find_window Quelbrin) || fail "no window"
    xdotool mousemove 0 0   # the pointer stays off every button
    wait_for 5 main_button_shown "$id" || fail "no main button"
    wait_for 5 test "$(focused_window)" = "$id" || fail "the window did not get the keyboard"
}

quit() { close_window "$id"; wait_exit "$app_pid" 10 || true; }
main_button_hidden() { ! main_button_shown "$1"; }

# still ID: the window shows the same picture twice, half a second apart.
still()
{
    import -window "$1" -depth 8 "$work/a.png"
    sleep 0.5
    import -window "$1" -depth 8 "$work/b.png"
    [ "$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1)" = "0" ]
}

work=$(mktemp -d)
mkdir -p "$(dirname "$work/home/$picture_record")"
trap 'stop_display; rm -rf "$work"' EXIT
start_display || fail "no display"

# The unit arrives a while after START, long enough for the picture of that screen, and the
# update starts by itself.
if wants welcome enter-update-mode up-to-date changelog; then
    run QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_ARRIVES_AFTER_MS=5000
    shoot "$id" welcome
    key Return
    shoot "$id" enter-update-mode
    wait_for 20 main_button_hidden "$id" || fail "the update did not start"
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
fi

# A unit that deciphers what it writes, as a real one does: up to date, with the line that
# says the firmware could not be checked.
if wants up-to-date-unchecked; then
    run QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_DECIPHERS=1
    key Return
    key space
    wait_for 120 main_button_shown "$id" || fail "the update did not end"
    wait_for 5 still "$id" || fail "the screen did not come to rest"
    shoot "$id" up-to-date-unchecked
    quit
fi

# The unit goes away after a known request: "Programming..." with the bar at rest, for the
# 15 s of that request's attempts.
if wants updating; then
    run QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_UNPLUG_AFTER=$updating_program_requests
    key Return
    key space
    wait_for 12 still "$id" || fail "the bar did not come to rest"
    main_button_shown "$id" && fail "the run stopped before the picture"
    shoot "$id" updating
    quit
fi

if wants retry; then
    run QUELBRIN_SIM_NO_UNIT=1
    key Return
    key space
    wait_for 10 main_button_shown "$id" || fail "no RETRY"
    shoot "$id" retry
    quit
fi

if wants no-response; then
    run QUELBRIN_SIM_SILENT=identify
    key Return
    key space
    wait_for 20 main_button_shown "$id" || fail "no RETRY"
    shoot "$id" no-response
    quit
fi

# The endings after the whole image was written, the bar full: the unit is pulled out right
# after it answered the check, so the start request never reaches it. "Verification failed"
# comes only against a device figure, which the embedded images lack: the window cannot reach
# it over the simulated unit, so its picture is kept, and the test suite renders that screen
# against a figure to show that the picture still is the application's.
if wants verification-failed; then
    echo "screenshots: verification-failed kept: only an image with a device figure is refused" >&2
fi

if wants not-started; then
    run QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_UNPLUG_AFTER_ANSWER=checksum:1
    key Return
    key space
    wait_for 120 main_button_shown "$id" || fail "the update did not end"
    wait_for 5 still "$id" || fail "the screen did not come to rest"
    shoot "$id" not-started
    quit
fi
stop_display

# A desktop at twice the scale: the window is 1200 x 800 pixels, drawn at that size.
if wants welcome-2x; then
    display_scale=2
    start_display || fail "no display at scale 2"
    run QUELBRIN_SIM_NO_UNIT=1
    [ "$(client_size "$id")" = "1200x800" ] || fail "client area $(client_size "$id") at scale 2"
    shoot "$id" welcome-2x
    quit
fi
