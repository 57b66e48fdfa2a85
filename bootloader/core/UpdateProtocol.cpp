#include "bootloader/core/UpdateProtocol.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace
{
    // Model pairs in the identify answer.
    constexpr uint8_t ostrelModel = 4;
    constexpr uint8_t tarvikModel = 5;
    constexpr uint8_t supportedVariant = 1;

    namespace Status
    {
        const char* const deviceConnected = "Device connected";
        const char* const checkingDevice = "Checking device...";
        const char* const erasing = "Erasing...";
        const char* const programming = "Programming...";
        const char* const invalidHexFile = "Not a valid hex file.";
        const char* const resetFailed = "Error in resetting the file pointer";
        const char* const crcPrefix = "CRC: ";
        const char* const verificationPassed = "Verification passed successfully";
    }

    // Code, start address, length, expected CRC.
    constexpr uint16_t checksumPayloadSize = 1 + 4 + 4 + 2;
    // Both records of a program request within the largest payload the codec frames.
    constexpr size_t recordRoom = FrameCodec::maxPayloadCount - 1;

    // Intel HEX record types that set the base later data records are written at; an
    // address record is count, offset, type, base and checksum.
    constexpr uint8_t dataRecordType = 0x00;
    constexpr uint8_t segmentAddressType = 0x02;
    constexpr uint8_t linearAddressType = 0x04;
    constexpr size_t recordTypeIndex = 3;
    constexpr size_t addressRecordSize = std::tuple_size<UpdateProtocol::AddressRecord>::value;

    bool isAddressRecord (const uint8_t* record, size_t length) noexcept
    {
        return length == addressRecordSize && (record[recordTypeIndex] == segmentAddressType || record[recordTypeIndex] == linearAddressType);
    }

    constexpr uint8_t code (BootCommand command) noexcept { return static_cast<uint8_t> (command); }

    /** Writes value at index, least significant byte first; returns the index behind it. */
    template <typename Value>
    size_t putLittleEndian (TxPayload& payload, size_t index, Value value) noexcept
    {
        for (size_t i = 0; i < sizeof (Value); ++i)
            payload[index++] = (uint8_t) ((uint64_t) value >> (8 * i));

        return index;
    }

    using Event = UpdateProtocol::Event;

    Event eventOf (Event::Kind kind)
    {
        Event event;
        event.kind = kind;
        return event;
    }

    Event exchangeEvent (Event::Kind kind, uint8_t answerOrRequest, int attempt, int attempts, unsigned number, bool flag)
    {
        auto event = eventOf (kind);
        event.exchange.code = answerOrRequest;
        event.exchange.attempt = attempt;
        event.exchange.attempts = attempts;
        event.exchange.number = number;
        event.exchange.flag = flag;
        return event;
    }

    Event modelEvent (Event::Kind kind, uint8_t model, uint8_t variant)
    {
        auto event = eventOf (kind);
        event.model = model;
        event.variant = variant;
        return event;
    }

    Event checkEvent (Event::Kind kind, UpdateCheck check)
    {
        auto event = eventOf (kind);
        event.check = check;
        return event;
    }

    Event progressEvent (double share)
    {
        auto event = eventOf (Event::Kind::progress);
        event.share = share;
        return event;
    }

    /** Wrap-safe "later than": the difference read as a signed 32-bit number. */
    bool isLater (uint32_t time, uint32_t than) noexcept { return (int32_t) (time - than) > 0; }
}

//==============================================================================
UpdateProtocol::UpdateProtocol (FirmwareImages imagesToWrite, Safeguards safeguardsToKeep, bool stopAtIdentify)
    : images (imagesToWrite),
      safeguards (safeguardsToKeep),
      identifyOnly (stopAtIdentify)
{
}

bool UpdateProtocol::hasEnded() const noexcept
{
    return phase == Phase::finished || phase == Phase::refused || phase == Phase::unstarted || phase == Phase::closed;
}

bool UpdateProtocol::getDeadline (uint32_t& deadlineMs) const noexcept
{
    if (! inFlight.active || ! inFlight.awaited || inFlight.due || inFlight.givenUp)
        return false;

    deadlineMs = inFlight.deadlineMs;
    return true;
}

uint32_t UpdateProtocol::readWaitMs() const noexcept
{
    if (phase == Phase::stalled)
        return stalledPassWaitMs;

    const bool erasing = awaiting == Awaiting::erase && inFlight.awaited;
    return erasing ? erasePassWaitMs : passWaitMs;
}

