/*
 * Checks the start, length and CRC that FlashSpan::ofImage works out from Intel HEX text. The
 * expected CRC comes by a second, simpler route: testhex::read parses the text, expectedFlash lays
 * its bytes out with the gaps filled, and bitwiseCrc runs over the result. Hand-made records cover
 * address forms, gaps, bad lines and images without program flash. Firmware files from the
 * resource folder are then held against fixed figures, by both routes.
 */
#include "bootloader/core/FlashSpan.h"
#include "tests/support/IntelHex.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace
{
    using testhex::Bytes;

    /** CRC-16/XMODEM a bit at a time: a form apart from the codec's nibble table. */
    uint16_t bitwiseCrc (const Bytes& bytes)
    {
        uint16_t crc = 0;

        for (auto byte : bytes)
        {
            // The byte enters at the top and bits leave from bit 15. A lone 0x01 becomes 0x0100,
            // seven shifts bring it to 0x8000, and the eighth drops the top bit and leaves 0x1021.
            crc ^= (uint16_t) (byte << 8);

            for (int bit = 0; bit < 8; ++bit)
                crc = (uint16_t) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }

        return crc;
    }

    /** The flash the unit holds after the image, read back from first to last program byte. */
    Bytes expectedFlash (const testhex::Image& image)
    {
        // Sorted by address, so begin and rbegin are the first and last program byte whatever the
        // order of the records.
        std::map<uint32_t, uint8_t> program;

        for (const auto& [address, byte] : image.flash)
            if (address < 0x1fc00000)
                program[address] = byte;

        if (program.empty())
            return {};

        // Both ends count, hence the + 1. Addresses that no record names keep 0xff, the value of
        // erased flash.
        Bytes bytes (program.rbegin()->first - program.begin()->first + 1, 0xff);

        for (const auto& [address, byte] : program)
            bytes[address - program.begin()->first] = byte;

        return bytes;
    }

    FlashSpan spanOf (const std::string& text) { return FlashSpan::ofImage (text.data(), text.size()); }

    //==============================================================================
    TEST (FlashSpan, CoversFirstToLastProgramByteWithGapsErasedAndBootFlashLeftOut)
    {
        using namespace testhex;
        const auto text = line (extendedLinearAddress, 0, { 0x1f, 0xc0 }) + line (data, 0x2ff0, Bytes (16, 0x11))   // configuration words
                          + line (extendedLinearAddress, 0, { 0x1d, 0x00 }) + line (data, 0x0104, { 1, 2, 3 })
                          + line (data, 0x0120, { 4, 5 })   // a gap of erased bytes before it
                          + line (data, 0x0100, { 9 })      // below the first record: the span starts here
                          + endOfFileLine();
        const auto span = spanOf (text);

        // The lowest byte is at 0x1d000100 and the highest at 0x1d000121, so the length is 0x121 -
        // 0x100 + 1 = 0x22.
        EXPECT_EQ (span.start, 0x1d000100u);
        EXPECT_EQ (span.virtualStart(), 0x9d000100u);
        EXPECT_EQ (span.length, 0x22u);
        EXPECT_EQ (span.crc, bitwiseCrc (expectedFlash (read (text))));
    }

    TEST (FlashSpan, SegmentAddressesCrossing64KiBAndBadLinesReadAsTheUnitReadsThem)
    {
        using namespace testhex;
        auto badChecksum = line (data, 0x0000, { 0xaa });
        badChecksum[badChecksum.size() - 3] ^= 1;   // the unit skips such a record

        const auto text = line (extendedSegmentAddress, 0, { 0x10, 0x00 }) + line (data, 0xfffe, { 1, 2, 3, 4 })   // 0x1fffe..0x20001
                          + badChecksum + "not a record\r\n" + endOfFileLine() + line (data, 0x0010, { 7 });        // after the end
        const auto span = spanOf (text);

        // Segment 0x1000 times 16 plus 0xfffe is 0x1fffe. Had the bad record at 0x10000 or the
        // late one at 0x10010 been taken, the start would be lower.
        EXPECT_EQ (span.start, 0x1fffeu);
        EXPECT_EQ (span.length, 4u);
        EXPECT_EQ (span.crc, bitwiseCrc ({ 1, 2, 3, 4 }));
    }

    TEST (FlashSpan, AnImageWithNoProgramFlashGivesAnEmptySpan)
    {
        using namespace testhex;

        for (const auto& text : { std::string(), endOfFileLine(), line (extendedLinearAddress, 0, { 0x1f, 0xc0 }) + line (data, 0, { 1 }) })
            EXPECT_TRUE (spanOf (text).isEmpty()) << text;
    }

    //==============================================================================
    struct EmbeddedImage
    {
        const char* file;
        uint32_t virtualStart, length;
        uint16_t crc;   // what a unit holding the whole image answered
    };

    void PrintTo (const EmbeddedImage& image, std::ostream* os) { *os << image.file; }

    class EmbeddedImages : public ::testing::TestWithParam<EmbeddedImage> {};

    TEST_P (EmbeddedImages, SpanAndCrcAreWhatAUnitHoldingTheImageAnswers)
    {
        std::ifstream file (std::string (testpaths::resourceDir) + "/" + GetParam().file, std::ios::binary);
        ASSERT_TRUE (file.good());
        const std::string text ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

        const auto span = spanOf (text);
        EXPECT_EQ (span.virtualStart(), GetParam().virtualStart);
        EXPECT_EQ (span.length, GetParam().length);
        EXPECT_EQ (span.crc, GetParam().crc);

        // The reference route must meet the same figures, so a failure shows which of the two
        // routes is off.
        const auto flash = expectedFlash (testhex::read (text));
        EXPECT_EQ (flash.size(), GetParam().length);
        EXPECT_EQ (bitwiseCrc (flash), GetParam().crc);
    }

    const EmbeddedImage embeddedImages[] = {
        { "VH_OC_firmware_1_91.hex", 0x9d009180, 117400, 0x1ac7 },
        { "VH_TC_firmware_1_81.hex", 0x9d009180, 224072, 0xd1d1 },
    };

    // The file's first five characters, such as VH_OC, name the test: GoogleTest allows no dot in
    // a name, and two files sharing those five would clash.
    INSTANTIATE_TEST_SUITE_P (Firmware, EmbeddedImages, ::testing::ValuesIn (embeddedImages),
                              [] (const auto& info) { return std::string (info.param.file).substr (0, 5); });
}
