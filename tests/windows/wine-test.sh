#!/usr/bin/env bash
# Wine for the Windows tests, each run on a private Xvfb with openbox.
#   wine-test.sh prefix <wine prefix>                    creates the prefix once
#   wine-test.sh run <wine prefix> <wine_session.py arguments...>
#   wine-test.sh installer <wine prefix> <installer_session.py arguments...>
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
    *)
        echo "wine-test.sh: unknown command $command" >&2
        exit 2
        ;;
esac
