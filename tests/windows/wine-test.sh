#!/usr/bin/env bash
# Wine for the Windows tests, each run on a private Xvfb with openbox.
#   wine-test.sh prefix <wine prefix>                    creates the prefix once
#   wine-test.sh run <wine prefix> <wine_session.py arguments...>
#   wine-test.sh installer <wine prefix> <installer_session.py arguments...>
#   wine-test.sh cli <wine prefix> <dist folder> <simulated unit dll> <scratch folder>
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

[ $# -ge 2 ] || { echo "usage: wine-test.sh prefix|run <wine prefix> [...]" >&2; exit 2; }
command=$1
export WINEPREFIX=$2
shift 2

export WINEDEBUG=-all
# No Mono or Gecko: the application needs neither, and their installers ask. No menu
# entries on this machine's desktop for the shortcuts the installer makes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

case "$command" in
    prefix)
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            mkdir -p "$WINEPREFIX"
            wineboot --init >/dev/null 2>&1
            wineserver --wait
        fi
        [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-test: could not create $WINEPREFIX" >&2; exit 1; }
        echo "Wine prefix ready: $WINEPREFIX"
        ;;
    run|installer)
        # shellcheck source=../../scripts/lib/display.sh
        . "$root/scripts/lib/display.sh"
        trap stop_display EXIT
        start_display 1024x768
        if [ "$command" = run ]; then
            /usr/bin/python3 "$here/wine_session.py" "$@"
        else
            /usr/bin/python3 "$here/installer_session.py" "$@"
        fi
        ;;
    cli)
        # quelbrin-cli.exe, a console program, over the simulated unit in place of hidapi.dll.
        [ $# -eq 3 ] || { echo "usage: wine-test.sh cli <prefix> <dist> <simunit dll> <scratch>" >&2; exit 2; }
        dist=$1 simunit=$2 scratch=$3
        rm -rf "$scratch"
        mkdir -p "$scratch"
        cp -r "$dist" "$scratch/dist"
        cp "$simunit" "$scratch/dist/hidapi.dll"
        fail() { echo "FAIL: $*" >&2; exit 1; }

        wine "$scratch/dist/quelbrin-cli.exe" --version >"$scratch/version" 2>/dev/null || fail "--version"
        grep -q "^quelbrin-cli " "$scratch/version" || fail "--version printed: $(cat "$scratch/version")"

        status=0
        wine "$scratch/dist/quelbrin-cli.exe" update --json >"$scratch/events" 2>"$scratch/errors" || status=$?
        [ "$status" -eq 0 ] || fail "update: exit status $status: $(tail -c 500 "$scratch/errors")"
        # A Windows console program ends its lines with CR LF.
        tr -d '\r' <"$scratch/events" >"$scratch/events.lf"
        head -n 1 "$scratch/events.lf" | grep -qx '{"event":"identified","model":"ostrel","pair":"4.1","version":"1.91"}' \
            || fail "first event: $(head -n 1 "$scratch/events.lf")"
        tail -n 2 "$scratch/events.lf" | tr '\n' ' ' | grep -qx '{"event":"verified"} {"event":"started"} ' \
            || fail "last events: $(tail -n 2 "$scratch/events.lf")"

        status=0
        QUELBRIN_SIM_NO_UNIT=1 wine "$scratch/dist/quelbrin-cli.exe" update >/dev/null 2>&1 || status=$?
        [ "$status" -eq 3 ] || fail "no unit: exit status $status, not 3"
        echo "quelbrin-cli.exe: updated the simulated unit, verified; no unit gives exit status 3"
        ;;
    *)
        echo "wine-test.sh: unknown command $command" >&2
        exit 2
        ;;
esac
