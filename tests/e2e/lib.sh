# Helpers for the end-to-end tests: the real application in a real window, driven like a user.
# Sourced after scripts/lib/display.sh.

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# launch_app APP: starts it in the background; sets app_pid.
launch_app()
{
    "$1" >/dev/null 2>&1 &
    app_pid=$!
}

# find_window TITLE [SECONDS]: prints the id of the visible top-level window with that title.
find_window()
{
    local title=$1 seconds=${2:-20} id= tries
    for tries in $(seq $((seconds * 10))); do
        id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

# client_size ID: prints "WIDTHxHEIGHT" of the window's client area.
client_size()
{
    xwininfo -id "$1" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w "x" h }'
}

# click_at ID X Y: a left click at client coordinates.
click_at()
{
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# pixel_at ID X Y: the colour at client coordinates as "r,g,b" (0-255).
pixel_at()
{
    import -window "$1" -crop "1x1+$2+$3" -depth 8 txt:- 2>/dev/null \
        | sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

# wait_exit PID SECONDS: waits for the process to end; sets exit_status ("timeout" if it
# did not end). Must run in the shell that started the process, not in $(...).
wait_exit()
{
    local pid=$1 seconds=$2 tries
    exit_status=timeout
    for tries in $(seq $((seconds * 10))); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            exit_status=$?
            return 0
        fi
        sleep 0.1
    done
    kill "$pid" 2>/dev/null
    return 1
}
