# Sourced by scripts and tests that need a display: a private Xvfb with openbox on it.
# A bare Xvfb can make JUCE abort with BadAtom; a window manager avoids that.
#   start_display [WIDTHxHEIGHT]   exports DISPLAY; stop_display ends both again.
# With display_scale=2 set before start_display, the desktop's scale is 2 (an XSettings
# daemon announces Gdk/WindowScalingFactor, as a desktop on a high-DPI screen does).

try_start_display()
{
    local size=${1:-1280x1024} tries number= started=$SECONDS
    local numberfile
    numberfile=$(mktemp)
    display_xvfb_log=$(mktemp)

    # Xvfb picks a free display itself and reports its number: no race with other runs.
    # -noreset: by default an X server resets whenever its last client leaves, and refuses
    # connections meanwhile; between the checks below and the window manager's start, and on
    # a busy machine, a client would then find the display gone.
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$numberfile" >"$display_xvfb_log" 2>&1 &
    display_xvfb_pid=$!

    for tries in $(seq 400); do
        number=$(cat "$numberfile")
        [ -n "$number" ] && break
        kill -0 "$display_xvfb_pid" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$numberfile"
    [ -n "$number" ] || { echo "display: Xvfb did not start: $(display_server_said)" >&2; return 1; }
    export DISPLAY=":$number"

    for tries in $(seq 400); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.05
    done
    xdpyinfo >/dev/null 2>&1 \
        || { echo "display: Xvfb did not answer on $DISPLAY in $((SECONDS - started)) s: $(display_server_said)" >&2; return 1; }

    local wm_log
    wm_log=$(mktemp)
    openbox >"$wm_log" 2>&1 &
    display_wm_pid=$!

    # openbox announces itself on the root window once it manages windows.
    for tries in $(seq 400); do
        if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
            rm -f "$wm_log"
            start_display_scale
            return
        fi
        kill -0 "$display_wm_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "display: openbox did not start on $DISPLAY: $(head -c 300 "$wm_log")" >&2
    rm -f "$wm_log"
    return 1
}

# display_server_said: whether our Xvfb still runs, and the end of what it printed.
display_server_said()
{
    local state="running"
    kill -0 "$display_xvfb_pid" 2>/dev/null || state="ended"
    echo "Xvfb $state; it printed: $(tail -c 400 "$display_xvfb_log" 2>/dev/null | tr '\n' ' ')"
}

start_display_scale()
{
    [ -n "${display_scale:-}" ] || return 0
    display_settings=$(mktemp)
    printf 'Gdk/WindowScalingFactor %s\n' "$display_scale" >"$display_settings"
    xsettingsd -c "$display_settings" >/dev/null 2>&1 &
    display_settings_pid=$!

    # It serves the setting once it owns the XSettings selection, which no tool here shows:
    # give it a moment. Callers check the scale they get (the window's size).
    sleep 0.5
    kill -0 "$display_settings_pid" 2>/dev/null && return 0
    echo "display: xsettingsd did not start on $DISPLAY" >&2
    return 1
}

# On a busy machine either server may fail to come up once; a fresh pair usually does.
start_display()
{
    local attempt
    for attempt in 1 2 3; do
        try_start_display "$@" && return 0
        stop_display
        sleep 1
    done
    return 1
}

stop_display()
{
    # Safe under "set -e": killing and reaping our own servers must never end the caller.
    if [ -n "${display_settings_pid:-}" ]; then kill "$display_settings_pid" 2>/dev/null || true; fi
    if [ -n "${display_settings:-}" ]; then rm -f "$display_settings"; fi
    if [ -n "${display_wm_pid:-}" ]; then kill "$display_wm_pid" 2>/dev/null || true; fi
    if [ -n "${display_xvfb_pid:-}" ]; then kill "$display_xvfb_pid" 2>/dev/null || true; fi
    wait ${display_settings_pid:-} ${display_wm_pid:-} ${display_xvfb_pid:-} 2>/dev/null || true
    if [ -n "${display_xvfb_log:-}" ]; then rm -f "$display_xvfb_log"; fi
    display_settings_pid=
    display_settings=
    display_wm_pid=
    display_xvfb_pid=
    display_xvfb_log=
    return 0
}
