#include "bootloader/RunSettings.h"

#include "BinaryData.h"

// The images are enciphered for the unit, and their plaintext is not here: neither has a
// device figure, so a unit that deciphers them is started unverified. Whoever enciphers an
// image computes its figure from the plaintext (the CRC-16/XMODEM over the image's span, gaps
// as erased flash, 0xFF) and gives it here as the image's third member, or to one run with
// quelbrin-cli's --device-crc.
FirmwareImages FirmwareImages::embedded()
{
    return { { BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize, std::nullopt, "VH_OC_firmware_1_91.hex", "1.91" },
             { BinaryData::VH_TC_firmware_1_81_hex, (size_t) BinaryData::VH_TC_firmware_1_81_hexSize, std::nullopt, "VH_TC_firmware_1_81.hex", "1.81" } };
}

BootLoaderClock BootLoaderClock::system()
{
    return { [] { return juce::Time::getMillisecondCounter(); }, true };
}