UpdateProtocol::Transmit UpdateProtocol::pollTransmit() const noexcept
{
    if (hasEnded() || ! inFlight.active || ! inFlight.due)
        return {};

    return { inFlight.frame.data(), inFlight.length };
}

std::vector<UpdateProtocol::Event> UpdateProtocol::takeEvents()
{
    std::vector<Event> taken;
    taken.swap (events);
    return taken;
}

void UpdateProtocol::stop()
{
    phase = Phase::closed;
    inFlight.active = false;
    awaiting = Awaiting::nothing;
}

//==============================================================================
// A run, in the order it goes: the unit opens and is asked which model it is.
void UpdateProtocol::unitOpened (uint32_t)
{
    if (phase != Phase::searching)
        return;

    setStatus (Status::deviceConnected);
    setStatus (Status::checkingDevice);
    phase = Phase::identifying;
    ask (Awaiting::model);
}

void UpdateProtocol::transmitted (bool written, uint32_t nowMs)
{
    if (hasEnded() || ! inFlight.active || ! inFlight.due)
        return;

    // A failed write counts as an attempt: the missing answer leads to the next one.
    inFlight.due = false;
    --inFlight.attemptsLeft;
    inFlight.awaited = true;
    inFlight.deadlineMs = nowMs + inFlight.timeoutMs;

    emit (exchangeEvent (Event::Kind::requestWritten, code (inFlight.command), inFlight.writes(), inFlight.attempts, inFlight.length, ! written));

    switch (inFlight.command)
    {
        case BootCommand::erase:
            eraseWritten = true;
            // Counting the image's lines and its CRC take milliseconds the unit need not wait.
            prepareImage();
            break;

        case BootCommand::startApplication:
            startWritten (written);
            break;

        case BootCommand::identify:
        case BootCommand::writeRecords:
        case BootCommand::readChecksum:
            break;
    }
}

void UpdateProtocol::receive (const uint8_t* report, int count, uint32_t nowMs)
{
    if (hasEnded())
        return;

    if (count != 0)
        receiver.buildRxFrame (report, count);

    // An answer that came in this read is the unit's, whatever time it is now: it is acted on
    // before the time-out is looked at, and a time-out is acted on here, in the step that
    // finds it, never later.
    if (receiver.isComplete())
    {
        receiver.clearComplete();
        onAnswer();
    }

    onTimeout (nowMs);
}

UpdateProtocol::Meaning UpdateProtocol::meaningOf (uint8_t answerCode) const noexcept
{
    // A read-CRC answer that carries no CRC (cut short on the way, or a unit's own short form)
    // proves nothing and refutes nothing: the check's attempts go on, and a unit that never
    // answers with a CRC ends as one without the check.
    if (answerCode == code (BootCommand::readChecksum) && ! answerHasPair())
        return Meaning::stray;

    // The unit answers in order, so a read-CRC answer that comes before the answer to the
    // identify request sent after the check went unanswered is the check's late answer. It
    // is, even before that identify request has gone out.
    if (awaiting == Awaiting::checkProbe && answerCode == code (BootCommand::readChecksum))
        return Meaning::lateCheck;

    // Repeats of an answered identify request come before any later identify request's own
    // answer: one of them would say nothing of what was asked since.
    if (answerCode == code (BootCommand::identify) && staleIdentifyAnswers > 0)
        return Meaning::staleRepeat;

    // Only an answer of the code of a request that has gone out answers it. A late repeat, or
    // an answer nobody asked for, changes nothing and leaves the request its attempts.
    if (inFlight.active && inFlight.awaited && answerCode == code (inFlight.command))
        return Meaning::answer;

    return Meaning::stray;
}

