#include "bootloader/core/FrameCodec.h"

namespace
{
    // Entry i: the register after the nibble i (in the top four bits) has gone through
    // the polynomial 0x1021; 32 bytes instead of the 512 of a byte-wise table.
    constexpr uint16_t crcTable[16] = {
        0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50a5, 0x60c6, 0x70e7,
        0x8108, 0x9129, 0xa14a, 0xb16b, 0xc18c, 0xd1ad, 0xe1ce, 0xf1ef
    };

    constexpr bool needsEscape (uint8_t byte) noexcept
    {
        return byte == FrameCodec::soh || byte == FrameCodec::eot || byte == FrameCodec::dle;
    }
}

uint16_t crc16 (const uint8_t* data, uint32_t length, uint16_t crc) noexcept
{
    for (uint32_t i = 0; i < length; ++i)
    {
        const auto byte = data[i];
        crc = (uint16_t) ((crc << 4) ^ crcTable[((crc >> 12) ^ (byte >> 4)) & 0x0f]);
        crc = (uint16_t) ((crc << 4) ^ crcTable[((crc >> 12) ^ byte) & 0x0f]);
    }

    return crc;
}

uint16_t encodeFrame (TxPayload& payload, uint16_t count, TxFrame& frame) noexcept
{
    if (count == 0 || count > FrameCodec::maxPayloadCount)
        return 0;

    const auto crc = crc16 (payload.data(), count);
    payload[count] = (uint8_t) (crc & 0xff);
    payload[count + 1u] = (uint8_t) (crc >> 8);

    size_t length = 0;
    frame[length++] = FrameCodec::reportId;
    frame[length++] = FrameCodec::soh;

    for (size_t i = 0; i < count + FrameCodec::crcSize; ++i)
    {
        if (needsEscape (payload[i]))
            frame[length++] = FrameCodec::dle;

        frame[length++] = payload[i];
    }

    frame[length++] = FrameCodec::eot;
    return (uint16_t) length;
}

//==============================================================================
void FrameAssembler::buildRxFrame (const uint8_t* bytes, int count) noexcept
{
    // A failed read (< 0) and an implausibly long one are dropped whole; answers are far shorter.
    if (count <= 0 || count >= FrameCodec::discardedReadSize)
        return;

    for (int i = 0; i < count; ++i)
    {
        // A waiting answer must not change under its reader, so the rest of the read
        // (the report's filler after EOT, usually) is never looked at.
        if (rxComplete)
            return;

        if (rxLength >= FrameCodec::rxLimit)
            rxLength = 0;

        const auto byte = bytes[i];

        if (rxEscape)
            store (byte);
        else if (byte == FrameCodec::soh)
            rxLength = 0;
        else if (byte == FrameCodec::eot)
            endOfFrame();
        else if (byte == FrameCodec::dle)
            rxEscape = true;
        else
            store (byte);
    }
}

void FrameAssembler::reset() noexcept
{
    rxLength = 0;
    rxComplete = false;
    rxEscape = false;
}

void FrameAssembler::store (uint8_t byte) noexcept
{
    rxFrame[rxLength++] = byte;
    rxEscape = false;
}

void FrameAssembler::endOfFrame() noexcept
{
    // A failed check keeps the held bytes: only the next SOH or the length limit drops them.
    if (rxLength < FrameCodec::crcSize)
        return;

    const auto bodyLength = (uint32_t) (rxLength - FrameCodec::crcSize);
    const auto received = (uint16_t) (rxFrame[bodyLength] | (rxFrame[bodyLength + 1] << 8));

    // Two bytes alone would be the CRC of nothing: not an answer.
    if (crc16 (rxFrame.data(), bodyLength) == received && rxLength > FrameCodec::crcSize)
        rxComplete = true;
}
