#pragma once

/** The framework ignores the window system's errors about windows that have just gone (a
    focus check that asks after a closed window) only in a real application; in a test program
    the C library's default handler would end the process. Call once, before any window. */
void ignoreWindowSystemErrors();
