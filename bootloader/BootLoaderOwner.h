#pragma once

#include "bootloader/core/RunEvent.h"

/** What the window's connection needs of whoever owns it: the wizard, or a test.

    Every call comes from the connection's timer on the message thread. The owner hears the
    run's events (RunEvent::isForOwner()), a tick's worth at a time: each progress value,
    the latest status line, a stall or a resumption, and last the one ending, after which
    nothing follows. The owner may destroy the calling connection inside the call that brings
    the ending: it is the connection's very last action in that tick. */
class BootLoaderOwner
{
public:
    virtual ~BootLoaderOwner() = default;

    /** One event of the run. Message thread. */
    virtual void handleRunEvent (const RunEvent& event) = 0;
};
