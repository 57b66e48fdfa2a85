#pragma once

#include <cstddef>
#include <cstdint>

/** The part of program flash that an Intel HEX image writes, as the unit reads it back: from
    the lowest to the highest address the image writes, every byte it leaves alone erased
    (0xFF). What lies at or above the boot flash (boot code, configuration words) is left out:
    the unit never writes it. */
struct FlashSpan
{
    /** Physical addresses where the boot flash starts; the span ends below it. */
    static constexpr uint32_t bootFlashStart = 0x1FC00000;
    /** Set on a physical address to read it through the cached segment (KSEG0), as the unit
        must: it reads memory directly at the address it is given. */
    static constexpr uint32_t kseg0 = 0x80000000;

    uint32_t start = 0;    // physical address of the first byte
    uint32_t length = 0;   // bytes; 0: the image writes no program flash
    uint16_t crc = 0;      // CRC-16/XMODEM of the span, as the frames' CRC

    bool isEmpty() const noexcept { return length == 0; }

    /** The start address the unit is asked to read from. */
    uint32_t virtualStart() const noexcept { return start | kseg0; }

    /** HexImage::read (text, size).getSpan(): empty when the image has a fault (IntelHex.h) or
        writes nothing below the boot flash. */
    static FlashSpan ofImage (const char* text, size_t size);
};
