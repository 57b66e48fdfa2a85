#include "bootloader/core/UpdateProtocol.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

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
    constexpr size_t addressRecordSize = IntelHex::addressRecordSize;

    bool isAddressRecord (const uint8_t* record, size_t length) noexcept
    {
        return length == addressRecordSize && IntelHex::setsBase (record[IntelHex::typeIndex]);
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

    template <typename... Handlers>
    struct Overloaded : Handlers...
    {
        using Handlers::operator()...;
    };

    template <typename... Handlers>
    Overloaded (Handlers...) -> Overloaded<Handlers...>;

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

UpdateProtocol::Request* UpdateProtocol::inFlight() noexcept
{
    return std::visit ([] (auto& phase) -> Request* {
        if constexpr (std::is_base_of_v<Waiting, std::decay_t<decltype (phase)>>)
            return &phase.request;
        else
            return nullptr;
    },
                       state);
}

const UpdateProtocol::Request* UpdateProtocol::inFlight() const noexcept
{
    return const_cast<UpdateProtocol*> (this)->inFlight();
}

UpdateProtocol::Phase UpdateProtocol::getPhase() const noexcept
{
    // A stall is the waiting phase's request given up: a late answer resumes the phase.
    if (const auto* request = inFlight(); request != nullptr && request->attempt == Request::Attempt::givenUp)
        return Phase::stalled;

    return std::visit (Overloaded {
                           [] (const Searching&) { return Phase::searching; },
                           [] (const Identifying&) { return Phase::identifying; },
                           [] (const Erasing&) { return Phase::erasing; },
                           [] (const Programming&) { return Phase::programming; },
                           [] (const Barrier& barrier) { return barrier.next == Held::check ? Phase::verifying : Phase::programming; },
                           [] (const Verifying&) { return Phase::verifying; },
                           [] (const Probing&) { return Phase::verifying; },
                           [] (const Starting&) { return Phase::starting; },
                           [] (const Halted&) { return Phase::stalled; },
                           [] (const Ended& ended) { return ended.how; },
                       },
                       state);
}

const char* UpdateProtocol::modelName (uint8_t model, uint8_t variant) noexcept
{
    if (variant != supportedVariant)
        return "";

    return model == ostrelModel ? "Ostrel" : model == tarvikModel ? "Tarvik" : "";
}

bool UpdateProtocol::hasEnded() const noexcept
{
    return std::holds_alternative<Ended> (state);
}

bool UpdateProtocol::isAwaitingAnswer() const noexcept
{
    return inFlight() != nullptr;
}

bool UpdateProtocol::getDeadline (uint32_t& deadlineMs) const noexcept
{
    const auto* request = inFlight();

    if (request == nullptr || ! request->hasDeadline())
        return false;

    deadlineMs = request->deadlineMs;
    return true;
}

uint32_t UpdateProtocol::readWaitMs() const noexcept
{
    if (getPhase() == Phase::stalled)
        return stalledPassWaitMs;

    // The unit is busy with what it holds: its answer may be seconds away.
    if (const auto* request = inFlight(); request != nullptr && request->attempt == Request::Attempt::heldBack)
        return erasePassWaitMs;

    const auto* erasing = std::get_if<Erasing> (&state);
    return erasing != nullptr && erasing->request.hasGoneOut() ? erasePassWaitMs : passWaitMs;
}

UpdateProtocol::Transmit UpdateProtocol::pollTransmit() const noexcept
{
    const auto* request = inFlight();

    if (request == nullptr || ! request->isDue())
        return {};

    return { request->frame.data(), request->length };
}

std::vector<UpdateProtocol::Event> UpdateProtocol::takeEvents()
{
    std::vector<Event> taken;
    taken.swap (events);
    return taken;
}

void UpdateProtocol::stop()
{
    state = Ended { Phase::closed };
}

//==============================================================================
// A run, in the order it goes: the unit opens and is asked which model it is.
void UpdateProtocol::unitOpened (uint32_t)
{
    if (! std::holds_alternative<Searching> (state))
        return;

    setStatus (Status::deviceConnected);
    setStatus (Status::checkingDevice);
    state = Identifying { { sendCommand (BootCommand::identify, identifyTiming) } };
}

void UpdateProtocol::transmitted (WriteOutcome outcome, uint32_t nowMs)
{
    auto* request = inFlight();

    if (request == nullptr || ! request->isDue())
        return;

    const bool written = outcome == WriteOutcome::written;

    if (outcome == WriteOutcome::unitGone && ! std::holds_alternative<Starting> (state))
    {
        emit (exchangeEvent (Event::Kind::requestWritten, code (request->command), request->writes() + 1, request->timing.attempts, request->length, true));
        unitGone();
        return;
    }

    if (auto* erasing = std::get_if<Erasing> (&state))
    {
        // Tried, the erase may have reached the unit (a held-back write counts as such once
        // its bound has passed): the flash is at stake from now on.
        eraseWritten = true;

        // Counting the image's lines and its CRC take milliseconds the unit need not wait.
        if (erasing->image != nullptr)
            prepareImage (*std::exchange (erasing->image, nullptr));
    }

    // The start request is written once and never answered: however its write failed, it is said as such.
    if (outcome == WriteOutcome::heldBack && ! std::holds_alternative<Starting> (state))
    {
        if (! request->heldSinceMs)
            request->heldSinceMs = nowMs;

        // Nothing reached the unit, which is busy with what it holds: not an attempt, within
        // the bound. Past it the unit holds on to more than a busy unit can.
        const auto boundMs = *request->heldSinceMs + heldBackWaitMs;
        request->heldTooLong = request->heldTooLong || ! isLater (boundMs, nowMs);

        if (! request->heldTooLong)
        {
            auto held = exchangeEvent (Event::Kind::requestWritten, code (request->command), request->writes() + 1, request->timing.attempts, request->length, true);
            held.exchange.heldBack = true;
            emit (held);
            request->attempt = Request::Attempt::heldBack;
            request->deadlineMs = boundMs;
            return;
        }
    }

    // A failed write counts as an attempt: the missing answer leads to the next one.
    if (outcome != WriteOutcome::heldBack)
        request->heldBackEnded();

    --request->attemptsLeft;
    request->attempt = Request::Attempt::awaited;
    request->deadlineMs = nowMs + request->timing.timeoutMs;

    emit (exchangeEvent (Event::Kind::requestWritten, code (request->command), request->writes(), request->timing.attempts, request->length, ! written));

    if (std::holds_alternative<Starting> (state))
    {
        startWritten (written);
    }
}

void UpdateProtocol::receive (const uint8_t* report, int count, uint32_t nowMs)
{
    if (hasEnded())
        return;

    // Before the unit is open there is no unit to lose.
    if (count == unitGoneCount)
    {
        if (! std::holds_alternative<Searching> (state))
            unitGone();

        return;
    }

    if (count != 0)
        receiver.buildRxFrame (report, count);

    // An answer that came in this read is the unit's, whatever time it is now: it is acted on
    // before the time-out is looked at, and a time-out is acted on here, in the step that
    // finds it, never later.
    if (receiver.isComplete())
    {
        receiver.clearComplete();
        handleResponse (Answer::of (receiver));
    }

    handleTimeout (nowMs);
}

UpdateProtocol::Answer UpdateProtocol::Answer::of (const FrameAssembler& receiver) noexcept
{
    // The pair of an identify or checksum answer is its two data bytes; an answer that lacks
    // them carries no pair, whatever its CRC bytes would read as.
    const auto* frame = receiver.frame();
    return { frame[0], receiver.length() >= 1 + 2 + FrameCodec::crcSize, frame[1], frame[2], receiver.length() };
}

UpdateProtocol::Meaning UpdateProtocol::meaningOf (const Answer& answer) const noexcept
{
    // A read-CRC answer that carries no CRC (cut short on the way, or a unit's own short form)
    // proves nothing and refutes nothing: the check's attempts go on, and a unit that never
    // answers with a CRC ends as one without the check.
    if (answer.code == code (BootCommand::readChecksum) && ! answer.hasPair)
        return Meaning::stray;

    // The unit answers in order, so a read-CRC answer that comes before the answer to the
    // identify request sent after the check went unanswered is the check's late answer. It
    // is, even before that identify request has gone out.
    if (std::holds_alternative<Probing> (state) && answer.code == code (BootCommand::readChecksum))
        return Meaning::lateCheck;

    // Repeats of an answered identify request come before any later identify request's own
    // answer: one of them would say nothing of what was asked since.
    if (answer.code == code (BootCommand::identify) && staleIdentifyAnswers > 0)
        return Meaning::staleRepeat;

    // Only an answer of the code of a request that has gone out answers it. A late repeat, or
    // an answer nobody asked for, changes nothing and leaves the request its attempts.
    const auto* request = inFlight();

    if (request != nullptr && request->hasGoneOut() && answer.code == code (request->command))
        return Meaning::answer;

    return Meaning::stray;
}

void UpdateProtocol::handleResponse (const Answer& answer)
{
    if (std::holds_alternative<Searching> (state) || hasEnded())
        return;

    const auto meaning = meaningOf (answer);

    emit (exchangeEvent (Event::Kind::answerReceived, answer.code, 0, 0, answer.size, meaning == Meaning::answer || meaning == Meaning::lateCheck));

    switch (meaning)
    {
        case Meaning::stray:
            heldBackAnswered();

            if (answer.code == code (BootCommand::readChecksum) && answer.hasPair)
                showChecksum (answer.first, answer.second);
            return;

        case Meaning::staleRepeat:
            heldBackAnswered();
            --staleIdentifyAnswers;
            return;

        case Meaning::answer:
        case Meaning::lateCheck:
            break;
    }

    const auto answered = stopRetries();

    if (answered.givenUp)
        emit (eventOf (Event::Kind::resumed));

    if (meaning == Meaning::lateCheck || std::holds_alternative<Verifying> (state))
        onChecksumAnswer (answer.first, answer.second);
    else if (std::holds_alternative<Identifying> (state))
        onIdentifyAnswer (answer);
    else if (std::holds_alternative<Erasing> (state))
        onEraseAnswer (answered);
    else if (std::holds_alternative<Programming> (state))
        onProgramAnswer (answered);
    else if (const auto* barrier = std::get_if<Barrier> (&state))
        release (barrier->next, answered);
    else if (std::holds_alternative<Probing> (state))
        startApplication (UpdateCheck::unverified);   // a unit without the check
}

UpdateProtocol::Answered UpdateProtocol::stopRetries()
{
    const auto& request = *inFlight();
    const Answered answered { request.command, request.writes(), request.timing, request.attempt == Request::Attempt::givenUp };

    // Repeats of an identify request may still come, until an answer of another request
    // shows (the unit answering in order) that every one has come or been lost.
    staleIdentifyAnswers = answered.command == BootCommand::identify ? answered.writes - 1 : 0;
    return answered;
}

void UpdateProtocol::onIdentifyAnswer (const Answer& answer)
{
    const FirmwareImages::Image* image = nullptr;

    if (answer.hasPair && answer.first == ostrelModel && answer.second == supportedVariant)
        image = &images.ostrel;
    else if (answer.hasPair && answer.first == tarvikModel && answer.second == supportedVariant)
        image = &images.tarvik;

    // An answer cut short names no model.
    const auto model = answer.hasPair ? answer.first : (uint8_t) 0;
    const auto variant = answer.hasPair ? answer.second : (uint8_t) 0;

    if (image == nullptr)
    {
        state = Ended { Phase::refused };
        emit (Event::failed ({ ConnectionFailure::Reason::unsupportedModel, model, variant }));
        return;
    }

    if (identifyOnly)
    {
        state = Ended { Phase::finished };
        emit (modelEvent (Event::Kind::modelAnswered, model, variant));
        return;
    }

    auto identified = modelEvent (Event::Kind::identified, model, variant);
    identified.version = image->version;
    emit (identified);

    // The whole image is read and checked before the unit is touched: a fault found on the
    // way would leave the unit erased, with nothing to write.
    const auto checked = HexImage::read (image->text, image->size);

    auto fault = checked.getFault();

    if (! fault)
        fault = recordThatCannotBePaired (*image);

    if (fault)
    {
        refuseImage (*image, image == &images.ostrel ? "the Ostrel image" : "the Tarvik image", *fault);
        return;
    }

    expectedSpan = checked.getSpan();

    // An identify request is never repeated once the run has moved on: no barrier.
    setStatus (Status::erasing);
    state = Erasing { { sendCommand (BootCommand::erase, eraseTiming) }, image };
}

void UpdateProtocol::refuseImage (const FirmwareImages::Image& image, const char* byModel, const IntelHex::Fault& fault)
{
    state = Ended { Phase::refused };
    setStatus (Status::invalidHexFile);

    auto refused = eventOf (Event::Kind::imageRefused);
    refused.line = juce::String (Status::invalidHexFile) + " " + juce::String (*image.name != 0 ? image.name : byModel) + ", line "
                   + juce::String (fault.line) + ": " + fault.what + ". Nothing was erased.";
    emit (refused);
}

std::optional<IntelHex::Fault> UpdateProtocol::recordThatCannotBePaired (const FirmwareImages::Image& image) const
{
    // A request carries two records; a record longer than half its room may not fit beside
    // the next one, and would stop the run halfway through the image.
    constexpr size_t pairedRecordRoom = recordRoom / 2;
    HexFile reader;
    reader.openImage (image.text, image.size);
    reader.resetFilePointer();
    uint8_t record[IntelHex::maxRecordSize];

    // The image has been checked whole: every line is a record, so a line not handed out is one too long.
    while (! reader.atEnd())
    {
        const auto line = reader.getLinesRead() + 1;

        if (reader.getNextRecord (record, pairedRecordRoom) == 0)
            return IntelHex::Fault { line, "its record is too long to go beside another in one request" };
    }

    return std::nullopt;
}

void UpdateProtocol::prepareImage (const FirmwareImages::Image& image)
{
    hexFile.openImage (image.text, image.size);
    deviceCrc = image.deviceCrc;
}

void UpdateProtocol::onEraseAnswer (const Answered& erase)
{
    setStatus (Status::programming);
    askRecords (true, erase);
}

void UpdateProtocol::onProgramAnswer (const Answered& program)
{
    if (hexFile.getLineCount() > 0)
        emit (progressEvent ((double) linesSent() / (double) hexFile.getLineCount()));

    askRecords (false, program);
}

void UpdateProtocol::programmingEnded (const Answered& previous)
{
    if (safeguards.verify && ! expectedSpan.isEmpty())
    {
        // The check may take seconds, retried: "Programming..." would read as stuck at the end.
        setStatus (checkingLine);
        askCheck (previous);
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
    state = Starting { { sendCommand (BootCommand::startApplication, startTiming) }, check };
}

void UpdateProtocol::heldBackAnswered() noexcept
{
    // The unit has answered what kept it busy: its endpoint takes the next report now.
    if (auto* request = inFlight(); request != nullptr)
    {
        request->heldBackEnded();

        if (request->attempt == Request::Attempt::heldBack)
            request->attempt = Request::Attempt::due;
    }
}

void UpdateProtocol::unitGone()
{
    // Plugged in again, the unit is still in update mode: a new run starts it over.
    auto gone = eventOf (Event::Kind::unitGone);
    gone.flashTouched = eraseWritten;
    state = Ended { Phase::gone };
    emit (gone);
}

void UpdateProtocol::startWritten (bool written)
{
    // The start request is never answered: only its write tells how the run ended.
    const auto check = std::get<Starting> (state).check;

    if (written)
    {
        state = Ended { Phase::finished };
        emit (checkEvent (Event::Kind::finished, check));
        return;
    }

    state = Ended { Phase::unstarted };
    setStatus (startNotWrittenLine);
    emit (checkEvent (Event::Kind::startNotWritten, check));
}

void UpdateProtocol::refuse()
{
    // Started, the unit would run a firmware that differs from the image: it stays in update
    // mode, where RETRY can write it again.
    state = Ended { Phase::refused };
    setStatus (verificationFailedLine);
    emit (eventOf (Event::Kind::verificationFailed));
}

//==============================================================================
// Time-outs: a request is written again, or given up, in the step that finds it due.
void UpdateProtocol::handleTimeout (uint32_t nowMs)
{
    auto* request = inFlight();

    if (request == nullptr || ! request->hasDeadline() || ! isLater (nowMs, request->deadlineMs))
        return;

    // Held back, and nothing answered within the bound: the write counts as an attempt lost after all.
    if (request->attempt == Request::Attempt::heldBack)
    {
        --request->attemptsLeft;
        request->heldTooLong = true;
    }

    const auto timeoutMs = request->attempt == Request::Attempt::heldBack ? heldBackWaitMs : (uint32_t) request->timing.timeoutMs;
    const bool last = request->attemptsLeft == 0;
    emit (exchangeEvent (Event::Kind::timedOut, code (request->command), request->writes(), request->timing.attempts, timeoutMs, last));

    if (! last)
        request->attempt = Request::Attempt::due;
    else
        handleNoResponse();
}

void UpdateProtocol::handleNoResponse()
{
    // A unit without the check never answers it; one with it may only be late. It answers
    // in order, so an identify request tells which: its answer comes after any late CRC.
    // It follows a time-out, not an answer: no barrier.
    if (std::holds_alternative<Verifying> (state))
    {
        state = Probing { { sendCommand (BootCommand::identify, checksumTiming) } };
        return;
    }

    inFlight()->attempt = Request::Attempt::givenUp;
    stall (noResponseLine);
}

void UpdateProtocol::stall (const char* line)
{
    setStatus (line);
    emit (eventOf (Event::Kind::stalled));
}

void UpdateProtocol::halt (const char* line)
{
    // A half-written image is never reported as a finished update.
    state = Halted {};
    stall (line);
}

//==============================================================================
// Requests.
UpdateProtocol::Request UpdateProtocol::sendCommand (BootCommand command, RequestTiming timing, uint16_t payloadCount)
{
    Request request;
    payload[0] = code (command);
    request.command = command;
    request.length = encodeFrame (payload, payloadCount, request.frame);
    request.timing = timing;
    request.attemptsLeft = timing.attempts;
    jassert (request.length > 0);   // every payload built here fits a frame
    return request;
}

bool UpdateProtocol::barrierOwed (const Answered& previous) const noexcept
{
    // Answers carry no sequence number: after a request that went out more than once, a
    // repeat of its answer may still come and would be taken for the next request's. An
    // identify request is never repeated once the run has moved on.
    return safeguards.resynchronise && previous.writes > 1 && previous.command != BootCommand::identify;
}

void UpdateProtocol::sendBarrier (const Answered& previous, Held next)
{
    auto barrier = exchangeEvent (Event::Kind::barrierSent, code (previous.command), previous.writes, previous.timing.attempts, 0, false);
    barrier.exchange.held = next == Held::check ? BootCommand::readChecksum : BootCommand::writeRecords;
    emit (barrier);

    // As many attempts as the repeated request had: a repeated erase is a second erase, and
    // the barrier must wait for it as long.
    state = Barrier { { sendCommand (BootCommand::identify, previous.timing) }, next };
}

void UpdateProtocol::release (Held next, const Answered& barrier)
{
    // Every late repeat of the request before the barrier has come, or never will.
    if (next == Held::check)
        askCheck (barrier);
    else
        askRecords (next == Held::firstRecords, barrier);
}

void UpdateProtocol::askRecords (bool first, const Answered& previous)
{
    if (barrierOwed (previous))
    {
        sendBarrier (previous, first ? Held::firstRecords : Held::records);
        return;
    }

    const auto records = buildProgramPayload (first);

    switch (records.outcome)
    {
        case Records::Outcome::built: state = Programming { { sendCommand (BootCommand::writeRecords, programTiming, records.count) } }; break;
        case Records::Outcome::imageSent: programmingEnded (previous); break;
        // The line says why the image cannot be sent on; the run stops where it is.
        case Records::Outcome::unreadable: halt (records.line); break;
    }
}

void UpdateProtocol::askCheck (const Answered& previous)
{
    if (barrierOwed (previous))
    {
        sendBarrier (previous, Held::check);
        return;
    }

    state = Verifying { { sendCommand (BootCommand::readChecksum, checksumTiming, buildChecksumPayload()) } };
}

UpdateProtocol::Records UpdateProtocol::buildProgramPayload (bool rewind)
{
    const auto unreadable = [] (const char* line) { return Records { Records::Outcome::unreadable, 0, line }; };

    // With no image open the reader refuses to rewind.
    if (rewind && ! hexFile.resetFilePointer())
        return unreadable (Status::resetFailed);

    if (rewind)
        heldLength = 0;

    auto* const records = payload.data() + 1;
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
        if (hexFile.atEnd() && ! rewind)
            return { Records::Outcome::imageSent };

        return unreadable (Status::invalidHexFile);
    }

    auto second = hexFile.getNextRecord (records + first, recordRoom - first);

    // A bad second line must not be skipped silently: the unit would miss a record.
    if (second == 0 && ! hexFile.atEnd())
        return unreadable (Status::invalidHexFile);

    // The unit keeps the base of the last address record it wrote. A request whose data is
    // followed by a new base would, sent again, write that data at the new base: the data
    // goes alone, and the address record leads the next request. Every request then writes
    // where it did the first time, with never more than two records in it.
    if (second > 0 && records[IntelHex::typeIndex] == IntelHex::dataType && isAddressRecord (records + first, second))
    {
        std::copy_n (records + first, addressRecordSize, heldRecord.begin());
        heldLength = second;
        second = 0;
    }

    return { Records::Outcome::built, (uint16_t) (1 + first + second) };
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
