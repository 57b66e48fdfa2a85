/*
 * Builds the simulated unit's answer frames: encodeFrame takes the CRC of the bare payload,
 * appends it low byte first, escapes payload and CRC together, and puts the unescaped SOH and EOT
 * around them.
 */
#include "simulator/WireFormat.h"

namespace simunit::wire
{
    namespace
    {
        constexpr uint16_t polynomial = 0x1021;
        constexpr uint16_t topBit = 0x8000;
    }

    uint16_t crc16 (const uint8_t* data, size_t length)
    {
        uint16_t crc = 0;

        for (size_t i = 0; i < length; ++i)
        {
            crc = static_cast<uint16_t> (crc ^ (data[i] << 8));

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & topBit) != 0 ? static_cast<uint16_t> ((crc << 1) ^ polynomial)
                                          : static_cast<uint16_t> (crc << 1);
        }

        return crc;
    }

    std::vector<uint8_t> encodeFrame (const std::vector<uint8_t>& payload, bool corruptCrc)
    {
        auto crc = crc16 (payload.data(), payload.size());

        if (corruptCrc)
            crc = static_cast<uint16_t> (~crc);

        auto body = payload;
        body.push_back (static_cast<uint8_t> (crc & 0xff));
        body.push_back (static_cast<uint8_t> (crc >> 8));

        std::vector<uint8_t> frame { soh };

        // The CRC bytes need escaping as much as the payload does: payload 01 has CRC 0x1021, so
        // its frame is 01 10 01 21 10 10 04.
        for (auto byte : body)
        {
            if (isControlByte (byte))
                frame.push_back (dle);

            frame.push_back (byte);
        }

        frame.push_back (eot);
        return frame;
    }
}
