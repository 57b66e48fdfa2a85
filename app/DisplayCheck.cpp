/*
 * Tests the display by really connecting to it and disconnecting at once, so no connection
 * outlives the call.
 */
#include "app/DisplayCheck.h"

#include <X11/Xlib.h>

#include <cstdlib>

std::string missingDisplayMessage()
{
    const char* name = std::getenv ("DISPLAY");

    // An empty value counts as unset; past here name is non-null, as the last message needs.
    if (name == nullptr || *name == '\0')
        return "Quelbrin: no graphical display (DISPLAY is not set): start Quelbrin in a desktop session, or over SSH with X forwarding (ssh -X).";

    if (auto* display = XOpenDisplay (name))
    {
        XCloseDisplay (display);
        return {};
    }

    return std::string ("Quelbrin: cannot open the display \"") + name + "\" (DISPLAY): start Quelbrin in a desktop session, or set DISPLAY to an X server that is running and lets you in.";
}
