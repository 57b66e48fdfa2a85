// Fuzz target: the receive assembler, fed as the connection's worker feeds it. The input is
// a script of reads; after each read a completed frame is taken and acted on as the worker
// does. A small reference assembler written from the protocol's rules checks every step.

#include "bootloader/core/FrameCodec.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
    // What hid_read is given room for in the connection; an input report holds 64.
    constexpr size_t readBufferSize = 245;

    // Script opcodes; any other byte b is a read of b % 100 bytes taken from the script.
    constexpr uint8_t failedRead = 0xff;     // hid_read's -1
    constexpr uint8_t emptyRead = 0xfe;      // 0: nothing waiting
    constexpr uint8_t longRead = 0xfd;       // next byte n: a read of 100 + n % 146 bytes
    constexpr uint8_t negativeRead = 0xfc;   // next byte n: the result -(1 + n), or INT_MIN for 0xff
    constexpr uint8_t slowReader = 0xfb;     // the next completed frame stays unread over one more read

    /** The assembler as the protocol states it, written plainly: the oracle. */
    struct ReferenceAssembler
    {
        std::vector<uint8_t> held;
        bool complete = false;
        bool escaped = false;

        void take (const uint8_t* bytes, int count)
        {
            if (count <= 0 || count >= 100)
                return;

            for (int i = 0; i < count && ! complete; ++i)
            {
                if (held.size() >= 253)
                    held.clear();

                const auto byte = bytes[i];

                if (escaped || (byte != 0x01 && byte != 0x04 && byte != 0x10))
                {
                    held.push_back (byte);
                    escaped = false;
                }
                else if (byte == 0x01)
                {
                    held.clear();
                }
                else if (byte == 0x10)
                {
                    escaped = true;
                }
                else if (held.size() > 2 && checks())
                {
                    complete = true;
                }
            }
        }

        bool checks() const
        {
            uint16_t crc = 0;

            for (size_t i = 0; i + 2 < held.size(); ++i)
            {
                crc = (uint16_t) (crc ^ (held[i] << 8));

                for (int bit = 0; bit < 8; ++bit)
                    crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);
            }

            return crc == (held[held.size() - 2] | (held[held.size() - 1] << 8));
        }
    };

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    void agree (const FrameAssembler& assembler, const ReferenceAssembler& reference)
    {
        require (assembler.isComplete() == reference.complete);
        require (assembler.length() == reference.held.size());
        require (assembler.length() <= FrameCodec::rxLimit);
        require (std::equal (reference.held.begin(), reference.held.end(), assembler.frame()));
    }

    /** What the worker does with a finished answer: it takes it, then reads its code and its
        data bytes (everything before the two CRC bytes) into a request of its own. */
    void takeAnswer (FrameAssembler& assembler)
    {
        const auto length = assembler.length();
        require (length > FrameCodec::crcSize && length <= FrameCodec::rxLimit);
        require (crc16 (assembler.frame(), (uint32_t) (length - FrameCodec::crcSize)) == (assembler.frame()[length - 2] | (assembler.frame()[length - 1] << 8)));

        // Sized exactly, so that a read past the answer's data is caught.
        std::vector<uint8_t> answer (assembler.frame(), assembler.frame() + (length - FrameCodec::crcSize));
        volatile uint8_t code = answer.front();
        (void) code;

        assembler.clearComplete();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FrameAssembler assembler;
    ReferenceAssembler reference;
    std::array<uint8_t, readBufferSize> buffer {};   // like the worker's, reused read after read
    size_t at = 0;
    bool slow = false;

    const auto next = [&] { return at < size ? data[at++] : (uint8_t) 0; };

    while (at < size)
    {
        const auto op = next();
        int count = 0;

        switch (op)
        {
            case failedRead: count = -1; break;
            case emptyRead: count = 0; break;
            case longRead: count = 100 + next() % 146; break;
            case negativeRead:
            {
                const auto n = next();
                count = n == 0xff ? INT_MIN : -(1 + (int) n);
                break;
            }
            case slowReader: slow = true; continue;
            default: count = op % 100; break;
        }

        // A read fills the front of the buffer; what it did not fill is left from before.
        if (count > 0)
        {
            const auto fresh = std::min ({ (size_t) count, size - at, buffer.size() });
            std::memcpy (buffer.data(), data + at, fresh);
            at += fresh;
        }

        const std::vector<uint8_t> heldBefore (assembler.frame(), assembler.frame() + assembler.length());
        const bool wasComplete = assembler.isComplete();

        assembler.buildRxFrame (buffer.data(), count);
        reference.take (buffer.data(), count);
        agree (assembler, reference);

        // A frame waiting for its reader never changes under it.
        if (wasComplete)
            require (heldBefore.size() == assembler.length() && std::equal (heldBefore.begin(), heldBefore.end(), assembler.frame()));

        if (assembler.isComplete())
        {
            if (slow)
            {
                slow = false;
                continue;
            }

            takeAnswer (assembler);
            reference.complete = false;
        }
    }

    return 0;
}
