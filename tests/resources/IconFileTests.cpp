/*
 * Checks the Windows icon file on disk by reading its directory and looking at the images it
 * points to. The fixture loads the file and parses it before each test, and the images are views
 * into the loaded string. An unreadable or damaged file gives an empty list, which is why every
 * test first asserts four images before it indexes them. The tests then cover the directory
 * fields, the layout of the three bitmaps, the embedded PNG and the gapless placing of the data.
 */
#include "ResourceBytes.h"
#include "tests/support/TestPaths.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using namespace resourcetest;

    constexpr size_t directoryBytes = 6;
    constexpr size_t entryBytes = 16;
    constexpr size_t bitmapHeaderBytes = 40;
    constexpr uint32_t iconResourceType = 1;

    struct IconImage
    {
        uint32_t width, height, planes, bitCount;
        std::string_view data;
    };

    /** The images of an .ico file as its directory lists them; empty if the directory
        or an image lies outside the file. */
    std::vector<IconImage> imagesOf (std::string_view file)
    {
        std::vector<IconImage> images;

        if (file.size() < directoryBytes || littleEndian (file, 0, 2) != 0 || littleEndian (file, 2, 2) != iconResourceType)
            return images;

        const auto count = littleEndian (file, 4, 2);

        for (size_t i = 0; i < count; ++i)
        {
            const auto entry = directoryBytes + entryBytes * i;

            // One entry outside the file discards the images already collected, so a caller gets
            // the full list or none.
            if (entry + entryBytes > file.size())
                return {};

            const auto size = littleEndian (file, entry + 8, 4);
            const auto offset = littleEndian (file, entry + 12, 4);

            // Added as size_t, so with a 64-bit size_t two large 32-bit values cannot wrap round
            // and pass the check.
            if (size_t { offset } + size > file.size())
                return {};

            // A width or height of 0 in the directory means 256.
            const auto width = littleEndian (file, entry, 1);
            const auto height = littleEndian (file, entry + 1, 1);
            images.push_back ({ width == 0 ? 256 : width, height == 0 ? 256 : height,
                                littleEndian (file, entry + 4, 2), littleEndian (file, entry + 6, 2),
                                file.substr (offset, size) });
        }

        return images;
    }

    class WindowsIcon : public ::testing::Test
    {
    protected:
        // Must stay declared before images: members are initialised in this order, and the views
        // in images point into this string.
        const std::string file = readFile (testpaths::windowsIconFile);
        const std::vector<IconImage> images = imagesOf (file);
    };

    TEST_F (WindowsIcon, HoldsFourSizesWith32BitsEach)
    {
        ASSERT_FALSE (file.empty()) << "cannot read " << testpaths::windowsIconFile;
        ASSERT_EQ (images.size(), 4u);

        const uint32_t sizes[] = { 16, 32, 48, 256 };

        for (size_t i = 0; i < images.size(); ++i)
        {
            EXPECT_EQ (images[i].width, sizes[i]);
            EXPECT_EQ (images[i].height, sizes[i]);
            EXPECT_EQ (images[i].planes, 1u);
            EXPECT_EQ (images[i].bitCount, 32u);
        }
    }

    TEST_F (WindowsIcon, SmallSizesAre32BitBitmapsWithMask)
    {
        ASSERT_EQ (images.size(), 4u);

        for (size_t i = 0; i < 3; ++i)
        {
            const auto& image = images[i];
            const auto n = image.width;
            // Mask rows have one bit per pixel and are padded to 4 bytes: a width of 16 gives 4
            // bytes, 48 gives (48 + 31) / 32 * 4 = 8.
            const auto maskStride = (n + 31) / 32 * 4;
            ASSERT_GE (image.data.size(), bitmapHeaderBytes);

            EXPECT_EQ (littleEndian (image.data, 0, 4), bitmapHeaderBytes);
            EXPECT_EQ (littleEndian (image.data, 4, 4), n);
            EXPECT_EQ (littleEndian (image.data, 8, 4), 2 * n);   // colour rows, then mask rows
            EXPECT_EQ (littleEndian (image.data, 12, 2), 1u);
            EXPECT_EQ (littleEndian (image.data, 14, 2), 32u);
            EXPECT_EQ (littleEndian (image.data, 16, 4), 0u);   // uncompressed
            // For 16 pixels this is 40 + 16 * 16 * 4 + 4 * 16 = 1128 bytes.
            EXPECT_EQ (image.data.size(), bitmapHeaderBytes + n * n * 4 + maskStride * n);
        }
    }

    TEST_F (WindowsIcon, LargestSizeIsTheIconPngItself)
    {
        ASSERT_EQ (images.size(), 4u);
        EXPECT_EQ (images[3].data, bytesOf (BinaryData::icon_png, BinaryData::icon_pngSize));
    }

    TEST_F (WindowsIcon, ImagesDoNotOverlap)
    {
        ASSERT_EQ (images.size(), 4u);
        size_t expectedOffset = directoryBytes + entryBytes * images.size();

        for (const auto& image : images)
        {
            // Each image must start where the one before it ended, the first right behind the
            // directory at 6 + 4 * 16 = 70. This asks for directory order without gaps, which is
            // more than no overlap.
            EXPECT_EQ (static_cast<size_t> (image.data.data() - file.data()), expectedOffset);
            expectedOffset += image.data.size();
        }

        EXPECT_EQ (expectedOffset, file.size());
    }
}