void UpdateProtocol::onAnswer()
{
    if (phase == Phase::searching || hasEnded())
        return;

    const auto answerCode = receiver.frame()[0];
    const bool hasPair = answerHasPair();
    const auto first = receiver.frame()[1];
    const auto second = receiver.frame()[2];
    const auto meaning = meaningOf (answerCode);

    emit (exchangeEvent (Event::Kind::answerReceived, answerCode, 0, 0, receiver.length(), meaning == Meaning::answer || meaning == Meaning::lateCheck));

    switch (meaning)
    {
        case Meaning::stray:
            if (answerCode == code (BootCommand::readChecksum) && hasPair)
                showChecksum (first, second);
            return;

        case Meaning::staleRepeat:
            --staleIdentifyAnswers;
            return;

        case Meaning::answer:
        case Meaning::lateCheck:
            break;
    }

    const auto answered = meaning == Meaning::lateCheck ? Awaiting::check : awaiting;
    const auto command = inFlight.command;
    const auto writes = inFlight.writes();
    const bool givenUp = inFlight.givenUp;
    inFlight.active = false;
    awaiting = Awaiting::nothing;

    // Repeats of an identify request may still come, until an answer of another request
    // shows (the unit answering in order) that every one has come or been lost.
    staleIdentifyAnswers = command == BootCommand::identify ? writes - 1 : 0;

    if (givenUp)
        resume();

    switch (answered)
    {
        case Awaiting::model: onIdentifyAnswer (hasPair, first, second); break;
        case Awaiting::erase: onEraseAnswer(); break;
        case Awaiting::program: onProgramAnswer(); break;
        case Awaiting::barrier: ask (afterBarrier); break;   // every repeat has been answered before it
        case Awaiting::check: onChecksumAnswer (first, second); break;
        case Awaiting::checkProbe: startApplication (UpdateCheck::unverified); break;   // a unit without the check
        case Awaiting::nothing: break;
    }
}

void UpdateProtocol::onIdentifyAnswer (bool hasPair, uint8_t model, uint8_t variant)
{
    const FirmwareImages::Image* image = nullptr;

    if (hasPair && model == ostrelModel && variant == supportedVariant)
        image = &images.ostrel;
    else if (hasPair && model == tarvikModel && variant == supportedVariant)
        image = &images.tarvik;

    if (! hasPair)
        model = variant = 0;   // an answer cut short names no model

    if (image == nullptr)
    {
        phase = Phase::refused;
        emit (Event::failed ({ ConnectionFailure::Reason::unsupportedModel, model, variant }));
        return;
    }

    if (identifyOnly)
    {
        phase = Phase::finished;
        emit (modelEvent (Event::Kind::modelAnswered, model, variant));
        return;
    }

    emit (modelEvent (Event::Kind::identified, model, variant));

    imageToOpen = image;
    setStatus (Status::erasing);
    phase = Phase::erasing;
    ask (Awaiting::erase);
}

void UpdateProtocol::prepareImage()
{
    if (imageToOpen == nullptr)
        return;

    hexFile.openImage (imageToOpen->text, imageToOpen->size);
    expectedSpan = FlashSpan::ofImage (imageToOpen->text, imageToOpen->size);
    deviceCrc = imageToOpen->deviceCrc;
    imageToOpen = nullptr;
}

void UpdateProtocol::onEraseAnswer()
{
    setStatus (Status::programming);
    phase = Phase::programming;
    rewindOnProgram = true;
    ask (Awaiting::program);
}

void UpdateProtocol::onProgramAnswer()
{
    if (hexFile.getLineCount() > 0)
        emit (progressEvent ((double) linesSent() / (double) hexFile.getLineCount()));

    rewindOnProgram = false;
    ask (Awaiting::program);
}

void UpdateProtocol::programmingEnded()
{
    if (safeguards.verify && ! expectedSpan.isEmpty())
    {
        phase = Phase::verifying;
        ask (Awaiting::check);
        return;
    }

    startApplication (UpdateCheck::unverified);
}

void UpdateProtocol::onChecksumAnswer (uint8_t low, uint8_t high)
{
    // The unit's CRC is of what it stored. A unit that stores records as sent answers the
    // CRC of the image's own bytes; one that deciphers them answers what only the image's
    // maker can foresee (the device figure). A unit that compared the CRC itself answers two
    // zero bytes. An answer without a CRC never gets here (meaningOf).
    const auto crc = (uint16_t) (low | (high << 8));
    const bool matches = crc == expectedSpan.crc || crc == deviceCrc || (low == 0 && high == 0);
    const auto verdict = matches ? Verdict::matches : deviceCrc.has_value() ? Verdict::differs : Verdict::noFigure;

    auto compared = eventOf (Event::Kind::checksumCompared);
    compared.comparison = { expectedSpan.crc, deviceCrc, crc, verdict };
    emit (compared);

    showChecksum (low, high);

    switch (verdict)
    {
        case Verdict::matches: startApplication (UpdateCheck::verified); break;
        case Verdict::differs: refuse(); break;
        // Every record arrived (the barrier sees to that); whether the unit deciphered them
        // right nothing here can tell, so it is neither refused nor called verified.
        case Verdict::noFigure: startApplication (UpdateCheck::enciphered); break;
    }
}

