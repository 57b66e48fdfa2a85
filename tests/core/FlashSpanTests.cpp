#include "bootloader/core/FlashSpan.h"
#include "bootloader/core/IntelHex.h"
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

    TEST (FlashSpan, SegmentAddressesAndDataCrossing64KiB)
    {
        using namespace testhex;
        const auto text = line (extendedSegmentAddress, 0, { 0x10, 0x00 }) + line (data, 0xfffe, { 1, 2, 3, 4 })   // 0x1fffe..0x20001
                          + endOfFileLine();
        const auto span = spanOf (text);

        EXPECT_EQ (span.start, 0x1fffeu);
        EXPECT_EQ (span.length, 4u);
        EXPECT_EQ (span.crc, bitwiseCrc ({ 1, 2, 3, 4 }));
    }

    TEST (FlashSpan, AnImageWithAFaultGivesAnEmptySpan)
    {
        // Once a bad line was skipped and the CRC taken of the rest, while the records sent
        // stopped at it: now an image that cannot be sent has no span to check.
        using namespace testhex;
        auto badChecksum = line (data, 0x0000, { 0xaa });
        badChecksum[badChecksum.size() - 3] ^= 1;
        const auto good = line (extendedSegmentAddress, 0, { 0x10, 0x00 }) + line (data, 0xfffe, { 1, 2, 3, 4 });
        ASSERT_FALSE (spanOf (good + endOfFileLine()).isEmpty());

        for (const auto& text : { good + badChecksum + endOfFileLine(), good + "not a record\r\n" + endOfFileLine(),
                                  good + endOfFileLine() + line (data, 0x0010, { 7 }), good })
            EXPECT_TRUE (spanOf (text).isEmpty()) << text;
    }

    TEST (FlashSpan, AnImageWithNoProgramFlashGivesAnEmptySpan)
    {
        using namespace testhex;

        for (const auto& text : { endOfFileLine(), line (extendedLinearAddress, 0, { 0x1f, 0xc0 }) + line (data, 0, { 1 }) + endOfFileLine() })
            EXPECT_TRUE (spanOf (text).isEmpty()) << text;
    }

    TEST (FlashSpan, LongGapsAreErasedBytesInTheCrc)
    {
        // Gaps are fed to the CRC without a buffer of their size: short ones byte by byte, long
        // ones by squaring. Either side of where one gives way to the other, and far beyond.
        using namespace testhex;

        for (const uint32_t gap : { 1u, 4095u, 4096u, 4097u, 65536u, 1000003u })
        {
            const auto secondAt = 0x1d000000u + 2 + gap;
            const auto text = line (extendedLinearAddress, 0, { 0x1d, 0x00 }) + line (data, 0, { 0x12, 0x34 })
                              + line (extendedLinearAddress, 0, { (uint8_t) (secondAt >> 24), (uint8_t) (secondAt >> 16) })
                              + line (data, (uint16_t) secondAt, { 0x56 }) + endOfFileLine();
            const auto span = spanOf (text);

            Bytes flash (2 + gap + 1, 0xff);
            flash.front() = 0x12;
            flash[1] = 0x34;
            flash.back() = 0x56;

            EXPECT_EQ (span.start, 0x1d000000u) << gap;
            EXPECT_EQ (span.length, flash.size()) << gap;
            EXPECT_EQ (span.crc, bitwiseCrc (flash)) << gap;
        }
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

        const auto image = HexImage::read (text.data(), text.size());
        EXPECT_FALSE (image.getFault().has_value()) << image.getFault()->line << ": " << image.getFault()->what;
        EXPECT_EQ (image.getSpan().crc, GetParam().crc);

        const auto span = spanOf (text);
        EXPECT_EQ (span.virtualStart(), GetParam().virtualStart);
        EXPECT_EQ (span.length, GetParam().length);
        EXPECT_EQ (span.crc, GetParam().crc);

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
