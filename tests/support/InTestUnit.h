#pragma once

#include "tests/support/IntelHex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

/*  A unit in update mode as the bootloader's own device code behaves, written apart from the
    application's codec, for the tests that drive the update against it: requests carried out
    strictly in order, one at a time; every whole request answered but the start request, in a
    whole 64-byte report with what is left of earlier answers behind it; the CRC read at the
    virtual address it is given; flash as NOR. Times are milliseconds on the test's clock. */
namespace intest
{
    using Bytes = std::vector<uint8_t>;

    //==============================================================================
    // The unit's side of the wire, written apart from the application's codec.
    inline constexpr uint8_t soh = 0x01, eot = 0x04, dle = 0x10;

    /** CRC-16/XMODEM a byte at a time, from a table of its own. */
    class Crc
    {
    public:
        Crc()
        {
            if (table[1] != 0)
                return;

            for (unsigned byte = 0; byte < 256; ++byte)
            {
                auto crc = (uint16_t) (byte << 8);

                for (int bit = 0; bit < 8; ++bit)
                    crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);

                table[byte] = crc;
            }
        }

        void add (uint8_t byte) { value = (uint16_t) ((value << 8) ^ table[(value >> 8) ^ byte]); }

        uint16_t value = 0;

    private:
        static inline std::array<uint16_t, 256> table {};
    };

    inline uint16_t crcXmodem (const Bytes& bytes)
    {
        Crc crc;

        for (auto byte : bytes)
            crc.add (byte);

        return crc.value;
    }

    /** An answer as the unit sends it: SOH, the escaped payload and CRC, EOT. */
    inline Bytes answerReport (Bytes payload)
    {
        const auto crc = crcXmodem (payload);
        payload.push_back ((uint8_t) crc);
        payload.push_back ((uint8_t) (crc >> 8));
        Bytes report { soh };

        for (auto byte : payload)
        {
            if (byte == soh || byte == eot || byte == dle)
                report.push_back (dle);

            report.push_back (byte);
        }

        report.push_back (eot);
        return report;
    }

    /** The payload of a request frame (report ID first), or empty when it is not whole. */
    inline Bytes requestPayload (const uint8_t* bytes, size_t length)
    {
        Bytes body;
        size_t at = 1;

        if (length < 2 || bytes[at++] != soh)
            return {};

        for (; at < length && bytes[at] != eot; ++at)
        {
            if (bytes[at] == dle && at + 1 < length)
                ++at;   // the escaped byte is taken as it is

            body.push_back (bytes[at]);
        }

        if (at >= length || body.size() < 3)
            return {};

        const Bytes payload (body.begin(), body.end() - 2);
        const auto crc = (uint16_t) (body[body.size() - 2] | (body.back() << 8));
        return crcXmodem (payload) == crc ? payload : Bytes {};
    }

    /** The unit's endpoint: takes a request's output reports (report ID first) until its frame
        ends, as the device code's frame assembler does. */
    class RequestAssembler
    {
    public:
        /** One report; the payload of the frame it completes, if it completes one (empty when
            that frame is not whole or its CRC is wrong). */
        std::optional<Bytes> take (const uint8_t* report, size_t length)
        {
            incoming.insert (incoming.end(), report + 1, report + length);
            bool escaped = false;

            for (size_t at = 0; at < incoming.size(); ++at)
            {
                if (! escaped && incoming[at] == eot)
                {
                    Bytes frame { 0 };
                    frame.insert (frame.end(), incoming.begin(), incoming.begin() + (long) at + 1);
                    incoming.erase (incoming.begin(), incoming.begin() + (long) at + 1);
                    return requestPayload (frame.data(), frame.size());
                }

                escaped = ! escaped && incoming[at] == dle;
            }

            return std::nullopt;
        }

        void clear() { incoming.clear(); }

    private:
        Bytes incoming;
    };

    inline uint32_t readLittleEndian (const Bytes& bytes, size_t at, size_t size)
    {
        uint32_t value = 0;

        for (size_t i = 0; i < size && at + i < bytes.size(); ++i)
            value |= (uint32_t) bytes[at + i] << (8 * i);

        return value;
    }

    inline bool isLater (uint32_t time, uint32_t than) { return (int32_t) (time - than) > 0; }

    /** What a unit that deciphers its records stores for value at address: a keyed transform
        of its own, standing for the real cipher, which nothing here knows. */
    inline uint8_t decipher (uint8_t value, uint32_t address)
    {
        constexpr uint32_t key = 0x2545f491u;
        return (uint8_t) (value ^ (uint8_t) ((address ^ (address >> 11)) * key >> 23) ^ 0xc3);
    }

    //==============================================================================
    /** Program flash by physical address: a window over the pages an image writes, and a
        map for whatever lands outside it. */
    class Flash
    {
    public:
        static constexpr uint32_t pageSize = 0x100;

        Flash() = default;

        Flash (uint32_t first, uint32_t last, uint8_t fill)
            : base (first & ~(pageSize - 1)), bytes ((size_t) ((last - base) | (pageSize - 1)) + 1, fill)
        {
        }

        void erase()
        {
            std::fill (bytes.begin(), bytes.end(), (uint8_t) 0xff);
            outside.clear();
        }

        uint8_t& operator[] (uint32_t address)
        {
            return address - base < bytes.size() ? bytes[address - base] : outside.try_emplace (address, (uint8_t) 0xff).first->second;
        }

        uint8_t read (uint32_t address) const
        {
            if (address - base < bytes.size())
                return bytes[address - base];

            const auto found = outside.find (address);
            return found == outside.end() ? (uint8_t) 0xff : found->second;
        }

        bool operator== (const Flash& other) const
        {
            const auto erased = [] (const std::map<uint32_t, uint8_t>& cells) {
                return std::all_of (cells.begin(), cells.end(), [] (const auto& cell) { return cell.second == 0xff; });
            };

            return base == other.base && bytes == other.bytes && erased (outside) && erased (other.outside);
        }

        bool operator!= (const Flash& other) const { return ! (*this == other); }

    private:
        uint32_t base = 0;
        std::vector<uint8_t> bytes;
        std::map<uint32_t, uint8_t> outside;
    };

    //==============================================================================
    /** Where one request's answer goes wrong. */
    struct AnswerFault
    {
        bool lose = false;
        bool cutShort = false;
        std::optional<uint32_t> notBefore;   // a late answer: the unit is busy with it until then
    };

    /** A unit in update mode, as the bootloader's own device code behaves. */
    class Unit
    {
    public:
        /** An input report's size: every answer fills one. */
        static constexpr size_t reportSize = 64;

        struct Answer
        {
            uint32_t at;
            Bytes report;
            uint8_t code;
            int request;   // the host's write it answers
            bool whole;    // not cut short: it carries what it answers
        };

        /** A bit that never programs: it stays 1 however often it is written 0. */
        struct StuckBit
        {
            uint32_t address = 0;
            uint8_t mask = 0;
        };

        /** How the unit stores a record's data. */
        enum class Storage
        {
            asSent,      // as the bootloader's generic device code does
            deciphered   // as a real unit does with an image enciphered for it
        };

        /** A unit whose flash holds an older firmware (bits a new one may need set); one
            without the check ignores the read-CRC request, as an unknown command. */
        Unit (Flash oldFirmware, std::optional<StuckBit> stuckBit, bool answersCheck, uint32_t nowMs, Storage storage = Storage::asSent)
            : flash (std::move (oldFirmware)), stuck (stuckBit), hasCheck (answersCheck), deciphers (storage == Storage::deciphered),
              busyUntil (nowMs)
        {
        }

        /** The host's write number request reaches the unit at now. */
        void take (const Bytes& payload, int request, uint32_t now, const AnswerFault& fault)
        {
            if (! present || started || payload.empty())
                return;

            const auto code = payload[0];
            const auto begin = isLater (busyUntil, now) ? busyUntil : now;
            auto done = begin + durationMs (code);

            if (fault.notBefore && isLater (*fault.notBefore, done))
                done = *fault.notBefore;

            busyUntil = done;
            Bytes answer { code };

            switch (code)
            {
                case 1: answer = { code, model, variant }; break;
                case 2: flash.erase(); break;
                case 3: program (payload); break;
                case 4:
                    if (! hasCheck)
                        return;   // an unknown command: no answer
                    answer = checksum (payload);
                    break;
                case 5: started = true; return;   // leaves update mode: never answered
                default: return;
            }

            if (fault.lose)
                return;

            if (fault.cutShort)
                answer.resize (1);

            // An answer cut short to its code carries no CRC: it answers nothing.
            if (code == 4 && ! fault.cutShort)
                ++checkAnswersProduced;

            answers.push_back ({ done, fill (answerReport (answer)), code, request, ! fault.cutShort });
        }

        void unplug()
        {
            present = false;
            answers.clear();
        }

        const Flash& readBack() const { return flash; }

        std::deque<Answer> answers;   // in the order the unit sends them
        bool present = true;
        bool started = false;
        int checkAnswersProduced = 0;   // whole read-CRC answers sent or on their way, lost ones not counted
        int overfullRequests = 0;       // program requests of more than two records: the rest were not taken
        uint8_t model = 4, variant = 1;

    private:
        static uint32_t durationMs (uint8_t code)
        {
            switch (code)
            {
                case 2: return 1200;   // an erase takes its time
                case 3: return 2;
                case 4: return 5;
                default: return 1;
            }
        }

        void program (const Bytes& payload)
        {
            // Every record in the request, each checked by its own checksum; a bad one is skipped.
            // Built for two records a request, as the protocol sends them: more are not taken.
            constexpr int recordsTaken = 2;
            int records = 0;

            for (size_t at = 1; at + 5 <= payload.size(); ++records)
            {
                if (records == recordsTaken)
                {
                    ++overfullRequests;
                    return;
                }

                const size_t count = payload[at];
                const auto end = at + 5 + count;

                if (end > payload.size())
                    return;

                uint8_t sum = 0;

                for (auto i = at; i < end; ++i)
                    sum = (uint8_t) (sum + payload[i]);

                const auto type = payload[at + 3];
                const auto offset = (uint32_t) ((payload[at + 1] << 8) | payload[at + 2]);

                if (sum == 0 && type == 0x04 && count == 2)
                    base = (uint32_t) ((payload[at + 4] << 24) | (payload[at + 5] << 16));
                else if (sum == 0 && type == 0x02 && count == 2)
                    base = (uint32_t) (((payload[at + 4] << 8) | payload[at + 5]) << 4);
                else if (sum == 0 && type == 0x00)
                    for (size_t i = 0; i < count; ++i)
                        write (base + offset + (uint32_t) i, payload[at + 4 + i]);

                at = end;
            }
        }

        void write (uint32_t address, uint8_t value)
        {
            constexpr uint32_t programFlash = 0x1d000000;
            constexpr uint32_t programFlashSize = 512 * 1024;

            // Boot flash, configuration words and whatever is not program flash are refused.
            if (address - programFlash >= programFlashSize)
                return;

            auto& cell = flash[address];
            cell = (uint8_t) (cell & (deciphers ? decipher (value, address) : value));   // programming only clears bits

            if (stuck && stuck->address == address)
                cell = (uint8_t) (cell | stuck->mask);
        }

        Bytes checksum (const Bytes& payload) const
        {
            // The unit reads memory at the address it is given: a virtual one (KSEG0 or KSEG1)
            // reaches the flash; a physical one reads whatever else is mapped there.
            constexpr uint32_t virtualSegments = 0x80000000, physicalMask = 0x1fffffff;
            constexpr uint8_t notFlash = 0x00;
            const auto address = readLittleEndian (payload, 1, 4);
            const auto start = address & physicalMask;
            const auto length = readLittleEndian (payload, 5, 4);
            const bool reachesFlash = (address & virtualSegments) != 0;
            Crc crc;

            for (uint32_t i = 0; i < length; ++i)
                crc.add (reachesFlash ? flash.read (start + i) : notFlash);

            return { 4, (uint8_t) crc.value, (uint8_t) (crc.value >> 8) };
        }

        /** The answer in the transmit buffer, which is never cleared: bytes behind it are what
            was left of earlier, longer answers. */
        Bytes fill (const Bytes& frame)
        {
            std::copy_n (frame.begin(), std::min (frame.size(), reportSize), transmitBuffer.begin());
            return Bytes (transmitBuffer.begin(), transmitBuffer.end());
        }

        Flash flash;
        const std::optional<StuckBit> stuck;
        const bool hasCheck;
        const bool deciphers;
        uint32_t base = 0;
        uint32_t busyUntil = 0;
        std::array<uint8_t, reportSize> transmitBuffer {};
    };

    struct Image
    {
        std::string text;
        size_t bytesWritten = 0;            // data bytes below the boot flash
        Flash oldFirmware;                  // what the unit holds before the update
        Flash flash;                        // what it holds after a right one
        std::optional<Unit::StuckBit> stuckBit;   // a bit both the image and its deciphered form clear
        Flash flashWithStuckBit;            // what a right update leaves on a unit with that bit
        Flash deciphered;                   // what a right one leaves on a unit that deciphers
        Flash decipheredWithStuckBit;
        uint32_t spanFirst = 0, spanLast = 0;   // the lowest and highest address written below the boot flash
        uint16_t imageCrc = 0;              // the CRC of the image's own bytes over that span
        uint16_t deviceCrc = 0;             // what a deciphering unit answers once written right: the maker's figure

        /** The CRC over the image's span of what flash holds, erased bytes as 0xFF. */
        uint16_t spanCrc (const Flash& flashToRead) const
        {
            Crc crc;

            for (auto address = spanFirst;; ++address)
            {
                crc.add (flashToRead.read (address));

                if (address == spanLast)
                    return crc.value;
            }
        }
    };

    inline Image imageOf (std::string text)
    {
        Image image;
        image.text = std::move (text);
        std::map<uint32_t, uint8_t> written;

        for (const auto& [address, value] : testhex::read (image.text).flash)
            if (address < 0x1fc00000)
                written[address] = value;

        image.bytesWritten = written.size();
        // An older firmware of all zero bits: an erase left out would show.
        image.oldFirmware = Flash (written.begin()->first, written.rbegin()->first, 0x00);
        image.spanFirst = written.begin()->first;
        image.spanLast = written.rbegin()->first;
        image.flash = Flash (image.spanFirst, image.spanLast, 0xff);
        image.deciphered = image.flash;

        for (const auto& [address, value] : written)
        {
            image.flash[address] = value;
            image.deciphered[address] = decipher (value, address);
        }

        // A bit the image clears, deciphered or not, in the middle of what it writes.
        auto middle = written.begin();
        std::advance (middle, (long) written.size() / 2);

        for (auto at = middle; at != written.end() && ! image.stuckBit; ++at)
            for (int bit = 0; bit < 8 && ! image.stuckBit; ++bit)
                if (((at->second | decipher (at->second, at->first)) & (1 << bit)) == 0)
                    image.stuckBit = Unit::StuckBit { at->first, (uint8_t) (1 << bit) };

        image.flashWithStuckBit = image.flash;
        image.decipheredWithStuckBit = image.deciphered;

        if (image.stuckBit)
        {
            image.flashWithStuckBit[image.stuckBit->address] |= image.stuckBit->mask;
            image.decipheredWithStuckBit[image.stuckBit->address] |= image.stuckBit->mask;
        }

        image.imageCrc = image.spanCrc (image.flash);
        image.deviceCrc = image.spanCrc (image.deciphered);
        return image;
    }

    //==============================================================================
    /** A small image made here, four program requests: an address record and data; data and
        the next 64 KiB page's address (a repeat of that request must still write its data
        where the first did); data and the boot flash's address; a configuration word the unit
        never writes and the end. */
    inline const Image& smallImage()
    {
        static const Image image = imageOf (testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 })
                                            + testhex::line (testhex::data, 0xffe0, testhex::Bytes (16, 0x5a))
                                            + testhex::line (testhex::data, 0xfff0, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0 })
                                            + testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x01 })
                                            + testhex::line (testhex::data, 0x0000, testhex::Bytes (8, 0x0f))
                                            + testhex::line (testhex::extendedLinearAddress, 0, { 0x1f, 0xc0 })
                                            + testhex::line (testhex::data, 0x2ff0, { 0x00, 0x00, 0x00, 0x00 })
                                            + testhex::endOfFileLine());
        return image;
    }
}
