#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Small readers shared by the catalogue tests. They are written here from the file
// formats, independently of the tools that produce the files.
namespace resourcetest
{
    /** The bytes of a compiled-in resource. */
    inline std::string_view bytesOf (const char* data, int size)
    {
        return { data, static_cast<size_t> (size) };
    }

    /** Splits a text at CR LF; a text that ends in CR LF gives no empty last line. */
    inline std::vector<std::string_view> splitLines (std::string_view text)
    {
        std::vector<std::string_view> lines;
        size_t start = 0;

        while (start < text.size())
        {
            const auto end = text.find ("\r\n", start);

            if (end == std::string_view::npos)
            {
                lines.push_back (text.substr (start));
                break;
            }

            lines.push_back (text.substr (start, end - start));
            start = end + 2;
        }

        return lines;
    }

    /** Big-endian 32-bit value at a byte offset. */
    inline uint32_t bigEndian32 (std::string_view bytes, size_t offset)
    {
        uint32_t value = 0;

        for (size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<uint8_t> (bytes[offset + i]);

        return value;
    }

    /** Little-endian value of `count` bytes at a byte offset. */
    inline uint32_t littleEndian (std::string_view bytes, size_t offset, size_t count)
    {
        uint32_t value = 0;

        for (size_t i = count; i-- > 0;)
            value = (value << 8) | static_cast<uint8_t> (bytes[offset + i]);

        return value;
    }

    /** CRC-32 as PNG chunks carry it (reflected, polynomial 0xEDB88320). */
    inline uint32_t crc32 (std::string_view bytes)
    {
        uint32_t crc = 0xffffffffu;

        for (const auto c : bytes)
        {
            crc ^= static_cast<uint8_t> (c);

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }

        return crc ^ 0xffffffffu;
    }

    /** The whole of a file, or an empty string if it cannot be read. */
    inline std::string readFile (const char* path)
    {
        std::ifstream in (path, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }
}
