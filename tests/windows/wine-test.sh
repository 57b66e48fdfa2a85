#!/usr/bin/env bash
# Wine for the Windows tests, each run on a private Xvfb with openbox.
#   wine-test.sh prefix <wine prefix>                    creates the prefix once
#   wine-test.sh run <wine prefix> <wine_session.py arguments...>
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

[ $# -ge 2 ] || { echo "usage: wine-test.sh prefix|run <wine prefix> [...]" >&2; exit 2; }
command=$1
export WINEPREFIX=$2
shift 2

export WINEDEBUG=-all
# No Mono or Gecko: the application needs neither, and their installers ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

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
    run)
        # shellcheck source=../../scripts/lib/display.sh
        . "$root/scripts/lib/display.sh"
        trap stop_display EXIT
        start_display 1024x768
        /usr/bin/python3 "$here/wine_session.py" "$@"
        ;;
    *)
        echo "wine-test.sh: unknown command $command" >&2
        exit 2
        ;;
esac
