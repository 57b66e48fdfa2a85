#include "bootloader/core/FlashSpan.h"

#include "bootloader/core/IntelHex.h"

FlashSpan FlashSpan::ofImage (const char* text, size_t size)
{
    return HexImage::read (text, size).getSpan();
}
