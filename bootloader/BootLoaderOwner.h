#pragma once

#include "bootloader/core/UpdateProtocol.h"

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

/** What a connection needs of whoever owns it: the wizard, or a test.

    Every call comes from the connection's timer on the message thread, and after the call
    that reports the end (updateFinished, verificationFailed, startNotWritten or
    connectionFailed) none follows. */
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

    /** The flash was written (and checked, if check says so), but the request to start the
        new firmware could not be written: the unit is still in update mode, or has gone. The
        run is over; the owner may destroy the calling connection inside this call. */
    virtual void startNotWritten (UpdateCheck check) = 0;

    /** A request went unanswered after all its attempts; the connection keeps listening. */
    virtual void connectionStalled() = 0;

    /** A late answer let a stalled run go on. */
    virtual void connectionResumed() = 0;

    /** Shows the connection's latest status line in place of whatever was shown. */
    virtual void showStatusLine (const juce::String& line) = 0;

    /** The share of the image's lines sent and acknowledged, 0 to 1: one value per program
        answer, in order. */
    virtual void setProgress (double share) noexcept = 0;
};
