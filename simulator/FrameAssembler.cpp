/*
 * Turns a byte stream into checked frames with a small state machine. take drops bytes until an
 * SOH, collects the unescaped body, and at an unescaped EOT lets finishFrame check length and CRC.
 * The phase and the partial body carry over between calls, so a frame may be spread over several
 * reports.
 */
#include "simulator/FrameAssembler.h"

#include "simulator/WireFormat.h"

namespace simunit
{
    namespace
    {
        constexpr size_t crcBytes = 2;
        constexpr size_t minBody = 1 + crcBytes;   // a command code and its CRC
    }

    FrameAssembler::Outcome FrameAssembler::take (uint8_t byte)
    {
        switch (phase)
        {
            case Phase::waitingForStart:
                if (byte == wire::soh)
                {
                    body.clear();
                    phase = Phase::body;
                }
                return Outcome::none;

            case Phase::escaped:
                // The byte after a DLE is data whatever its value, so it skips the SOH, EOT and
                // DLE tests below.
                phase = Phase::body;
                break;

            case Phase::body:
                if (byte == wire::soh)
                {
                    body.clear();
                    return Outcome::none;
                }

                if (byte == wire::eot)
                {
                    phase = Phase::waitingForStart;
                    return finishFrame();
                }

                if (byte == wire::dle)
                {
                    phase = Phase::escaped;
                    return Outcome::none;
                }
                break;
        }

        // A body of exactly 1024 bytes fits; the 1025th byte drops the frame, and what remains of
        // it is ignored until the next SOH.
        if (body.size() == maxBody)
        {
            body.clear();
            phase = Phase::waitingForStart;
            return Outcome::overflow;
        }

        body.push_back (byte);
        return Outcome::none;
    }

    FrameAssembler::Outcome FrameAssembler::finishFrame()
    {
        if (body.size() < minBody)
            return Outcome::tooShort;

        const auto payloadLength = body.size() - crcBytes;
        // The CRC arrives low byte first: 0x34 followed by 0x12 reads as 0x1234.
        const auto received = static_cast<uint16_t> (body[payloadLength] | (body[payloadLength + 1] << 8));

        if (wire::crc16 (body.data(), payloadLength) != received)
            return Outcome::badCrc;

        // Replaced only here, so a bad frame leaves the previous good payload readable.
        lastPayload.assign (body.begin(), body.begin() + static_cast<std::ptrdiff_t> (payloadLength));
        return Outcome::frame;
    }

    void FrameAssembler::reset()
    {
        phase = Phase::waitingForStart;
        body.clear();
    }
}
