#pragma once

#include "bootloader/core/FrameCodec.h"

#include <algorithm>
#include <cstdint>
#include <vector>

/*  The unit's side of a frame, read apart from the codec's own decoder: what a request the
    host wrote says, and how the unit frames an answer. */
namespace RequestFrames
{
    using Bytes = std::vector<uint8_t>;

    // An input report's size; the unit pads its answer with zeros to fill it.
    constexpr size_t reportSize = 64;

    /** The payload of a request frame as the unit's assembler reads it: report ID, SOH, the
        DLE-escaped payload and CRC (low byte first), EOT. Empty when the frame is not one. */
    inline Bytes decodeRequest (const uint8_t* frame, size_t length)
    {
        constexpr size_t shortestFrame = 5;   // report ID, SOH and EOT around two bytes or more

        if (length < shortestFrame || frame[0] != FrameCodec::reportId || frame[1] != FrameCodec::soh
            || frame[length - 1] != FrameCodec::eot)
            return {};

        Bytes body;

        for (size_t i = 2; i + 1 < length; ++i)
        {
            if (frame[i] == FrameCodec::soh || frame[i] == FrameCodec::eot)
                return {};   // a marker inside the frame must have been escaped

            if (frame[i] == FrameCodec::dle && ++i + 1 >= length)
                return {};

            body.push_back (frame[i]);
        }

        if (body.size() < 1 + FrameCodec::crcSize)
            return {};

        const auto dataLength = body.size() - FrameCodec::crcSize;

        if (crc16 (body.data(), (uint32_t) dataLength) != (body[dataLength] | (body[dataLength + 1] << 8)))
            return {};

        body.resize (dataLength);
        return body;
    }

    /** The answer framed as the unit frames it, without padding. Input reports are unnumbered:
        the report ID belongs to the host's requests only. */
    inline Bytes framedAnswer (const Bytes& body)
    {
        TxPayload payload {};
        std::copy (body.begin(), body.end(), payload.begin());
        TxFrame frame {};
        const auto length = encodeFrame (payload, (uint16_t) body.size(), frame);
        return Bytes (frame.begin() + 1, frame.begin() + length);
    }

    /** A whole input report: the framed answer, padded. */
    inline Bytes padded (Bytes report)
    {
        report.resize (std::max (report.size(), reportSize), 0x00);
        return report;
    }
}
