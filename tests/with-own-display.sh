#!/usr/bin/env bash
# Runs a test program on a display of its own (Xvfb with openbox), so that no other test's
# window takes the keyboard focus from it.
#   with-own-display.sh PROGRAM [ARGUMENTS...]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib/display.sh"
trap stop_display EXIT
start_display || { echo "FAIL: no display" >&2; exit 1; }
"$@"
