#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/*  The unit's side of the AN1388 framing: its own CRC and its answer encoder. Written
    apart from the application's codec on purpose, so that each checks the other.
*/
namespace simunit::wire
{
    constexpr uint8_t reportId = 0x00;
    constexpr uint8_t soh = 0x01;
    constexpr uint8_t eot = 0x04;
    constexpr uint8_t dle = 0x10;

    constexpr size_t reportSize = 64;   // input and output reports, report ID not counted

    /** True for the bytes that need a DLE in front of them inside a frame body. */
    constexpr bool isControlByte (uint8_t byte) { return byte == soh || byte == eot || byte == dle; }

    /** CRC-16/XMODEM (poly 0x1021, init 0, no reflection), one bit at a time. */
    uint16_t crc16 (const uint8_t* data, size_t length);

    /** SOH, the escaped payload and CRC (low byte first), EOT. With corruptCrc the CRC is
        inverted before it is escaped, so the frame still ends cleanly but fails its check.
    */
    std::vector<uint8_t> encodeFrame (const std::vector<uint8_t>& payload, bool corruptCrc);
}
