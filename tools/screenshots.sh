#!/usr/bin/env bash
# Captures every screen of the application into docs/screenshots/, over the simulated unit.
#   tools/screenshots.sh [build-dir]      (build first: scripts/build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
app=$build/app/Quelbrin_artefacts/Release/Quelbrin
unit=$build/simulator/libquelbrin-simunit.so
out=$root/docs/screenshots
mkdir -p "$out"

. "$root/scripts/lib/display.sh"
. "$root/tests/e2e/lib.sh"
trap stop_display EXIT
start_display

shoot() { import -window "$1" "$out/$2.png"; echo "docs/screenshots/$2.png"; }

# run NAME ENVIRONMENT...: starts the application over the simulated unit; sets id.
run()
{
    env LD_PRELOAD="$unit" "$@" "$app" >/dev/null 2>&1 &
    app_pid=$!
    id=$(find_window Quelbrin)
    wait_for 5 main_button_shown "$id"
}

quit() { wmctrl -i -c "$id"; wait_exit "$app_pid" 10 || true; }

run QUELBRIN_SIM_MODEL=ostrel QUELBRIN_SIM_LATENCY_MS=2
shoot "$id" welcome
press "$id" $main_button_x $main_button_y
shoot "$id" enter-update-mode
press "$id" $main_button_x $main_button_y
sleep 4
shoot "$id" updating
wait_for 120 main_button_shown "$id"
shoot "$id" up-to-date
press "$id" $changelog_button_x $changelog_button_y
log=$(find_window Changelog 5)
sleep 0.5
shoot "$log" changelog
quit

run QUELBRIN_SIM_NO_UNIT=1
press "$id" $main_button_x $main_button_y
press "$id" $main_button_x $main_button_y
wait_for 10 main_button_shown "$id"
shoot "$id" retry
quit

run QUELBRIN_SIM_SILENT=identify
press "$id" $main_button_x $main_button_y
press "$id" $main_button_x $main_button_y
wait_for 20 main_button_shown "$id"
shoot "$id" no-response
quit
