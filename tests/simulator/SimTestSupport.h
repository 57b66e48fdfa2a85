#pragma once

#include "simulator/SimulatedUnit.h"

#include <hidapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

/*  Test-side helpers for talking to the simulated unit through hidapi's C API. The
    encoder and decoder here are deliberately tiny and share no code with the unit's
    own framing (or with the application's codec).
*/
namespace simtest
{
    using Bytes = std::vector<uint8_t>;

    constexpr uint8_t soh = 0x01, eot = 0x04, dle = 0x10;
    constexpr size_t reportSize = 64;
    constexpr int readBufferSize = 245;   // what the application reads into

    // The three fixed requests, as the application writes them.
    const Bytes identifyFrame { 0x00, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04 };
    const Bytes eraseFrame { 0x00, 0x01, 0x02, 0x42, 0x20, 0x04 };
    const Bytes startFrame { 0x00, 0x01, 0x05, 0xA5, 0x50, 0x04 };

    /** CRC-16/XMODEM in the byte-wise shift form (no loop over bits, no table). */
    inline uint16_t crc16 (const Bytes& data)
    {
        uint16_t crc = 0;

        for (auto byte : data)
        {
            crc = static_cast<uint16_t> ((crc >> 8) | (crc << 8));
            crc ^= byte;
            crc ^= static_cast<uint16_t> ((crc & 0xff) >> 4);
            crc ^= static_cast<uint16_t> (crc << 12);
            crc ^= static_cast<uint16_t> ((crc & 0xff) << 5);
        }

        return crc;
    }

    /** Report ID 0, SOH, escaped payload and CRC, EOT. */
    inline Bytes requestFrame (const Bytes& payload)
    {
        auto body = payload;
        const auto crc = crc16 (payload);
        body.push_back (static_cast<uint8_t> (crc & 0xff));
        body.push_back (static_cast<uint8_t> (crc >> 8));

        Bytes frame { 0x00, soh };

        for (auto byte : body)
        {
            if (byte == soh || byte == eot || byte == dle)
                frame.push_back (dle);

            frame.push_back (byte);
        }

        frame.push_back (eot);
        return frame;
    }

    /** One Intel HEX record as the unit receives it: count, address, type, data, checksum. */
    inline Bytes record (uint8_t type, uint16_t offset, const Bytes& data, bool spoilChecksum = false)
    {
        Bytes bytes { static_cast<uint8_t> (data.size()), static_cast<uint8_t> (offset >> 8),
                      static_cast<uint8_t> (offset & 0xff), type };

        for (auto byte : data)
            bytes.push_back (byte);

        unsigned sum = 0;

        for (auto byte : bytes)
            sum += byte;

        bytes.push_back (static_cast<uint8_t> ((0x100 - (sum & 0xff)) & 0xff) ^ (spoilChecksum ? 0x01 : 0x00));
        return bytes;
    }

    inline Bytes dataRecord (uint16_t offset, const Bytes& data) { return record (0x00, offset, data); }
    inline Bytes linearAddress (uint16_t upper) { return record (0x04, 0, { static_cast<uint8_t> (upper >> 8), static_cast<uint8_t> (upper & 0xff) }); }
    inline Bytes endOfFile() { return record (0x01, 0, {}); }

    /** A program request's payload: code 3 and the records back to back. */
    inline Bytes programPayload (const std::vector<Bytes>& records)
    {
        Bytes payload { 0x03 };

        for (const auto& r : records)
            payload.insert (payload.end(), r.begin(), r.end());

        return payload;
    }

    /** An answer read off the wire: the frame's unescaped body between SOH and EOT. */
    struct Decoded
    {
        bool complete = false;   // an SOH and a later unescaped EOT were found
        bool crcMatches = false;
        Bytes payload;   // code and data, CRC removed
    };

    inline Decoded decodeAnswer (const Bytes& bytes)
    {
        Decoded result;
        Bytes body;
        bool started = false, escaped = false;

        for (auto byte : bytes)
        {
            if (! started)
            {
                started = byte == soh;
                continue;
            }

            if (! escaped && byte == eot)
            {
                result.complete = body.size() >= 3;

                if (result.complete)
                {
                    result.payload.assign (body.begin(), body.end() - 2);
                    result.crcMatches = crc16 (result.payload) == (body[body.size() - 2] | (body.back() << 8));
                }

                return result;
            }

            if (! escaped && byte == dle)
            {
                escaped = true;
                continue;
            }

            escaped = false;
            body.push_back (byte);
        }

        return result;
    }

    //==============================================================================
    /** Configures a fresh unit and opens it the way the application does. */
    class SimulatedUnitTest : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            closeDevice();
            hid_exit();
        }

        /** Resets the unit with config, then enumerates and opens it non-blocking. */
        void start (const simunit::Config& config = {})
        {
            simunit::configure (config);
            openDevice();
        }

        void openDevice()
        {
            auto* list = hid_enumerate (0x04D8, 0xF045);
            ASSERT_NE (list, nullptr);
            device = hid_open_path (list->path);
            hid_free_enumeration (list);
            ASSERT_NE (device, nullptr);
            ASSERT_EQ (hid_set_nonblocking (device, 1), 0);
        }

        void closeDevice()
        {
            if (device != nullptr)
                hid_close (device);

            device = nullptr;
        }

        /** From another thread: waits until a read has begun since readsBefore had, so that
            what the thread does next meets a read already under way. */
        static void waitForARead (unsigned readsBefore)
        {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (20);

            while (simunit::summary().readsBegun <= readsBefore && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            EXPECT_GT (simunit::summary().readsBegun, readsBefore) << "the read never began";
        }

        /** Writes raw bytes; returns hid_write's result. */
        int write (const Bytes& bytes) { return hid_write (device, bytes.data(), bytes.size()); }

        /** Encodes and writes one request. */
        int send (const Bytes& payload) { return write (requestFrame (payload)); }

        /** One read into the application's buffer size; the bytes read, empty when none,
            and readResult holds hid_read's result.
        */
        Bytes readReport (int timeoutMs = 0)
        {
            Bytes buffer (readBufferSize, 0xEE);
            readResult = hid_read_timeout (device, buffer.data(), buffer.size(), timeoutMs);
            buffer.resize (static_cast<size_t> (std::max (readResult, 0)));
            return buffer;
        }

        /** Sends a request and decodes the answer that is ready at once; empty when there
            is none or its CRC does not match.
        */
        Bytes exchange (const Bytes& payload)
        {
            EXPECT_EQ (send (payload), static_cast<int> (requestFrame (payload).size()));
            const auto answer = decodeAnswer (readReport());
            return answer.crcMatches ? answer.payload : Bytes {};
        }

        hid_device* device = nullptr;
        int readResult = 0;
    };
}