void UpdateProtocol::startApplication (UpdateCheck check)
{
    // The start request has no answer to confuse: no barrier before it.
    startCheck = check;
    phase = Phase::starting;
    awaiting = Awaiting::nothing;
    send (BootCommand::startApplication, startTiming);
}

void UpdateProtocol::startWritten (bool written)
{
    // The start request is never answered: only its write tells how the run ended.
    inFlight.active = false;

    if (written)
    {
        phase = Phase::finished;
        emit (checkEvent (Event::Kind::finished, startCheck));
        return;
    }

    phase = Phase::unstarted;
    setStatus (startNotWrittenLine);
    emit (checkEvent (Event::Kind::startNotWritten, startCheck));
}

void UpdateProtocol::refuse()
{
    // Started, the unit would run a firmware that differs from the image: it stays in update
    // mode, where RETRY can write it again.
    phase = Phase::refused;
    inFlight.active = false;
    awaiting = Awaiting::nothing;
    setStatus (verificationFailedLine);
    emit (eventOf (Event::Kind::verificationFailed));
}

//==============================================================================
// Time-outs: a request is written again, or given up, in the step that finds it due.
void UpdateProtocol::onTimeout (uint32_t nowMs)
{
    if (hasEnded() || ! inFlight.active || ! inFlight.awaited || inFlight.due || inFlight.givenUp)
        return;

    if (! isLater (nowMs, inFlight.deadlineMs))
        return;

    emit (exchangeEvent (Event::Kind::timedOut, code (inFlight.command), inFlight.writes(), inFlight.attempts, inFlight.timeoutMs, inFlight.attemptsLeft == 0));

    if (inFlight.attemptsLeft > 0)
        inFlight.due = true;
    else
        onNoAnswer();
}

void UpdateProtocol::onNoAnswer()
{
    // A unit without the check never answers it; one with it may only be late. It answers
    // in order, so an identify request tells which: its answer comes after any late CRC.
    if (awaiting == Awaiting::check)
    {
        ask (Awaiting::checkProbe);
        return;
    }

    inFlight.givenUp = true;
    stall (noResponseLine);
}

void UpdateProtocol::stall (const char* line)
{
    phaseBeforeStall = phase;
    phase = Phase::stalled;

    if (line != nullptr)
        setStatus (line);

    emit (eventOf (Event::Kind::stalled));
}

void UpdateProtocol::resume()
{
    phase = phaseBeforeStall;
    emit (eventOf (Event::Kind::resumed));
}

//==============================================================================
// Requests.
bool UpdateProtocol::send (BootCommand command, RequestTiming timing)
{
    uint16_t count = 1;
    payload[0] = code (command);

    if (command == BootCommand::writeRecords)
        count = buildProgramPayload();
    else if (command == BootCommand::readChecksum)
        count = buildChecksumPayload();

    const auto length = count == 0 ? (uint16_t) 0 : encodeFrame (payload, count, inFlight.frame);

    if (length == 0)
    {
        inFlight.active = false;
        return false;
    }

    inFlight.active = true;
    inFlight.command = command;
    inFlight.length = length;
    inFlight.attempts = timing.attempts;
    inFlight.attemptsLeft = timing.attempts;
    inFlight.timeoutMs = timing.timeoutMs;
    inFlight.due = true;
    inFlight.awaited = false;
    inFlight.givenUp = false;
    return true;
}

