/*
 * Checks the embedded pictures and the embedded typeface at the level of their file formats,
 * without decoding any pixels or glyphs. The pictures are PNG files: the code walks their chunks,
 * recomputes each checksum, and compares order, header fields and fixed sizes with one row of
 * expected values per picture. The typeface gets a single test that reads its table directory.
 * Chunk payloads are views into the embedded bytes and are not copied.
 */
#include "ResourceBytes.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace
{
    using namespace resourcetest;

    constexpr std::string_view pngSignature { "\x89PNG\r\n\x1a\n", 8 };
    // Each chunk has 4 bytes of length, 4 of type and 4 of CRC around its payload.
    constexpr size_t chunkOverhead = 12;
    constexpr size_t headerBytes = 13;
    constexpr int colourTypeRgba = 6;

    struct PictureCase
    {
        const char* name;
        const char* data;
        int size;
        int expectedSize;
        uint32_t width;
        uint32_t height;
        size_t idatChunks;
    };

    void PrintTo (const PictureCase& c, std::ostream* os) { *os << c.name; }

    const PictureCase pictures[] = {
        { "background", BinaryData::background_png, BinaryData::background_pngSize, 171396, 600, 400, 21 },
        { "icon", BinaryData::icon_png, BinaryData::icon_pngSize, 10671, 256, 256, 2 },
    };

    struct Chunk
    {
        std::string type;
        std::string_view payload;
        bool crcMatches;
    };

    /** The chunks after the signature; stops at a chunk that runs past the end. */
    std::vector<Chunk> chunksOf (std::string_view file)
    {
        std::vector<Chunk> chunks;
        // The walk expects the signature to be there but does not check it; the chunk order test
        // does.
        size_t position = pngSignature.size();

        while (position + chunkOverhead <= file.size())
        {
            const auto length = bigEndian32 (file, position);

            if (position + chunkOverhead + length > file.size())
                break;

            const auto typeAndPayload = file.substr (position + 4, 4 + length);
            // The CRC covers type and payload but not the length field. For a 13-byte IHDR at
            // position 8 it is taken over the bytes 12 to 28 and compared with the four bytes at
            // 29.
            chunks.push_back ({ std::string (typeAndPayload.substr (0, 4)), typeAndPayload.substr (4),
                                crc32 (typeAndPayload) == bigEndian32 (file, position + 8 + length) });
            position += chunkOverhead + length;
        }

        return chunks;
    }

    class PictureFile : public ::testing::TestWithParam<PictureCase>
    {
    protected:
        std::string_view file() const { return bytesOf (GetParam().data, GetParam().size); }
    };

    TEST_P (PictureFile, ChunksAreInTheCatalogueOrder)
    {
        const auto& c = GetParam();
        EXPECT_EQ (c.size, c.expectedSize);
        ASSERT_EQ (file().substr (0, pngSignature.size()), pngSignature);

        std::vector<std::string> expected { "IHDR", "bKGD", "pHYs", "tIME" };
        // The number of IDAT chunks is fixed by the row, so saving a picture again with another
        // chunk size fails even if the pixels are the same. The background has 4 + 21 + 1 = 26
        // chunks in all.
        expected.insert (expected.end(), c.idatChunks, "IDAT");
        expected.push_back ("IEND");

        const auto chunks = chunksOf (file());
        std::vector<std::string> types;
        size_t used = pngSignature.size();

        for (const auto& chunk : chunks)
        {
            types.push_back (chunk.type);
            EXPECT_TRUE (chunk.crcMatches) << chunk.type;
            used += chunkOverhead + chunk.payload.size();
        }

        EXPECT_EQ (types, expected);
        // Falls short both when data follows the last chunk and when the walk stopped early at a
        // chunk that runs past the end.
        EXPECT_EQ (used, file().size()) << "bytes after IEND";
    }

    TEST_P (PictureFile, HeaderSaysEightBitRgbaNotInterlaced)
    {
        const auto chunks = chunksOf (file());
        ASSERT_FALSE (chunks.empty());
        const auto header = chunks.front().payload;
        ASSERT_EQ (header.size(), headerBytes);

        EXPECT_EQ (bigEndian32 (header, 0), GetParam().width);
        EXPECT_EQ (bigEndian32 (header, 4), GetParam().height);
        EXPECT_EQ (header[8], 8);   // bits per channel
        EXPECT_EQ (header[9], colourTypeRgba);
        EXPECT_EQ (header[10], 0);   // deflate
        EXPECT_EQ (header[11], 0);   // adaptive filtering
        EXPECT_EQ (header[12], 0);   // not interlaced
    }

    TEST_P (PictureFile, AncillaryChunksHaveTheirFixedSizes)
    {
        // bKGD holds three 16-bit samples for a colour picture, pHYs two 32-bit
        // densities and a unit, tIME a 16-bit year and five bytes.
        const std::map<std::string, size_t> sizes { { "bKGD", 6 }, { "pHYs", 9 }, { "tIME", 7 } };

        for (const auto& chunk : chunksOf (file()))
        {
            const auto expected = sizes.find (chunk.type);

            // Chunks that are not in the map are passed over, and a missing one goes unnoticed
            // here; the chunk order test catches that.
            if (expected != sizes.end())
            {
                EXPECT_EQ (chunk.payload.size(), expected->second) << chunk.type;
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P (Catalogue, PictureFile, ::testing::ValuesIn (pictures),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (Typeface, IsATrueTypeFileWithItsTables)
    {
        const auto font = bytesOf (BinaryData::LatoRegular_ttf, BinaryData::LatoRegular_ttfSize);
        ASSERT_GE (font.size(), 12u);
        EXPECT_EQ (bigEndian32 (font, 0), 0x00010000u);   // sfnt version 1.0

        // A big-endian 16-bit count. The casts matter where char is signed, since a byte from 0x80
        // up would otherwise turn negative and spoil the result.
        const auto tableCount = (static_cast<uint8_t> (font[4]) << 8) | static_cast<uint8_t> (font[5]);
        std::vector<std::string> tags;

        // The table records follow a 12-byte header and take 16 bytes each, with the tag in the
        // first four. A count that leads beyond the end makes substr throw, which GoogleTest
        // reports as a failure.
        for (int i = 0; i < tableCount; ++i)
            tags.emplace_back (font.substr (12 + 16 * static_cast<size_t> (i), 4));

        // Only presence is asked for, so further tables and any order are accepted.
        for (const char* required : { "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post" })
            EXPECT_NE (std::find (tags.begin(), tags.end(), required), tags.end()) << required;
    }
}
