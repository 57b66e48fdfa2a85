#pragma once

#include "bootloader/core/UpdateProtocol.h"

#include <cstddef>
#include <cstdint>

/** What a driver gives a run: the unit's end of the link, and a clock. The worker's is
    hidapi and the system's clock; a test's is a unit of its own on a virtual clock. */
class UnitPort
{
public:
    virtual ~UnitPort() = default;

    /** Milliseconds on a monotonic clock that wraps at 2^32. */
    virtual uint32_t nowMs() = 0;

    using WriteOutcome = UpdateProtocol::WriteOutcome;

    /** Writes one request frame, report ID first, in as many output reports as it needs: how
        it went (the first report that did not go out says it). */
    virtual WriteOutcome write (const uint8_t* bytes, uint16_t length) = 0;

    /** One read into buffer (capacity bytes) that returns the moment a report arrives and
        waits at most waitMs: the bytes read, 0 for none, UpdateProtocol::unitGoneCount when
        the unit is gone, below 0 otherwise when the read failed. */
    virtual int read (uint8_t* buffer, size_t capacity, uint32_t waitMs) = 0;
};

/** One pass of a run, the same for every driver: the frame that is due is written, or else
    one report is read (which also handles a time-out that has passed). */
struct RunStep
{
    enum class Outcome
    {
        wrote,   // a frame went out (or its write was tried): a stop asked for meanwhile comes first
        read,    // one read, with or without a report
        ended    // the run has ended: nothing is written or read
    };

    /** hid_read is given room for this much; an input report holds 64. */
    static constexpr size_t readBufferSize = 245;

    /** Takes one pass of protocol over port. */
    static Outcome take (UpdateProtocol& protocol, UnitPort& port);
};
