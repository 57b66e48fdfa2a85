#pragma once

#include <functional>
#include <string>

/** The system's word that its set of units may have changed, for a watch that would otherwise
    look now and then (UnitWatch). UnitMonitor is the system's; the tests have their own. */
class UnitEvents
{
public:
    /** Called after an event, from any thread. */
    using Wake = std::function<void()>;

    virtual ~UnitEvents() = default;

    /** From now on wake is called after each device event (a node added, changed or removed),
        from a thread of the implementation's, until this object is destroyed; its destructor
        returns only once no call is under way. Called once. Returns false when the events
        cannot be had after all: then nothing is called. */
    virtual bool start (Wake wake) = 0;

    /** True when the system has done with the device node at path what it does before a user
        may open it (on Linux: udev has run its rules). False when it is not done yet or the
        node is not known. Called from the watch's thread only. */
    virtual bool isHandedOver (const std::string& path) = 0;
};
