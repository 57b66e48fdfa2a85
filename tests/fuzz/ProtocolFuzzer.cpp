// Fuzz target: the update's protocol, stepped by the step every driver takes, over a link that
// a script read from the input plays: the unit opened, reads of any bytes, failed reads,
// answers framed to the request written last, time moving on by any amount, writes that go
// through or fail, and the user's stop. A read the script hands in comes on the next step that
// reads: a due write goes first, as in every driver. Two small images stand in for the
// firmware. After every step the engine must keep what the product promises of it; a broken
// promise aborts.

#include "bootloader/core/RunStep.h"
#include "bootloader/core/UpdateProtocol.h"
#include "tests/support/RequestFrames.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;
    using RequestFrames::decodeRequest;
    using Event = UpdateProtocol::Event;
    using Kind = Event::Kind;

    // The script's first byte: the run's settings.
    constexpr uint8_t withoutBarrier = 0x01;
    constexpr uint8_t withoutCheck = 0x02;
    constexpr uint8_t identifyOnly = 0x04;
    constexpr uint8_t flawedImages = 0x08;
    constexpr uint8_t withDeviceFigure = 0x10;   // the images carry a figure for the unit

    // What a supported unit's identify answer names.
    constexpr uint8_t ostrelModel = 4, tarvikModel = 5, supportedVariant = 1;

    // The figure given, when the settings say so: a CRC the script may or may not answer.
    constexpr uint16_t deviceFigure = 0xbeef;

    // Then one step after another, each an opcode (the byte modulo opcodeCount) and its bytes.
    enum Opcode : uint8_t
    {
        // Each of these hands the link something and takes one step.
        openUnit,       // the worker has opened the unit (no step)
        rawRead,        // n: a read of n % 128 bytes taken from the script (0: nothing came)
        failedRead,     // hid_read's -1
        advance,        // 2 bytes, little-endian: milliseconds pass before the step
        jump,           // 4 bytes, little-endian, below longestJumpMs: the same, much further
        writeOk,        // a step; a due write goes through
        writeFailed,    // a step; a due write fails
        framedAnswer,   // code, n, then n % 8 data bytes: an answer framed as the unit frames it
        unitAnswer,     // c: the request written last when it is read, answered as a unit would, as c chooses
        stopRun,        // the user stops the run (no step)
        writeHeldBack,  // a step; the bus holds a due write back until it gives up
        unitGone,       // a step; the unit is gone: a due write, or else the read, says so
        opcodeCount
    };

    // Further than a driver ever leaves the engine alone, short of the clock's half-wrap.
    constexpr uint32_t longestJumpMs = 0x7fff0000;
    // A held-back write waits longer than any time-out for what the unit holds.
    constexpr uint32_t longestTimeoutMs = UpdateProtocol::heldBackWaitMs;
    // What the owner hears in one step, and what the record hears besides.
    constexpr size_t eventsPerStepLimit = 16;
    constexpr size_t recordEventsPerStepLimit = 8;

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    //==============================================================================
    std::string hexLine (uint8_t type, uint16_t offset, const Bytes& data)
    {
        Bytes record { (uint8_t) data.size(), (uint8_t) (offset >> 8), (uint8_t) offset, type };
        record.insert (record.end(), data.begin(), data.end());
        uint8_t sum = 0;

        for (auto byte : record)
            sum = (uint8_t) (sum + byte);

        record.push_back ((uint8_t) -sum);
        std::string line = ":";
        const char* const digits = "0123456789ABCDEF";

        for (auto byte : record)
        {
            line += digits[byte >> 4];
            line += digits[byte & 0x0f];
        }

        return line + "\r\n";
    }

    const std::string upperAddress = hexLine (0x04, 0, { 0x1d, 0x00 });
    const std::string endOfFile = hexLine (0x01, 0, {});

    // Three program requests, with bytes that need escaping; the other crosses 64 KiB.
    const std::string ostrelImage = upperAddress + hexLine (0, 0x9180, Bytes (16, 0x55)) + hexLine (0, 0x9190, { 0x10, 0x01, 0x04, 0xaa }) + hexLine (0, 0x91a0, { 1, 2, 3, 4, 5, 6, 7, 8 }) + endOfFile;
    const std::string tarvikImage = upperAddress + hexLine (0, 0xfff8, Bytes (16, 0x33)) + endOfFile;
    // A line that is no record where the second request's first line would be.
    const std::string flawedImage = upperAddress + hexLine (0, 0x9180, Bytes (16, 0x55)) + "garbage\r\n" + endOfFile;

    /** The record bytes of every line of an image, as a program request carries them. */
    std::set<Bytes> recordsOf (const std::string& text)
    {
        std::set<Bytes> records;
        size_t at = 0;

        while ((at = text.find (':', at)) != std::string::npos)
        {
            const auto end = text.find ('\r', at);
            Bytes record;

            for (size_t i = at + 1; i + 1 < end; i += 2)
                record.push_back ((uint8_t) std::stoi (text.substr (i, 2), nullptr, 16));

            records.insert (record);
            at = end;
        }

        return records;
    }

    /** An input report holding the body as the unit frames it. */
    Bytes answerReport (const Bytes& body, bool staleTail)
    {
        auto report = RequestFrames::framedAnswer (body);

        // The unit's transmit buffer is never cleared: the tail of an earlier identify answer.
        if (staleTail)
            report.insert (report.end(), { 0x10, 0x01, 0xd5, 0xeb, 0x04 });

        return RequestFrames::padded (report);
    }

    //==============================================================================
    /** A read the script handed the link: what the next step that reads returns. */
    struct ScriptedRead
    {
        enum class Kind
        {
            raw,          // count bytes, the fresh ones over what the read before left
            failed,
            gone,         // the unit is gone
            answer,       // body, framed as the unit frames it
            unitAnswer    // choice: the unit's answer to the request written last when it is read
        };

        Kind kind = Kind::raw;
        Bytes bytes;   // raw: the fresh bytes; answer: the body
        int count = 0;
        uint8_t choice = 0;
    };

    /** The engine, the link the script plays, and what the engine has said so far. */
    class Run final : private UnitPort
    {
    public:
        Run (uint8_t settingsByte)
            : settings (settingsByte),
              ostrelText (settings & flawedImages ? flawedImage : ostrelImage),
              tarvikText (settings & flawedImages ? flawedImage : tarvikImage),
              figure (settings & withDeviceFigure ? std::optional<uint16_t> (deviceFigure) : std::nullopt),
              imageCrcs { FlashSpan::ofImage (ostrelText.data(), ostrelText.size()).crc, FlashSpan::ofImage (tarvikText.data(), tarvikText.size()).crc },
              protocol ({ { ostrelText.data(), ostrelText.size(), figure }, { tarvikText.data(), tarvikText.size(), figure } },
                        { (settings & withoutBarrier) == 0, (settings & withoutCheck) == 0 },
                        (settings & identifyOnly) != 0)
        {
            check ({});
        }

        void open()
        {
            opened = true;
            protocol.unitOpened (clockMs);
            check ({});
        }

        void handIn (ScriptedRead::Kind kind, Bytes bytes = {}, int count = 0, uint8_t choice = 0)
        {
            ScriptedRead read;
            read.kind = kind;
            read.bytes = std::move (bytes);
            read.count = count;
            read.choice = choice;
            reads.push_back (std::move (read));
        }

        /** Time passes before the next step. */
        void pass (uint32_t milliseconds)
        {
            clockMs += milliseconds;
            uint32_t deadline = 0;

            // Unstepped, a deadline can have passed by no more than the time just gone by.
            if (protocol.getDeadline (deadline))
                require ((int64_t) (int32_t) (deadline - clockMs) >= -(int64_t) milliseconds);
        }

        /** One step of the engine; a write it makes goes as given. */
        void step (WriteOutcome outcomeOfAWrite)
        {
            writeOutcome = outcomeOfAWrite;
            written.clear();
            goneRead = false;

            switch (RunStep::take (protocol, *this))
            {
                case RunStep::Outcome::wrote: wrote(); break;
                case RunStep::Outcome::read: check ({ 0, false, goneRead }); checkDeadlineStepped(); break;
                case RunStep::Outcome::ended: require (protocol.hasEnded()); check ({}); break;
            }
        }

        void stop()
        {
            protocol.stop();
            require (protocol.hasEnded());
            check ({});
        }

        uint32_t clockMs = 0;

    private:
        //==============================================================================
        uint32_t nowMs() override { return clockMs; }

        WriteOutcome write (const uint8_t* bytes, uint16_t length) override
        {
            written.assign (bytes, bytes + length);
            return writeOutcome;
        }

        int read (uint8_t* buffer, size_t capacity, uint32_t) override
        {
            require (capacity >= lastRead.size());

            if (reads.empty())
                return 0;

            const auto read = std::move (reads.front());
            reads.pop_front();
            int count = read.count;

            switch (read.kind)
            {
                case ScriptedRead::Kind::failed: return -1;

                case ScriptedRead::Kind::gone:
                    goneRead = true;
                    return UpdateProtocol::unitGoneCount;

                case ScriptedRead::Kind::raw:
                    std::copy (read.bytes.begin(), read.bytes.end(), lastRead.begin());

                    // Bytes of the script's own may hold any answer: the oracle of the check stands down.
                    if (count > 0 && count < FrameCodec::discardedReadSize)
                        anyAnswerPossible = true;
                    break;

                case ScriptedRead::Kind::answer:
                case ScriptedRead::Kind::unitAnswer:
                {
                    const auto body = read.kind == ScriptedRead::Kind::answer ? read.bytes : unitAnswerTo (read.choice);
                    const auto report = answerReport (body, read.kind == ScriptedRead::Kind::unitAnswer && (read.choice & 0x80) != 0);
                    noteCheckAnswer (body);
                    std::copy (report.begin(), report.end(), lastRead.begin());
                    count = (int) report.size();
                    break;
                }
            }

            // Like the worker's buffer: what a read leaves stays for a shorter one after it.
            std::copy_n (lastRead.begin(), std::max (0, count), buffer);
            readSinceWrite = readSinceWrite || count > 0;
            return count;
        }

        /** A read-CRC answer's pair is noted for the oracle. */
        void noteCheckAnswer (const Bytes& body)
        {
            // An answer without a CRC answers nothing.
            if (body[0] != (uint8_t) BootCommand::readChecksum || body.size() < 3)
                return;

            const auto pair = (uint16_t) (body[1] | (body[2] << 8));
            // The other model's image proves nothing of this unit's flash.
            const auto ownImageCrc = imageCrcs[identifiedModel == tarvikModel ? 1 : 0];
            const bool match = pair == 0 || Bytes (body.begin() + 1, body.begin() + 3) == expectedCrc || pair == ownImageCrc;
            (match ? matchingCrcSent : otherCrcSent) = true;

            // The unit answers in order: a CRC that comes while the check, or the identify
            // request after it, is awaited is the check's answer.
            const auto awaited = lastWritten.empty() ? 0 : lastWritten[0];
            // A check that the bus held back every time never reached the unit: nothing answers it.
            const bool checkReached = reached[(uint8_t) BootCommand::readChecksum] > 0;
            const bool checking = checkReached && (awaited == (uint8_t) BootCommand::readChecksum || (awaited == (uint8_t) BootCommand::identify && writes[(uint8_t) BootCommand::readChecksum] >= 3));
            crcAnswered = crcAnswered || (checking && ! startOffered && ! wasEnded);
        }

        /** After a step that wrote: what went out. */
        void wrote()
        {
            const auto payload = decodeRequest (written.data(), (uint16_t) written.size());
            require (! payload.empty());

            const auto command = payload[0];
            lastWritten = payload;
            lastWrittenFrame = written;
            lastHeldBack = writeOutcome == WriteOutcome::heldBack;
            readSinceWrite = false;
            const bool gone = writeOutcome == WriteOutcome::unitGone;

            // A write to a gone unit reached nothing; a held-back one is tried, and may count
            // as an attempt once its bound has passed.
            if (! gone)
                ++writes[command];

            if (! gone && writeOutcome != WriteOutcome::heldBack)
                ++reached[command];

            if (command == (uint8_t) BootCommand::readChecksum)
                expectedCrc.assign (payload.end() - 2, payload.end());

            lastDeadlineKnown = protocol.getDeadline (lastDeadline);
            check ({ command, writeOutcome == WriteOutcome::written, gone });

            if (command == (uint8_t) BootCommand::startApplication || gone)
            {
                require (protocol.hasEnded());
                require (ended);
                return;
            }

            uint32_t deadline = 0;
            require (protocol.getDeadline (deadline));
            require (deadline - clockMs > 0 && deadline - clockMs <= longestTimeoutMs);
        }

        /** What a unit would answer to the request written last, as choice says. */
        Bytes unitAnswerTo (uint8_t choice) const
        {
            const auto command = lastWritten.empty() ? (uint8_t) BootCommand::identify : lastWritten[0];

            switch ((BootCommand) command)
            {
                case BootCommand::identify:
                {
                    const uint8_t pairs[][2] = { { ostrelModel, supportedVariant }, { tarvikModel, supportedVariant }, { ostrelModel, 2 } };
                    const auto& pair = pairs[(choice & 0x7f) % 3];
                    return { command, pair[0], pair[1] };
                }

                case BootCommand::readChecksum:
                {
                    // The request carries the CRC expected: a unit that matches answers it.
                    const auto expected = Bytes (lastWritten.end() - 2, lastWritten.end());
                    const Bytes crcs[] = { expected, { 0, 0 }, { 0x12, 0xfe } };
                    const auto& crc = crcs[(choice & 0x7f) % 3];
                    return { command, crc[0], crc[1] };
                }

                case BootCommand::erase:
                case BootCommand::writeRecords:
                case BootCommand::startApplication:
                    break;
            }

            return { command };
        }

        struct Written
        {
            uint8_t command = 0;   // 0: no request was written in this step
            bool written = false;
            bool gone = false;     // the write, or the read, found the unit gone
        };

        /** After every step: what was offered and what was said. */
        void check (Written step)
        {
            const auto events = protocol.takeEvents();
            const auto forOwner = (size_t) std::count_if (events.begin(), events.end(), [] (const auto& e) { return e.isForOwner(); });
            require (forOwner <= eventsPerStepLimit && events.size() - forOwner <= recordEventsPerStepLimit);

            // Silence once the run has ended, or before the unit was opened; an end stays.
            if (wasEnded || ! opened)
                require (events.empty());

            if (wasEnded)
                require (protocol.hasEnded());

            if (protocol.hasEnded() || ! opened)
                require (protocol.pollTransmit().length == 0);

            for (const auto& event : events)
            {
                require (! ended);

                switch (event.kind)
                {
                    case Kind::status: require (event.line.isNotEmpty()); break;

                    case Kind::identified:
                        require (identifiedModel == 0 && (event.model == ostrelModel || event.model == tarvikModel) && event.variant == supportedVariant);
                        identifiedModel = event.model;
                        break;

                    case Kind::progress:
                        require (event.share > 0.0 && event.share <= 1.0 && event.share >= share);
                        require (writes[(uint8_t) BootCommand::writeRecords] > 0);
                        share = event.share;
                        break;

                    case Kind::stalled:
                        require (! stalled);
                        stalled = true;
                        break;

                    case Kind::resumed:
                        require (stalled);
                        stalled = false;
                        break;

                    case Kind::finished:
                    case Kind::startNotWritten:
                        // Only the start request's own write ends the run so, and only as it went.
                        require (step.command == (uint8_t) BootCommand::startApplication);
                        require (step.written == (event.kind == Kind::finished));
                        checkStart (event.check);
                        break;

                    case Kind::verificationFailed:
                        // A refusal only where a figure holds for the unit.
                        require ((settings & withoutCheck) == 0 && writes[(uint8_t) BootCommand::readChecksum] > 0);
                        require (figure.has_value() && (otherCrcSent || anyAnswerPossible));
                        break;

                    case Kind::connectionFailed:
                        require (identifiedModel == 0 && event.failure.reason == ConnectionFailure::Reason::unsupportedModel);
                        require (writes[(uint8_t) BootCommand::erase] == 0);
                        break;

                    case Kind::modelAnswered:
                        require ((settings & identifyOnly) != 0 && identifiedModel == 0);
                        require ((event.model == ostrelModel || event.model == tarvikModel) && event.variant == supportedVariant);
                        break;

                    // A flawed image is refused at the identify answer, before anything is erased.
                    case Kind::imageRefused:
                        require ((settings & flawedImages) != 0 && identifiedModel != 0);
                        require (writes[(uint8_t) BootCommand::erase] == 0 && writes[(uint8_t) BootCommand::writeRecords] == 0);
                        break;

                    // Only the step that finds the unit gone ends the run so; the start request's
                    // write is the start's to tell.
                    case Kind::unitGone:
                        require (step.gone && step.command != (uint8_t) BootCommand::startApplication);
                        require (event.flashTouched == (writes[(uint8_t) BootCommand::erase] > 0));
                        break;

                    // A stop is the owner's to tell.
                    case Kind::stopped:
                        require (false);
                        break;

                    // The record's: each in the step it tells of, and only then.
                    case Kind::requestWritten:
                        require (step.command != 0 && event.exchange.code == step.command && event.exchange.flag == ! step.written);
                        require (event.exchange.attempt >= 1 && event.exchange.attempt <= event.exchange.attempts);
                        break;

                    case Kind::answerReceived:
                    case Kind::timedOut:
                        require (step.command == 0);
                        break;

                    case Kind::barrierSent:
                        require ((settings & withoutBarrier) == 0 && event.exchange.attempt > 1);
                        break;

                    case Kind::checksumCompared:
                        require (writes[(uint8_t) BootCommand::readChecksum] > 0);
                        break;

                    case Kind::note:
                        require (false);   // the driver's own, never the engine's
                        break;
                }

                ended = ended || event.isEnding();
            }

            if (step.command == (uint8_t) BootCommand::startApplication)
                require (std::count_if (events.begin(), events.end(), [] (const auto& e) { return e.isEnding(); }) == 1);

            if (ended)
                require (protocol.hasEnded());

            wasEnded = protocol.hasEnded();
            checkOffered();
        }

        void checkStart (UpdateCheck startCheck)
        {
            require ((settings & (identifyOnly | flawedImages)) == 0);
            require (share == 1.0);

            const bool checks = (settings & withoutCheck) == 0;
            const auto checksums = writes[(uint8_t) BootCommand::readChecksum];

            // Verified only by the unit's answer to the check; unverified only once the check
            // has gone unanswered through all its attempts, or was never to be asked.
            switch (startCheck)
            {
                case UpdateCheck::verified:
                    require (checks && checksums > 0 && (matchingCrcSent || anyAnswerPossible));
                    break;

                case UpdateCheck::unverified:
                    require (! checks || (checksums >= 3 && (! crcAnswered || anyAnswerPossible)));
                    break;

                // Unchecked only with no figure, once an answer that matches nothing came.
                case UpdateCheck::enciphered:
                    require (checks && ! figure && checksums > 0 && (otherCrcSent || anyAnswerPossible));
                    break;
            }
        }

        void checkOffered()
        {
            const auto transmit = protocol.pollTransmit();

            if (transmit.length == 0)
            {
                offeredBefore.clear();
                return;
            }

            require (transmit.length <= FrameCodec::frameCapacity);
            const auto payload = decodeRequest (transmit.bytes, transmit.length);
            require (! payload.empty() && payload[0] >= 1 && payload[0] <= 5);
            require (payload.size() <= FrameCodec::maxPayloadCount);

            // The same frame until it is written.
            const auto again = protocol.pollTransmit();
            require (again.length == transmit.length && std::memcmp (again.bytes, transmit.bytes, transmit.length) == 0);

            // The request written last, offered again: only once more than its time-out has passed.
            Bytes offered (transmit.bytes, transmit.bytes + transmit.length);

            // Held back, it goes out again as soon as the unit answers what it held.
            if (offered == lastWrittenFrame && offered != offeredBefore)
                require ((lastHeldBack && readSinceWrite) || (lastDeadlineKnown && (int32_t) (clockMs - lastDeadline) > 0));

            offeredBefore = std::move (offered);

            switch ((BootCommand) payload[0])
            {
                case BootCommand::identify: break;
                case BootCommand::erase: require (identifiedModel != 0 && (settings & identifyOnly) == 0); break;

                case BootCommand::writeRecords:
                    require (writes[(uint8_t) BootCommand::erase] > 0);

                    for (size_t at = 1, records = 0; at < payload.size(); at += 5u + payload[at])
                    {
                        // The protocol's two records a request, no more.
                        require (++records <= 2);
                        require (at + 5u + payload[at] <= payload.size());
                        recordsOffered.insert (Bytes (payload.begin() + (long) at, payload.begin() + (long) (at + 5u + payload[at])));
                    }
                    break;

                case BootCommand::readChecksum:
                    require ((settings & withoutCheck) == 0 && payload.size() == 11);
                    break;

                case BootCommand::startApplication:
                {
                    startOffered = true;

                    // Never a unit started before every line of its image went out.
                    const auto& image = identifiedModel == tarvikModel ? tarvikRecords : ostrelRecords;
                    require (std::includes (recordsOffered.begin(), recordsOffered.end(), image.begin(), image.end()));
                    break;
                }
            }
        }

        void checkDeadlineStepped()
        {
            uint32_t deadline = 0;

            // Stepped, a deadline is never behind the clock, nor further ahead than a time-out.
            if (protocol.getDeadline (deadline))
                require ((int32_t) (deadline - clockMs) >= 0 && deadline - clockMs <= longestTimeoutMs);
        }

        const uint8_t settings;
        const std::string ostrelText, tarvikText;
        const std::optional<uint16_t> figure;
        const std::array<uint16_t, 2> imageCrcs;   // the CRC of each image's own bytes
        UpdateProtocol protocol;

        const std::set<Bytes> ostrelRecords = recordsOf (ostrelText);
        const std::set<Bytes> tarvikRecords = recordsOf (tarvikText);

        bool opened = false, ended = false, wasEnded = false, stalled = false;
        uint8_t identifiedModel = 0;
        double share = 0.0;
        std::array<unsigned, 256> writes {};
        std::array<unsigned, 256> reached {};   // writes that were neither held back nor to a gone unit
        Bytes lastWritten, lastWrittenFrame, offeredBefore;
        uint32_t lastDeadline = 0;
        bool lastDeadlineKnown = false;
        std::set<Bytes> recordsOffered;

        std::deque<ScriptedRead> reads;
        std::array<uint8_t, RunStep::readBufferSize> lastRead {};
        Bytes written;   // by the step just taken
        WriteOutcome writeOutcome = WriteOutcome::written;
        bool goneRead = false;         // the step's read found the unit gone
        bool lastHeldBack = false;     // the bus held back the write made last
        bool readSinceWrite = false;   // bytes have come since it

        // The oracle of the check: which CRCs the unit was made to answer.
        Bytes expectedCrc;
        bool matchingCrcSent = false, otherCrcSent = false, anyAnswerPossible = false;
        bool crcAnswered = false, startOffered = false;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    Run run (data[0]);
    run.clockMs = 0xffffff00u - (uint32_t) size;   // near the wrap, and not always at the same place
    size_t at = 1;

    const auto next = [&] { return at < size ? data[at++] : (uint8_t) 0; };
    const auto littleEndian = [&] (int bytes) {
        uint32_t value = 0;

        for (int i = 0; i < bytes; ++i)
            value |= (uint32_t) next() << (8 * i);

        return value;
    };

    using Read = ScriptedRead::Kind;

    while (at < size)
    {
        auto writeOutcome = UnitPort::WriteOutcome::written;

        switch (next() % opcodeCount)
        {
            case openUnit: run.open(); continue;
            case stopRun: run.stop(); continue;

            case rawRead:
            {
                const int count = next() % 128;
                const auto fresh = std::min ((size_t) count, size - at);
                run.handIn (Read::raw, Bytes (data + at, data + at + fresh), count);
                at += fresh;
                break;
            }

            case failedRead: run.handIn (Read::failed); break;
            case advance: run.pass (littleEndian (2)); break;
            case jump: run.pass (littleEndian (4) % longestJumpMs); break;
            case writeOk: break;
            case writeFailed: writeOutcome = UnitPort::WriteOutcome::failed; break;
            case writeHeldBack: writeOutcome = UnitPort::WriteOutcome::heldBack; break;

            case unitGone:
                writeOutcome = UnitPort::WriteOutcome::unitGone;
                run.handIn (Read::gone);
                break;

            case framedAnswer:
            {
                Bytes body { next() };
                const auto count = next() % 8;

                for (int i = 0; i < count; ++i)
                    body.push_back (next());

                run.handIn (Read::answer, std::move (body));
                break;
            }

            case unitAnswer: run.handIn (Read::unitAnswer, {}, 0, next()); break;
        }

        run.step (writeOutcome);
    }

    return 0;
}
