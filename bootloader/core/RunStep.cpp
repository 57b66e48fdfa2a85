#include "bootloader/core/RunStep.h"

RunStep::Outcome RunStep::take (UpdateProtocol& protocol, UnitPort& port)
{
    if (const auto transmit = protocol.pollTransmit(); transmit.length > 0)
    {
        // The attempt's time-out runs from when it was handed over: once the unit has it, a
        // clock moved on by a test must find it due.
        const auto handedOver = port.nowMs();
        protocol.transmitted (port.write (transmit.bytes, transmit.length), handedOver);
        return Outcome::wrote;
    }

    // Once the run has ended there is nothing more to say to the unit or to hear from it.
    if (protocol.hasEnded())
        return Outcome::ended;

    // The read is the pass's wait: an answer is acted on the moment it arrives.
    uint8_t buffer[readBufferSize];
    const auto count = port.read (buffer, sizeof (buffer), protocol.readWaitMs());
    protocol.receive (buffer, count, port.nowMs());
    return Outcome::read;
}
