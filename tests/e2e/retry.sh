#!/usr/bin/env bash
# With no unit attached RETRY appears after about 2 s, and it starts a new search.
#   retry.sh APP REPO_ROOT SIMULATED_UNIT_LIBRARY
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

LD_PRELOAD=$unit QUELBRIN_SIM_NO_UNIT=1 launch_app "$app"
id=$(find_window Quelbrin) || fail_no_window
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"

press "$id" $main_button_x $main_button_y          # START
press "$id" $main_button_x $main_button_y          # NEXT
for round in 1 2; do
    started=$(date +%s%N)
    wait_for 5 main_button_hidden "$id" || fail "round $round: the main button stays while searching"
    wait_for 10 main_button_shown "$id" || fail "round $round: no RETRY: $(window_state "$id")"
    waited=$(( ($(date +%s%N) - started) / 1000000 ))
    [ "$waited" -ge 1200 ] || fail "round $round: RETRY after only $waited ms"
    echo "retry: round $round, RETRY after about $waited ms"
    press "$id" $main_button_x $main_button_y      # RETRY
done

close_window "$id"
wait_exit "$app_pid" 10
[ "$exit_status" = "0" ] || fail "exit status $exit_status"