void UpdateProtocol::ask (Awaiting next)
{
    // Answers carry no sequence number: after a request that went out more than once, a
    // repeat of its answer may still come and would be taken for the next request's. The
    // request just answered is still in inFlight; an identify request is never repeated once
    // the run has moved on, and the probe follows a time-out, not an answer.
    const bool barrierOwed = safeguards.resynchronise && inFlight.writes() > 1 && inFlight.command != BootCommand::identify
                             && next != Awaiting::checkProbe;

    if (barrierOwed)
    {
        // As many attempts as the repeated request had: a repeated erase is a second erase,
        // and the barrier must wait for it as long.
        const RequestTiming barrierTiming { inFlight.attempts, inFlight.timeoutMs };
        afterBarrier = next;
        awaiting = Awaiting::barrier;

        auto barrier = exchangeEvent (Event::Kind::barrierSent, code (inFlight.command), inFlight.writes(), inFlight.attempts, 0, false);
        barrier.exchange.held = next == Awaiting::check ? BootCommand::readChecksum : BootCommand::writeRecords;
        emit (barrier);

        send (BootCommand::identify, barrierTiming);
        return;
    }

    awaiting = next;

    switch (next)
    {
        case Awaiting::model: send (BootCommand::identify, identifyTiming); break;
        case Awaiting::erase: send (BootCommand::erase, eraseTiming); break;
        case Awaiting::check: send (BootCommand::readChecksum, checksumTiming); break;
        case Awaiting::checkProbe: send (BootCommand::identify, checksumTiming); break;

        case Awaiting::program:
            if (send (BootCommand::writeRecords, programTiming))
                break;

            // A half-written image is never reported as a finished update; an image that
            // cannot be sent stops the run, its line saying why.
            awaiting = Awaiting::nothing;

            if (imageFault)
                stall (nullptr);
            else
                programmingEnded();
            break;

        case Awaiting::barrier:
        case Awaiting::nothing:
            break;
    }
}

uint16_t UpdateProtocol::buildProgramPayload()
{
    imageFault = false;

    // With no image open the reader refuses to rewind.
    if (rewindOnProgram && ! hexFile.resetFilePointer())
    {
        imageFault = true;
        setStatus (Status::resetFailed);
        return 0;
    }

    if (rewindOnProgram)
        heldLength = 0;

    auto* const records = payload.data() + 1;
    const auto rewound = rewindOnProgram;
    uint16_t first = heldLength;

    if (heldLength > 0)
    {
        std::copy_n (heldRecord.begin(), heldLength, records);
        heldLength = 0;
    }
    else
    {
        first = hexFile.getNextRecord (records, recordRoom);
    }

    if (first == 0)
    {
        if (hexFile.atEnd() && ! rewound)
            return 0;   // the whole image has been sent

        imageFault = true;
        setStatus (Status::invalidHexFile);
        return 0;
    }

    auto second = hexFile.getNextRecord (records + first, recordRoom - first);

    // A bad second line must not be skipped silently: the unit would miss a record.
    if (second == 0 && ! hexFile.atEnd())
    {
        imageFault = true;
        setStatus (Status::invalidHexFile);
        return 0;
    }

    // The unit keeps the base of the last address record it wrote. A request whose data is
    // followed by a new base would, sent again, write that data at the new base: the data
    // goes alone, and the address record leads the next request. Every request then writes
    // where it did the first time, with never more than two records in it.
    if (second > 0 && records[recordTypeIndex] == dataRecordType && isAddressRecord (records + first, second))
    {
        std::copy_n (records + first, addressRecordSize, heldRecord.begin());
        heldLength = second;
        second = 0;
    }

    return (uint16_t) (1 + first + second);
}

uint16_t UpdateProtocol::buildChecksumPayload()
{
    // As the bootloader's maker's own host sends it: the unit reads memory directly, so the
    // address is a virtual one; the expected CRC behind it is for a unit that compares itself,
    // the device's figure where there is one.
    auto at = putLittleEndian (payload, 1, expectedSpan.virtualStart());
    at = putLittleEndian (payload, at, expectedSpan.length);
    putLittleEndian (payload, at, deviceCrc.value_or (expectedSpan.crc));
    return checksumPayloadSize;
}

uint32_t UpdateProtocol::linesSent() const noexcept
{
    return hexFile.getLinesRead() - (heldLength > 0 ? 1u : 0u);
}

bool UpdateProtocol::answerHasPair() const noexcept
{
    // The pair of an identify or checksum answer is its two data bytes; an answer that lacks
    // them carries no pair, whatever its CRC bytes would read as.
    return receiver.length() >= 1 + 2 + FrameCodec::crcSize;
}

//==============================================================================
void UpdateProtocol::setStatus (const juce::String& line)
{
    emit (Event::statusLine (line));
}

void UpdateProtocol::showChecksum (uint8_t low, uint8_t high)
{
    setStatus (Status::crcPrefix + juce::String ((int) (int8_t) low) + "." + juce::String ((int) (int8_t) high));

    if (low == 0 && high == 0)
        setStatus (Status::verificationPassed);
}

void UpdateProtocol::emit (Event event)
{
    events.push_back (std::move (event));
}
