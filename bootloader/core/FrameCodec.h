#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/** Framing of the PIC32 HID bootloader (Microchip AN1388): SOH, a DLE-escaped body of payload
    and CRC-16 (low byte first), EOT. Knows nothing of what the commands mean and never touches
    the device.
*/
namespace FrameCodec
{
    constexpr uint8_t reportId = 0x00;
    constexpr uint8_t soh = 0x01;
    constexpr uint8_t eot = 0x04;
    constexpr uint8_t dle = 0x10;

    constexpr size_t payloadCapacity = 1000;   // txPayload
    constexpr size_t frameCapacity = 1000;     // txFrame
    constexpr size_t crcSize = 2;

    /** Largest payload whose frame surely fits frameCapacity: report ID, SOH and EOT plus every
        payload and CRC byte escaped. */
    constexpr size_t maxPayloadCount = 496;
    static_assert (3 + 2 * (maxPayloadCount + crcSize) <= frameCapacity, "worst-case frame must fit");
    static_assert (3 + 2 * (maxPayloadCount + 1 + crcSize) > frameCapacity, "maxPayloadCount is the largest that fits");
    static_assert (maxPayloadCount + crcSize <= payloadCapacity, "the CRC goes behind the payload");

    constexpr size_t rxCapacity = 255;       // rxFrame
    constexpr uint16_t rxLimit = 253;        // body bytes held at most; the next byte starts over
    constexpr int discardedReadSize = 100;   // reads this long (or failed, < 0) are dropped whole
}

/** CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR), four bits at a
    time with the 16-entry nibble table. Given the CRC of the bytes before data as crc, returns
    the CRC of them and data together; for length 0, crc itself (0 by default).
*/
uint16_t crc16 (const uint8_t* data, uint32_t length, uint16_t crc = 0) noexcept;

using TxPayload = std::array<uint8_t, FrameCodec::payloadCapacity>;
using TxFrame = std::array<uint8_t, FrameCodec::frameCapacity>;

/** Appends the CRC (low byte first) behind the first count bytes of payload and writes the
    escaped frame (report ID 0, SOH, body, EOT) to frame. Returns the frame length in bytes
    (report ID included), or 0 (nothing written) when count is 0 or above maxPayloadCount.
*/
uint16_t encodeFrame (TxPayload& payload, uint16_t count, TxFrame& frame) noexcept;

//==============================================================================
/** Reassembles answer frames from the bytes of successive reads (receive side of the codec).

    Holds the body of the frame being collected with escapes removed and markers dropped.
    A frame whose CRC matched stays held, and every further byte is ignored, until the reader
    calls clearComplete().
*/
class FrameAssembler final
{
public:
    /** Feeds one read's result; count <= 0 (nothing/failed read) or >= discardedReadSize is
        ignored. bytes must hold count bytes otherwise. */
    void buildRxFrame (const uint8_t* bytes, int count) noexcept;

    /** True while a frame whose CRC matched waits to be read (rxComplete). */
    bool isComplete() const noexcept { return rxComplete; }

    /** The reader takes the frame; the held bytes and length stay until the next SOH. */
    void clearComplete() noexcept { rxComplete = false; }

    /** Body bytes held (rxLength), 0 to rxLimit, the 2 CRC bytes included. */
    uint16_t length() const noexcept { return rxLength; }

    /** The held body (rxFrame): byte 0 is the command code, the last 2 held bytes the CRC. */
    const uint8_t* frame() const noexcept { return rxFrame.data(); }

    /** Back to the start state: nothing held, not complete, not escaped. */
    void reset() noexcept;

private:
    void store (uint8_t byte) noexcept;
    void endOfFrame() noexcept;

    std::array<uint8_t, FrameCodec::rxCapacity> rxFrame {};
    uint16_t rxLength = 0;
    bool rxComplete = false;
    bool rxEscape = false;   // per assembler, not module-level: one decoder, one state
};
