#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    Gives a top-level window's native window its name in the form that window lists read.

    On Linux, JUCE 7.0.5 writes a window's title only as WM_NAME (in UTF-8, through
    XSetWMName); pagers, docks and wmctrl read _NET_WM_NAME and list the window as "N/A"
    without it. This writes the component's name as the _NET_WM_NAME and _NET_WM_ICON_NAME
    of its peer's X11 window. The framework already names the window's class
    (WM_CLASS) after the application: "Quelbrin", as the desktop entry's StartupWMClass says.

    Call it whenever the window gets a new native window: from parentHierarchyChanged, which
    the framework calls each time it (re)creates the peer. Without a peer, and on other
    systems, it does nothing.
*/
void setNativeWindowName (juce::Component& window);
