/*
 * On Linux, installs an Xlib error handler that drops each error; elsewhere does nothing.
 */
#include "WindowSystemErrors.h"

#ifdef __linux__
#include <X11/Xlib.h>

namespace
{
    int ignore (Display*, XErrorEvent*) { return 0; }
}

void ignoreWindowSystemErrors()
{
    XSetErrorHandler (ignore);
}
#else
void ignoreWindowSystemErrors() {}
#endif
