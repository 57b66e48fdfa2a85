#pragma once

#include <string>

/**
    Linux: whether the X display that DISPLAY names can be opened, asked before the
    framework starts (which would crash without one).

    Returns an empty string when it can; otherwise the one line, without a line break,
    that tells the user what is missing and what to do. scripts/run says the same words.
*/
std::string missingDisplayMessage();
