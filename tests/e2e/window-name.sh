#!/usr/bin/env bash
# Window lists find Quelbrin by name: both windows carry _NET_WM_NAME, the main window's
# class is the desktop entry's StartupWMClass, `wmctrl -l` lists "Quelbrin" and
# `wmctrl -c Quelbrin` closes it.
#   window-name.sh APP REPO_ROOT
set -uo pipefail
. "$2/tests/e2e/lib.sh"
e2e_start "$@"

# net_wm_name ID: the window's _NET_WM_NAME as xprop prints it, e.g. "Quelbrin".
net_wm_name() { xprop -id "$1" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = //p'; }

launch_app "$app"
id=$(find_window Quelbrin) || fail_no_window
wait_for 20 main_button_shown "$id" || fail "no START button: $(window_state "$id")"

[ "$(net_wm_name "$id")" = '"Quelbrin"' ] || fail "main window: $(xprop -id "$id" _NET_WM_NAME)"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/resources/linux/quelbrin.desktop")
[ -n "$wm_class" ] || fail "the desktop entry has no StartupWMClass"
xprop -id "$id" WM_CLASS | grep -q "= \"[^\"]*\", \"$wm_class\"\$" \
    || fail "class $(xprop -id "$id" WM_CLASS) is not the desktop entry's StartupWMClass $wm_class"

# The changelog window gets a new native window after construction (always on top): it
# must carry the name too.
press "$id" $changelog_button_x $changelog_button_y
log=$(find_window Changelog 5) || fail "no changelog window"
[ "$(net_wm_name "$log")" = '"Changelog"' ] || fail "changelog window: $(xprop -id "$log" _NET_WM_NAME)"

listed=$(wmctrl -l)
echo "$listed" | grep -q ' Quelbrin$' || fail "wmctrl -l does not list Quelbrin: $listed"
echo "$listed" | grep -q ' Changelog$' || fail "wmctrl -l does not list Changelog: $listed"

wmctrl -c Quelbrin || fail "wmctrl -c Quelbrin: exit status $?"
# A bound for a hang, not a speed: on a machine with every core busy the window manager and
# the application may each wait seconds for a turn.
wait_exit "$app_pid" 30 || fail "still running 30 s after wmctrl -c Quelbrin; windows: $(wmctrl -l | tr '\n' ' ')"
[ "$exit_status" = "0" ] || fail "exit status $exit_status after wmctrl -c Quelbrin"
echo "window-name: wmctrl -l lists Quelbrin and Changelog; wmctrl -c Quelbrin closed it, exit status 0"
