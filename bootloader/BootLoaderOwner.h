#pragma once

#include <juce_core/juce_core.h>

/** Why a connection could not start an update. */
struct ConnectionFailure
{
    enum class Reason
    {
        noUnit,            // no unit in update mode was found
        notOpenable,       // a unit was found, but this user may not open it
        inUse,             // another copy of the application holds the unit
        unsupportedModel   // the unit answered a model pair this version cannot update
    };

    Reason reason = Reason::noUnit;
    uint8_t model = 0;     // the pair the unit answered, for unsupportedModel
    uint8_t variant = 0;
};

/** How a finished update was checked before the unit was started. */
enum class UpdateCheck
{
    verified,     // the unit's CRC of its flash matched the image's
    unverified    // the unit never answered the check (a bootloader without it)
};

/** What a connection needs of whoever owns it: the wizard, or a test.

    Every call but setProgress comes from the connection's timer on the message thread;
    setProgress comes from its worker thread. */
class BootLoaderOwner
{
public:
    virtual ~BootLoaderOwner() = default;

    /** No unit could be opened in time, or the unit is not a supported model; says which. */
    virtual void connectionFailed (const ConnectionFailure& failure) = 0;

    /** The unit answered a supported model pair; erasing comes next. Most owners need not know. */
    virtual void unitIdentified (uint8_t /*model*/, uint8_t /*variant*/) {}

    /** The run has ended: the start request has been written to the unit. The owner may
        destroy the calling connection inside this call, so it is the connection's very last
        action in that tick. */
    virtual void updateFinished (UpdateCheck check) = 0;

    /** The unit's flash does not match the image: the unit was not started, and the run is
        over. The connection's status line says so. */
    virtual void verificationFailed() = 0;

    /** A request went unanswered after all its attempts; the connection keeps listening. */
    virtual void connectionStalled() = 0;

    /** A late answer let a stalled run go on. */
    virtual void connectionResumed() = 0;

    /** Shows the connection's latest status line in place of whatever was shown. */
    virtual void showStatusLine (const juce::String& line) = 0;

    /** The share of the image's lines sent and acknowledged, 0 to 1. Worker thread: the
        value must be stored whole, for the message thread to read. */
    virtual void setProgress (double share) noexcept = 0;
};
