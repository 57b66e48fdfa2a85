# Helpers for the end-to-end tests: the real application in a real window, driven like a user.
# Every test begins the same way:
#   . "$2/tests/e2e/lib.sh"
#   e2e_start "$@"

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/display.sh"

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# e2e_start APP REPO_ROOT [SIMULATED_UNIT_LIBRARY ...]: sets app, root, unit and work (a
# scratch folder), brings up a display with a window manager, and removes both at exit.
e2e_start()
{
    app=$1
    root=$2
    unit=${3:-}
    work=$(mktemp -d)
    trap 'stop_display; rm -rf "$work"' EXIT
    # The application's records of its runs stay in the scratch folder.
    export XDG_STATE_HOME=$work/state
    start_display || fail "no display"
    e2e_started=$(date +%s)
}

# launch_app COMMAND...: starts the application in the background, what it prints kept in
# $work/app.log; sets app_pid.
launch_app()
{
    "$@" >"$work/app.log" 2>&1 &
    app_pid=$!
}

# fail_no_window: fails with what a missing window leaves to go on: whether the application
# still runs or how it ended, the last it printed, and the windows the display holds.
fail_no_window()
{
    local state
    if kill -0 "$app_pid" 2>/dev/null; then
        state="is still running"
    else
        wait "$app_pid"
        state="ended with status $?"
    fi
    fail "no window: the application $state after $(( $(date +%s) - ${e2e_started:-0} ))s;" \
        "it printed: $(tail -c 600 "$work/app.log" 2>/dev/null | tr '\n' ' ');" \
        "windows named: $(xdotool search --name . getwindowname %@ 2>/dev/null | sort -u | tr '\n' ',')"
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

# close_window ID: the window manager's close (WM_DELETE_WINDOW), as the title bar's close
# button sends it. The window manager passes it on only for a window it manages: it is asked
# once it lists the window among them.
close_window()
{
    wait_for 10 window_managed "$1" || echo "close_window: the window manager does not list window $1" >&2
    wmctrl -i -c "$1"
}

# window_managed ID: true when the window manager lists the window (_NET_CLIENT_LIST).
window_managed()
{
    wmctrl -l 2>/dev/null | awk '{ print $1 }' | grep -qix "$(printf '0x%08x' "$1")"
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
    describe_stuck "$pid" >&2
    kill "$pid" 2>/dev/null
    return 1
}

# describe_stuck PID: what a process that did not end is doing: its state, and where gdb is
# installed, every thread's stack (a hang is then found from one failed run).
describe_stuck()
{
    local pid=$1
    echo "process $pid did not end: $(grep -E '^State:' "/proc/$pid/status" 2>/dev/null), waiting in $(cat "/proc/$pid/wchan" 2>/dev/null)"
    if command -v gdb >/dev/null; then
        timeout 60 gdb -p "$pid" -batch -nx -ex "thread apply all bt 15" 2>/dev/null | grep -E '^(Thread|#)' | head -n 120
    fi
}

# The wizard's controls, in client coordinates.
main_button_x=300; main_button_y=373          # centre of (225, 358, 150, 30)
main_button_probe_x=228; main_button_probe_y=360   # a corner of it that no caption covers
changelog_button_x=512; changelog_button_y=373     # centre of (450, 358, 125, 30)

# press ID X Y: a click, then the pointer leaves so that nothing stays highlighted.
press()
{
    click_at "$1" "$2" "$3"
    xdotool mousemove --window "$1" 5 5
    sleep 0.3
}

# window_state ID: what a failing check saw of the window, for its message.
window_state()
{
    local scale=${display_scale:-1}
    echo "window $(client_size "$1"), $(pixel_at "$1" $((main_button_probe_x * scale)) $((main_button_probe_y * scale))) where the button's corner should be, $(( $(date +%s) - ${e2e_started:-0} ))s after the display came up"
}

# main_button_shown ID: true when the main button is drawn (dark grey, at rest). On a display
# started with display_scale set, the window's pixels are that many times the wizard's.
main_button_shown()
{
    local scale=${display_scale:-1}
    [ "$(pixel_at "$1" $((main_button_probe_x * scale)) $((main_button_probe_y * scale)))" = "51,51,51" ]
}

# main_button_hidden ID: true when the main button is not drawn (a screen without one).
main_button_hidden()
{
    ! main_button_shown "$1"
}

# focused_window: the id of the window that has the keyboard.
focused_window()
{
    xdotool getwindowfocus 2>/dev/null
}

# key KEY...: typed on the keyboard, to whichever window has the focus; then a moment for the
# application to act on it.
key()
{
    xdotool key "$@"
    sleep 0.4
}

# wait_for SECONDS COMMAND...: polls until the command succeeds.
# Budgets are generous: a wait ends as soon as its condition holds, and a loaded machine can
# take seconds to map and paint a window.
wait_for()
{
    local seconds=$1 tries
    shift
    for tries in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
