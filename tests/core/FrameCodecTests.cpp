#include "bootloader/core/FrameCodec.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;

    Bytes bytesOf (const std::string& text) { return Bytes (text.begin(), text.end()); }

    // The first argument is taken by value, so the shared constants passed in stay as they are.
    Bytes concat (Bytes a, const Bytes& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }

    Bytes repeat (uint8_t value, size_t count) { return Bytes (count, value); }

    void feed (FrameAssembler& assembler, const Bytes& read)
    {
        assembler.buildRxFrame (read.data(), (int) read.size());
    }

    /** Feeds bytes in reads of at most one 64-byte report, as the device delivers them. */
    void feedInReports (FrameAssembler& assembler, const Bytes& bytes)
    {
        constexpr size_t reportSize = 64;

        // The last report is cut to what is left. At 64 bytes each read also stays below the size
        // at which the assembler discards a read whole.
        for (size_t start = 0; start < bytes.size(); start += reportSize)
            feed (assembler, Bytes (bytes.begin() + (long) start,
                                    bytes.begin() + (long) std::min (start + reportSize, bytes.size())));
    }

    // Copies what has been collected so far, complete or not: unescaped payload and CRC, without
    // SOH and EOT.
    Bytes held (const FrameAssembler& assembler)
    {
        return Bytes (assembler.frame(), assembler.frame() + assembler.length());
    }

    /** The frame as encodeFrame builds it, or empty when it refuses. */
    Bytes encode (const Bytes& payload)
    {
        // The payload must fit this array, since the copy below checks no bounds, and encodeFrame
        // then appends the two CRC bytes in the same array.
        TxPayload txPayload {};
        TxFrame txFrame {};
        std::copy (payload.begin(), payload.end(), txPayload.begin());
        const auto length = encodeFrame (txPayload, (uint16_t) payload.size(), txFrame);
        return Bytes (txFrame.begin(), txFrame.begin() + length);
    }

    /** The bytes a read returns for a written frame: hidapi strips the report ID. */
    Bytes onTheWire (const Bytes& frame) { return Bytes (frame.begin() + 1, frame.end()); }

    // Builds the body an assembler should hold after a good frame. For the payload 0x01 the CRC is
    // 0x1021, so the result is 0x01, 0x21, 0x10.
    Bytes withCrc (Bytes payload)
    {
        const auto crc = crc16 (payload.data(), (uint32_t) payload.size());
        payload.push_back ((uint8_t) (crc & 0xff));
        payload.push_back ((uint8_t) (crc >> 8));
        return payload;
    }

    bool isControl (uint8_t byte)
    {
        return byte == FrameCodec::soh || byte == FrameCodec::eot || byte == FrameCodec::dle;
    }

    // SOH; code 0x01, data 0x04 and 0x01, each escaped; CRC 0xEBD5 low byte first; EOT.
    const Bytes identifyAnswer { 0x01, 0x10, 0x01, 0x10, 0x04, 0x10, 0x01, 0xD5, 0xEB, 0x04 };
    // What is left of the answer once SOH, EOT and the three DLEs are gone.
    const Bytes identifyAnswerBody { 0x01, 0x04, 0x01, 0xD5, 0xEB };
    // The CRC's low byte is one too high, so framing and escapes are in order and the CRC check
    // alone can turn it down.
    const Bytes identifyAnswerBadCrc { 0x01, 0x10, 0x01, 0x10, 0x04, 0x10, 0x01, 0xD6, 0xEB, 0x04 };

    //==============================================================================
    struct CrcCase
    {
        const char* name;
        Bytes data;
        uint16_t crc;
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
    // type. A failing case is then shown by name and not as raw bytes.
    void PrintTo (const CrcCase& c, std::ostream* os) { *os << c.name; }

    // The CRC starts at 0 with no final inversion, which is why empty data gives 0. It also makes
    // single bytes combine by XOR: 0x04 gives 0x4084 and 0x01 gives 0x1021, so 0x05 gives 0x50A5.
    const CrcCase crcCases[] = {
        { "empty", {}, 0x0000 },
        { "checkValue", bytesOf ("123456789"), 0x31C3 },   // the published CRC-16/XMODEM check value
        { "identify", { 0x01 }, 0x1021 },
        { "erase", { 0x02 }, 0x2042 },
        { "startApp", { 0x05 }, 0x50A5 },
        { "identifyReply", { 0x01, 0x04, 0x01 }, 0xEBD5 },
    };

    class Crc16Known : public ::testing::TestWithParam<CrcCase>
    {};

    TEST_P (Crc16Known, MatchesReference)
    {
        const auto& c = GetParam();
        // For the empty case data() may be null, so crc16 must not read through the pointer when
        // the count is 0.
        EXPECT_EQ (crc16 (c.data.data(), (uint32_t) c.data.size()), c.crc);
    }

    TEST_P (Crc16Known, GoesOnFromTheCrcOfWhatCameBefore)
    {
        const auto& c = GetParam();
        const auto size = (uint32_t) c.data.size();

        for (uint32_t split = 0; split <= size; ++split)
            EXPECT_EQ (crc16 (c.data.data() + split, size - split, crc16 (c.data.data(), split)), c.crc) << split;
    }

    // The case name becomes part of the test name, so it has to be unique and made of letters,
    // digits and underscores.
    INSTANTIATE_TEST_SUITE_P (Codec, Crc16Known, ::testing::ValuesIn (crcCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct Vector
    {
        Bytes payload;
        uint16_t crc;
    };

    /** The golden vectors: random payloads with CRCs from an independent implementation. */
    std::vector<Vector> loadCrcVectors()
    {
        // A file that cannot be opened gives no lines and so an empty list. The callers check the
        // size, or their loops would pass without testing anything.
        std::ifstream file (std::string (testpaths::testDataDir) + "/crc16_vectors.txt");
        std::vector<Vector> vectors;
        std::string line;

        while (std::getline (file, line))
        {
            if (line.empty() || line[0] == '#')
                continue;

            // Each line holds the payload and then the CRC, both in hex with white space between.
            // A line without a CRC makes stoul throw, which fails the test.
            std::istringstream fields (line);
            std::string payloadHex, crcHex;
            fields >> payloadHex >> crcHex;

            Vector v;
            // Two digits make one byte; an odd digit at the end is left out.
            for (size_t i = 0; i + 1 < payloadHex.size(); i += 2)
                v.payload.push_back ((uint8_t) std::stoul (payloadHex.substr (i, 2), nullptr, 16));

            v.crc = (uint16_t) std::stoul (crcHex, nullptr, 16);
            vectors.push_back (std::move (v));
        }

        return vectors;
    }

    TEST (CrcVectors, RandomPayloadsMatchIndependentCrc)
    {
        const auto vectors = loadCrcVectors();
        ASSERT_GE (vectors.size(), 100u) << "golden file missing or short";

        for (size_t i = 0; i < vectors.size(); ++i)
            EXPECT_EQ (crc16 (vectors[i].payload.data(), (uint32_t) vectors[i].payload.size()), vectors[i].crc)
                << "vector " << i;
    }

    TEST (CrcVectors, RandomPayloadsSurviveEncodeAndAssemble)
    {
        const auto vectors = loadCrcVectors();
        ASSERT_FALSE (vectors.empty());
        // One assembler serves all vectors, so each frame also has to start cleanly after the one
        // before it.
        FrameAssembler assembler;

        for (size_t i = 0; i < vectors.size(); ++i)
        {
            const auto wire = onTheWire (encode (vectors[i].payload));
            ASSERT_FALSE (wire.empty()) << "vector " << i;

            feedInReports (assembler, wire);

            // The EOT must find fewer than rxLimit bytes held, or it only starts over.
            const auto received = vectors[i].payload.size() + 2 < FrameCodec::rxLimit;
            // With the limit at 253, a payload of 250 bytes completes because 252 are held at the
            // EOT, while one of 251 does not.
            EXPECT_EQ (assembler.isComplete(), received) << "vector " << i;

            if (received)
            {
                auto expected = vectors[i].payload;
                expected.push_back ((uint8_t) (vectors[i].crc & 0xff));
                expected.push_back ((uint8_t) (vectors[i].crc >> 8));
                EXPECT_EQ (held (assembler), expected) << "vector " << i;
            }

            // A completed frame makes the assembler ignore its input, so without this the next
            // vector would be dropped.
            assembler.clearComplete();
        }
    }

    //==============================================================================
    struct EncodeCase
    {
        const char* name;
        Bytes payload;
        Bytes frame;
    };

    void PrintTo (const EncodeCase& c, std::ostream* os) { *os << c.name; }

    // Each frame starts with report ID 0x00 and then SOH. For erase, 0x02 has the CRC 0x2042, sent
    // as 0x42, 0x20, and EOT closes the frame; none of these body bytes is a control byte, so
    // nothing is escaped.
    const EncodeCase encodeCases[] = {
        // The payload byte and the CRC's high byte 0x10 both need an escape.
        { "identify", { 0x01 }, { 0x00, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04 } },
        { "erase", { 0x02 }, { 0x00, 0x01, 0x02, 0x42, 0x20, 0x04 } },
        { "startApp", { 0x05 }, { 0x00, 0x01, 0x05, 0xA5, 0x50, 0x04 } },
        // CRC 0x0104 (binascii.crc_hqx): both CRC bytes escaped, the data not.
        { "crcBytesEscaped", { 0x03, 0x46, 0xF1 }, { 0x00, 0x01, 0x03, 0x46, 0xF1, 0x10, 0x04, 0x10, 0x01, 0x04 } },
        // CRC 0x4762; a DLE in the data.
        { "dataEscaped", { 0x03, 0x10 }, { 0x00, 0x01, 0x03, 0x10, 0x10, 0x62, 0x47, 0x04 } },
    };

    class EncodesRequest : public ::testing::TestWithParam<EncodeCase>
    {};

    TEST_P (EncodesRequest, MatchesWireBytes)
    {
        TxPayload payload {};
        TxFrame frame {};
        const auto& c = GetParam();
        std::copy (c.payload.begin(), c.payload.end(), payload.begin());

        const auto length = encodeFrame (payload, (uint16_t) c.payload.size(), frame);

        // The returned length includes the report ID and the escapes. It is checked first because
        // the next comparison cuts the frame at it.
        ASSERT_EQ (length, c.frame.size());
        EXPECT_EQ (Bytes (frame.begin(), frame.begin() + length), c.frame);

        // The CRC is left behind the payload, low byte first.
        const auto crc = crc16 (c.payload.data(), (uint32_t) c.payload.size());
        EXPECT_EQ (payload[c.payload.size()], crc & 0xff);
        EXPECT_EQ (payload[c.payload.size() + 1], crc >> 8);
    }

    INSTANTIATE_TEST_SUITE_P (Codec, EncodesRequest, ::testing::ValuesIn (encodeCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (EncodeFrame, RefusesCountsOutsideOneToMaxPayload)
    {
        // Just below and just above the allowed range, and the largest 16-bit count. Adding the
        // two CRC bytes to 0xFFFF in 16 bits would wrap to 1, so a check made after such a sum
        // would let it through.
        for (const uint16_t count : { (uint16_t) 0, (uint16_t) (FrameCodec::maxPayloadCount + 1), (uint16_t) 0xFFFF })
        {
            TxPayload payload {};
            // Both arrays get a known fill, so that a write made before the refusal shows up in
            // the comparisons below.
            payload.fill (0x10);
            TxFrame frame {};
            frame.fill (0xEE);

            EXPECT_EQ (encodeFrame (payload, count, frame), 0) << count;

            // Nothing written: neither a CRC behind the payload nor a frame.
            EXPECT_EQ (payload, [] { TxPayload p {}; p.fill (0x10); return p; }()) << count;
            EXPECT_EQ (frame, [] { TxFrame f {}; f.fill (0xEE); return f; }()) << count;
        }
    }

    TEST (EncodeFrame, WorstCaseLargestPayloadFitsTheFrameBuffer)
    {
        // Every byte a control byte, CRC 0x1004 included (binascii.crc_hqx): every body byte
        // escaped, the longest frame there can be.
        auto payload = concat (repeat (0x10, FrameCodec::maxPayloadCount - 8), { 0x01, 0x01, 0x10, 0x01, 0x10, 0x10, 0x04, 0x04 });
        // The last eight bytes are chosen to bring the CRC to 0x1004 for exactly this payload
        // length. If maxPayloadCount changes, they have to be worked out again.
        ASSERT_EQ (payload.size(), FrameCodec::maxPayloadCount);

        const auto frame = encode (payload);

        // Report ID, SOH and EOT make 3; each payload and CRC byte takes two places, its DLE and
        // itself.
        ASSERT_EQ (frame.size(), 3 + 2 * (FrameCodec::maxPayloadCount + 2));
        EXPECT_LE (frame.size(), FrameCodec::frameCapacity);
        EXPECT_EQ (frame[frame.size() - 5], 0x10);   // DLE 0x04 DLE 0x10: CRC 0x1004, low byte first
        EXPECT_EQ (frame[frame.size() - 4], 0x04);
        EXPECT_EQ (frame[frame.size() - 3], 0x10);
        EXPECT_EQ (frame[frame.size() - 2], 0x10);
        EXPECT_EQ (frame.back(), FrameCodec::eot);
    }

    TEST (EncodeFrame, EscapesExactlyTheControlBytes)
    {
        Bytes allValues;
        for (int i = 0; i < 256; ++i)
            allValues.push_back ((uint8_t) i);

        const auto frame = encode (allValues);
        const auto body = withCrc (allValues);
        // An empty frame would mean that 256 bytes were refused, and the walk below would have
        // nothing to look at.
        ASSERT_FALSE (frame.empty());

        // Walk the frame: every DLE is followed by a control byte, and no control byte
        // stands unescaped between SOH and EOT.
        Bytes unescaped;
        // Starts behind the report ID and SOH and stops before the closing EOT. A DLE in the last
        // body place can therefore still be stepped over without leaving the frame.
        for (size_t i = 2; i + 1 < frame.size(); ++i)
        {
            if (frame[i] == FrameCodec::dle)
            {
                // The increment moves on to the escaped byte, so the push below stores that byte
                // and not the DLE.
                ASSERT_TRUE (isControl (frame[++i])) << "needless escape at " << i;
            }
            else
            {
                ASSERT_FALSE (isControl (frame[i])) << "unescaped control byte at " << i;
            }

            unescaped.push_back (frame[i]);
        }

        // Equality with the body shows that escaping neither lost, added nor reordered a byte, the
        // CRC included.
        EXPECT_EQ (unescaped, body);
    }

    //==============================================================================
    struct RoundTripCase
    {
        const char* name;
        Bytes payload;
    };

    void PrintTo (const RoundTripCase& c, std::ostream* os) { *os << c.name; }

    // CRCs from binascii.crc_hqx, chosen so that the CRC bytes themselves need escapes.
    const RoundTripCase roundTripCases[] = {
        { "identifyRequest", { 0x01 } },   // CRC 0x1021
        { "crc0104", { 0x03, 0x46, 0xF1 } },
        { "crc1010", { 0x03, 0x67, 0x58 } },
        { "crc0110", { 0x03, 0x55, 0x4E } },
        { "crc1001", { 0x03, 0xBC, 0x10 } },
        { "crc1004", { 0x03, 0x74, 0xE7 } },
        { "allControlBytes", { 0x01, 0x04, 0x10, 0x10, 0x04, 0x01 } },
        { "leadingDleRun", { 0x10, 0x10, 0x10, 0x01, 0x01, 0x04 } },
        { "programLike", { 0x03, 0x10, 0x00, 0x00, 0x00, 0x01, 0x04, 0x10, 0x02, 0xAA, 0x55, 0xFF, 0x00, 0x10, 0x04, 0x01, 0x00, 0x10, 0x10, 0x10, 0x04, 0x04, 0x01, 0x01, 0xE3 } },
    };

    class RoundTrip : public ::testing::TestWithParam<RoundTripCase>
    {};

    TEST_P (RoundTrip, AssemblerGivesBackPayloadAndCrc)
    {
        const auto& payload = GetParam().payload;
        const auto wire = onTheWire (encode (payload));
        FrameAssembler assembler;

        // The whole frame goes in as one read, so a new case must stay below 100 bytes on the wire
        // or the assembler discards it.
        feed (assembler, wire);

        ASSERT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), withCrc (payload));
    }

    TEST_P (RoundTrip, EverySplitIntoTwoReads)
    {
        const auto wire = onTheWire (encode (GetParam().payload));
        const auto expected = withCrc (GetParam().payload);

        // Both ends are included: at 0 the first read is empty and at the full size the second is.
        // Cuts right after a DLE show that a pending escape outlives the read.
        for (size_t cut = 0; cut <= wire.size(); ++cut)
        {
            FrameAssembler assembler;
            feed (assembler, Bytes (wire.begin(), wire.begin() + (long) cut));
            // The frame may complete only with its final byte, the EOT, so any shorter first read
            // must leave it open.
            EXPECT_EQ (assembler.isComplete(), cut == wire.size()) << "cut " << cut;
            feed (assembler, Bytes (wire.begin() + (long) cut, wire.end()));

            ASSERT_TRUE (assembler.isComplete()) << "cut " << cut;
            EXPECT_EQ (held (assembler), expected) << "cut " << cut;
        }
    }

    TEST_P (RoundTrip, EverySplitIntoThreeReads)
    {
        const auto wire = onTheWire (encode (GetParam().payload));
        const auto expected = withCrc (GetParam().payload);

        for (size_t first = 0; first <= wire.size(); ++first)
        {
            // Starting at the first cut lets the middle read be empty as well. The 7 wire bytes of
            // identifyRequest give 8 * 9 / 2 = 36 pairs of cuts.
            for (size_t second = first; second <= wire.size(); ++second)
            {
                FrameAssembler assembler;
                feed (assembler, Bytes (wire.begin(), wire.begin() + (long) first));
                feed (assembler, Bytes (wire.begin() + (long) first, wire.begin() + (long) second));
                feed (assembler, Bytes (wire.begin() + (long) second, wire.end()));

                ASSERT_TRUE (assembler.isComplete()) << "cuts " << first << ", " << second;
                EXPECT_EQ (held (assembler), expected) << "cuts " << first << ", " << second;
            }
        }
    }

    TEST_P (RoundTrip, EveryByteAsItsOwnRead)
    {
        FrameAssembler assembler;

        // The assembler gets the address of a loop variable that is gone after each round, so it
        // has to copy the byte during the call.
        for (auto byte : onTheWire (encode (GetParam().payload)))
            assembler.buildRxFrame (&byte, 1);

        ASSERT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), withCrc (GetParam().payload));
    }

    INSTANTIATE_TEST_SUITE_P (Codec, RoundTrip, ::testing::ValuesIn (roundTripCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct ReceiveCase
    {
        const char* name;
        std::vector<Bytes> reads;
        bool complete;
        Bytes held;
    };

    void PrintTo (const ReceiveCase& c, std::ostream* os) { *os << c.name; }

    // Bytes are collected even before an SOH: in strayBytesBeforeSoh, 0xAA and 0x55 are held, fail
    // at the EOT and are dropped by the next SOH. The size rule looks at the whole read: 89 filler
    // bytes plus the 10 of the answer are 99 and get processed, while 90 plus 10 are discarded
    // together with the good answer inside.
    const ReceiveCase receiveCases[] = {
        { "identifyAnswer", { identifyAnswer }, true, identifyAnswerBody },
        { "corruptCrcKeepsBytes", { identifyAnswerBadCrc }, false, { 0x01, 0x04, 0x01, 0xD6, 0xEB } },
        { "nextSohStartsAfresh", { identifyAnswerBadCrc, identifyAnswer }, true, identifyAnswerBody },
        { "corruptThenGoodSameRead", { concat (identifyAnswerBadCrc, identifyAnswer) }, true, identifyAnswerBody },
        { "dleEndsRead", { { 0x01, 0x10, 0x01, 0x10 }, { 0x04, 0x10, 0x01, 0xD5, 0xEB, 0x04 } }, true, identifyAnswerBody },
        { "strayBytesBeforeSoh", { { 0xAA, 0x55, 0x04 }, identifyAnswer }, true, identifyAnswerBody },
        // Two bytes that match the CRC of nothing are no answer.
        { "twoBytesOnly", { { 0x01, 0x00, 0x00, 0x04 } }, false, { 0x00, 0x00 } },
        { "oneByteOnly", { { 0x01, 0x05, 0x04 } }, false, { 0x05 } },
        { "eotWithNothingHeld", { { 0x01, 0x04 } }, false, {} },
        { "escapedDleStoredOnce", { { 0x01, 0x03, 0x10, 0x10, 0x62, 0x47, 0x04 } }, true, { 0x03, 0x10, 0x62, 0x47 } },
        // A DLE left over from noise escapes the SOH of the next frame: it is data, no restart.
        { "strayDleEscapesSoh", { { 0x10 }, identifyAnswer }, false, { 0x01, 0x01, 0x04, 0x01, 0xD5, 0xEB } },
        { "strayDleThenRetry", { { 0x10 }, identifyAnswer, identifyAnswer }, true, identifyAnswerBody },
        // The report's filler after EOT, and a whole second frame, are never looked at.
        { "bytesAfterEotDropped", { concat (identifyAnswer, { 0x01, 0x02, 0x42, 0x20, 0x04, 0x00, 0x00 }) }, true, identifyAnswerBody },
        { "read99Processed", { concat (repeat (0x00, 89), identifyAnswer) }, true, identifyAnswerBody },
        { "read100Discarded", { concat (repeat (0x00, 90), identifyAnswer) }, false, {} },
        { "read200Discarded", { concat (identifyAnswer, repeat (0x00, 190)) }, false, {} },
    };

    class Receives : public ::testing::TestWithParam<ReceiveCase>
    {};

    TEST_P (Receives, AssemblesAsExpected)
    {
        const auto& c = GetParam();
        FrameAssembler assembler;

        for (const auto& read : c.reads)
            feed (assembler, read);

        EXPECT_EQ (assembler.isComplete(), c.complete);
        // Compared for failed frames too, because a failed CRC check leaves the bytes in place.
        EXPECT_EQ (held (assembler), c.held);
    }

    INSTANTIATE_TEST_SUITE_P (Codec, Receives, ::testing::ValuesIn (receiveCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (FrameAssembler, IgnoredReadsChangeNoState)
    {
        // Mid-frame with an escape pending: a failed read, an empty one and an overlong one
        // full of markers must leave all of it alone.
        FrameAssembler assembler;
        feed (assembler, { 0x01, 0x10, 0x01, 0x10 });
        // The escaped 0x01 is the one byte stored; the second DLE is still waiting for its
        // partner.
        ASSERT_EQ (assembler.length(), 1);

        // Exactly the smallest size that is discarded. Were the read processed, its markers would
        // use up the escape and then restart the frame.
        const auto markers = repeat (FrameCodec::soh, FrameCodec::discardedReadSize);
        // hidapi returns -1 for a failed read and 0 when nothing has arrived, so both reach the
        // assembler as sizes. Neither may touch the buffer.
        assembler.buildRxFrame (markers.data(), -1);
        assembler.buildRxFrame (markers.data(), 0);
        assembler.buildRxFrame (markers.data(), FrameCodec::discardedReadSize);
        assembler.buildRxFrame (nullptr, 0);
        EXPECT_EQ (assembler.length(), 1);

        // The leading 0x04 counts as data only because the escape is still pending; otherwise it
        // would end the frame as an EOT.
        feed (assembler, { 0x04, 0x10, 0x01, 0xD5, 0xEB, 0x04 });
        ASSERT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), identifyAnswerBody);
    }

    TEST (FrameAssembler, CompleteFrameHeldUntilCleared)
    {
        const auto eraseAnswer = onTheWire (encode ({ 0x02 }));
        FrameAssembler assembler;

        feed (assembler, identifyAnswer);
        ASSERT_TRUE (assembler.isComplete());

        // Another whole answer while the first waits: ignored, the first stays intact.
        feed (assembler, eraseAnswer);
        EXPECT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), identifyAnswerBody);

        // Taking the frame leaves its bytes until the next SOH.
        assembler.clearComplete();
        EXPECT_FALSE (assembler.isComplete());
        EXPECT_EQ (held (assembler), identifyAnswerBody);

        // The SOH drops the old bytes, so the erase answer stands alone and is not appended to the
        // identify answer.
        feed (assembler, eraseAnswer);
        ASSERT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), withCrc ({ 0x02 }));
    }

    TEST (FrameAssembler, ResetForgetsPendingEscapeAndFrame)
    {
        FrameAssembler assembler;
        feed (assembler, identifyAnswer);
        feed (assembler, { 0x10 });   // dropped: a frame waits
        assembler.reset();
        EXPECT_FALSE (assembler.isComplete());
        // Unlike clearComplete, reset also drops the held bytes.
        EXPECT_EQ (assembler.length(), 0);

        // Leaves one byte held and an escape pending, so the reset has both to clear.
        feed (assembler, { 0x33, 0x10 });
        assembler.reset();
        feed (assembler, identifyAnswer);   // the SOH would be data if the escape survived
        EXPECT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), identifyAnswerBody);
    }

    TEST (FrameAssembler, AssemblersDoNotShareEscapeState)
    {
        FrameAssembler first, second;
        // If the pending escape were shared, the second assembler would take its SOH as data and
        // the CRC check would fail, as in strayDleEscapesSoh.
        feed (first, { 0x10 });
        feed (second, identifyAnswer);
        EXPECT_TRUE (second.isComplete());
    }

    //==============================================================================
    /** Fills the assembler to the limit with a body of 0x20 bytes sent in reads below 100. */
    void fillToLimit (FrameAssembler& assembler)
    {
        // The SOH drops whatever was held, so the count below starts from 0.
        feed (assembler, { FrameCodec::soh });

        // The limit of 253 goes in as five reads of 50 and one of 3. 0x20 is no control byte, so
        // each byte sent is one byte held.
        for (auto left = (int) FrameCodec::rxLimit; left > 0; left -= 50)
            feed (assembler, repeat (0x20, (size_t) std::min (left, 50)));
    }

    struct LimitCase
    {
        const char* name;
        Bytes next;
        Bytes held;
    };

    void PrintTo (const LimitCase& c, std::ostream* os) { *os << c.name; }

    // Whatever the 254th byte is, the held bytes go first and the byte is then taken as usual.
    const LimitCase limitCases[] = {
        { "dataByte", { 0x30 }, { 0x30 } },
        { "eot", { FrameCodec::eot }, {} },
        { "soh", { FrameCodec::soh }, {} },
        { "dleThenSoh", { FrameCodec::dle, 0x01 }, { 0x01 } },
        { "twoBytes", { 0x30, 0x31 }, { 0x30, 0x31 } },
    };

    // In dleThenSoh the DLE already triggers the restart, and the 0x01 after it is stored as
    // escaped data. In eot the bytes are dropped before the EOT is looked at, so it finds nothing
    // to complete.
    class LengthLimit : public ::testing::TestWithParam<LimitCase>
    {};

    TEST_P (LengthLimit, NextByteStartsOver)
    {
        FrameAssembler assembler;
        fillToLimit (assembler);
        // One byte fewer and the next one would simply be stored, without a restart.
        ASSERT_EQ (assembler.length(), FrameCodec::rxLimit);

        feed (assembler, GetParam().next);

        EXPECT_FALSE (assembler.isComplete());
        EXPECT_EQ (held (assembler), GetParam().held);
    }

    INSTANTIATE_TEST_SUITE_P (Codec, LengthLimit, ::testing::ValuesIn (limitCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (FrameAssembler, LongestFrameThatCompletes)
    {
        // 250 data bytes and the CRC: the EOT arrives with 252 held, one below the limit.
        const auto payload = repeat (0x20, FrameCodec::rxLimit - 3);
        FrameAssembler assembler;

        // The frame is longer than 100 bytes, so it has to come in reports; as a single read it
        // would be discarded.
        feedInReports (assembler, onTheWire (encode (payload)));

        ASSERT_TRUE (assembler.isComplete());
        EXPECT_EQ (assembler.length(), FrameCodec::rxLimit - 1);
        EXPECT_EQ (held (assembler), withCrc (payload));
    }

    TEST (FrameAssembler, BodyFillingTheLimitCannotComplete)
    {
        // With 253 held the limit is checked before the EOT too: it starts over instead.
        const auto payload = repeat (0x20, FrameCodec::rxLimit - 2);
        FrameAssembler assembler;

        feedInReports (assembler, onTheWire (encode (payload)));

        EXPECT_FALSE (assembler.isComplete());
        // Zero tells the restart from a failed CRC check, which would have left the 253 bytes
        // held.
        EXPECT_EQ (assembler.length(), 0);
    }

    TEST (FrameAssembler, AnswerRightAfterTheRestartCompletesWithoutSoh)
    {
        // The restart begins a new collection at index 0, so a body that follows the
        // overflow directly is accepted even with no SOH of its own.
        FrameAssembler assembler;
        fillToLimit (assembler);

        // The 0x02 triggers the restart and becomes the first byte of the new collection. None of
        // the three body bytes needs an escape.
        feed (assembler, { 0x02, 0x42, 0x20, FrameCodec::eot });   // erase answer body, CRC 0x2042

        ASSERT_TRUE (assembler.isComplete());
        EXPECT_EQ (held (assembler), withCrc ({ 0x02 }));
    }
}
