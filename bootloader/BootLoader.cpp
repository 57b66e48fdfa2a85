#include "bootloader/BootLoader.h"

#include "BinaryData.h"

#include <hidapi.h>

#include <algorithm>
#include <cstring>

namespace
{
    const char* const workerName = "Varnholt bootloader";

    // The worker is never ended by force: one inside hidapi would leave a lock or the unit held.
    // A pass lasts as long as its one read and one write, which hidapi bounds by their own
    // time-outs, so the destructor waits for the pass to end.
    constexpr int waitForWorker = -1;
    // The longest a pass waits for an answer. The read returns the moment one arrives, so
    // this bounds only how soon a stop request, a request armed by the timer or a time-out
    // is seen: well within what a person notices, with few wake-ups while the unit is busy.
    constexpr int passWaitMs = 10;
    // While the unit erases (seconds), a pass waits longer still: quitting and RETRY stay
    // within 50 ms, and the striped bar's few percent of a core are not spent on wake-ups.
    constexpr int erasePassWaitMs = 40;

    // hid_read is given room for this much; an input report holds 64.
    constexpr size_t readBufferSize = 245;
    // An output report carries 64 bytes after its report ID.
    constexpr size_t reportLength = 64;

    struct RequestTiming
    {
        uint16_t attempts;
        uint16_t timeoutMs;
    };

    constexpr RequestTiming identifyTiming { 30, 200 };
    constexpr RequestTiming eraseTiming { 3, 5000 };
    constexpr RequestTiming programTiming { 3, 5000 };
    constexpr RequestTiming startTiming { 1, 10 };   // sent once, never waited for
    // A unit computes the CRC of a few hundred KiB in well under a second; one without the
    // request never answers, and its update goes on unverified after the last attempt.
    constexpr RequestTiming checksumTiming { 3, 2000 };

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
        const char* const noResponse = "There was no response from device";
        const char* const invalidHexFile = "Not a valid hex file.";
        const char* const resetFailed = "Error in resetting the file pointer";
        const char* const crcPrefix = "CRC: ";
        const char* const verificationPassed = "Verification passed successfully";
    }

    /** Appends value to payload at index, least significant byte first. */
    template <typename Value>
    size_t putLittleEndian (TxPayload& payload, size_t index, Value value) noexcept
    {
        for (size_t i = 0; i < sizeof (Value); ++i)
            payload[index++] = (uint8_t) ((uint64_t) value >> (8 * i));

        return index;
    }

    constexpr uint8_t code (BootCommand command) noexcept { return static_cast<uint8_t> (command); }

    // Code, start address, length, expected CRC.
    constexpr uint16_t checksumPayloadSize = 1 + 4 + 4 + 2;
}

//==============================================================================
FirmwareImages FirmwareImages::embedded()
{
    return { { BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize },
             { BinaryData::VH_TC_firmware_1_81_hex, (size_t) BinaryData::VH_TC_firmware_1_81_hexSize } };
}

BootLoaderClock BootLoaderClock::system()
{
    return { [] { return juce::Time::getMillisecondCounter(); }, true };
}

//==============================================================================
BootLoader::BootLoader (BootLoaderOwner* ownerToReport, ConnectionSettings settingsToKeep)
    : juce::Thread (workerName),
      settings (std::move (settingsToKeep)),
      owner (ownerToReport),
      device (std::make_unique<DeviceHolder>()),
      connectCountdown (connectTicks)
{
    // Every member has its first value before the worker and the timer can see it.
    startThread();

    if (settings.clock.ticksItself)
        startTimer (timerIntervalMs);
}

std::vector<std::string> BootLoader::listUnits()
{
    std::vector<std::string> paths;
    auto* devices = hid_enumerate ((unsigned short) vendorIdValue, (unsigned short) productIdValue);

    for (auto* info = devices; info != nullptr; info = info->next)
        if (info->vendor_id == vendorIdValue && info->product_id == productIdValue && info->path != nullptr)
            paths.emplace_back (info->path);

    hid_free_enumeration (devices);
    return paths;
}

BootLoader::~BootLoader()
{
    stopTimer();
    stopThread (waitForWorker);
    device = nullptr;
    owner = nullptr;
}

//==============================================================================
void BootLoader::timerCallback()
{
    tick();
}

void BootLoader::tick()
{
    if (connectCountdown > 0)
    {
        if (connected.load())
        {
            connectCountdown = 0;
            setStatus (Status::checkingDevice);
            sendCommand (BootCommand::identify, identifyTiming.attempts, identifyTiming.timeoutMs);
        }
        else if (--connectCountdown == 0)
        {
            ConnectionFailure failure;

            switch (unitSearch.load())
            {
                case UnitSearch::inUse: failure.reason = ConnectionFailure::Reason::inUse; break;
                case UnitSearch::notOpenable: failure.reason = ConnectionFailure::Reason::notOpenable; break;
                default: failure.reason = ConnectionFailure::Reason::noUnit; break;
            }

            owner->connectionFailed (failure);
        }
    }

    juce::String newStatus;
    bool hasNewStatus = false;

    {
        const juce::ScopedLock lock (statusLock);
        std::swap (hasNewStatus, statusChanged);

        if (hasNewStatus)
            newStatus = status;
    }

    if (hasNewStatus)
        owner->showStatusLine (newStatus);

    if (identified.exchange (false))
        owner->unitIdentified ((uint8_t) (answeredPair.load() >> 8), (uint8_t) answeredPair.load());

    if (identifyFailed.exchange (false))
        owner->connectionFailed ({ ConnectionFailure::Reason::unsupportedModel, (uint8_t) (answeredPair.load() >> 8),
                                   (uint8_t) answeredPair.load() });

    if (stalled.load() != stallReported)
    {
        stallReported = ! stallReported;

        if (stallReported)
            owner->connectionStalled();
        else
            owner->connectionResumed();
    }

    if (flashMismatch.exchange (false))
        owner->verificationFailed();

    // Only once the worker has written the start request: a tick may follow the one before
    // at once (the framework's timer catches up after a late message thread), and a
    // connection destroyed before its worker wrote the request would leave the unit unstarted.
    if (finishPending.exchange (false))
        owner->updateFinished (finishCheck.load());   // destroys this connection: nothing may follow
}

//==============================================================================
void BootLoader::run()
{
    // Only one unit is tried: the one asked for, or else the first, as the user was asked
    // to connect one unit. The timer's countdown reports a unit that could not be opened.
    const auto units = listUnits();
    const auto chosen = settings.unitPath.empty() ? units.begin() : std::find (units.begin(), units.end(), settings.unitPath);

    if (chosen == units.end())
    {
        unitSearch = UnitSearch::noUnit;
        return;
    }

    const auto path = *chosen;

    // Another copy of the application may be talking to this unit: it is left alone, and
    // the timer's countdown offers RETRY. Other units are not held up. The lock goes when
    // run returns, after the unit is closed.
    const UnitLock unitLock (UnitLock::forUnit (settings.lockPrefix, path));

    if (! unitLock.held())
    {
        unitSearch = UnitSearch::inUse;
        return;
    }

    auto* handle = hid_open_path (path.c_str());
    device->handle = handle;

    if (handle == nullptr)
    {
        unitSearch = UnitSearch::notOpenable;
        return;
    }

    setStatus (Status::deviceConnected);
    connected = true;
    unitSearch = UnitSearch::opened;

    // The read in receiveTask is the pass's wait: an answer is acted on the moment it arrives.
    while (! threadShouldExit())
    {
        receiveTask();
        transmitTask();
        prepareImage();   // before any later answer: the erase answer starts programming
    }

    hid_close (handle);
    device->handle = nullptr;
    hid_exit();
    connected = false;
}

void BootLoader::receiveTask()
{
    uint8_t buffer[readBufferSize];
    const auto count = readPort (buffer);

    if (count != 0)
        receiver.buildRxFrame (buffer, count);

    if (receiver.isComplete())
    {
        receiver.clearComplete();
        const auto answer = receiver.frame()[0];

        // A unit that has been started, or whose flash was refused, has nothing more to say.
        if (runOver)
            return;

        // Only an answer of the awaited request's own code answers it. A late repeat (the
        // answer to a retried request) or an answer nobody asked for changes nothing of the
        // run and leaves the awaited request its attempts; a checksum answer nobody awaits
        // only shows its line.
        if (answer != awaitedAnswer.load (std::memory_order_relaxed))
        {
            if (answer == code (BootCommand::readChecksum) && answerHasPair())
                showChecksum (receiver.frame()[1], receiver.frame()[2]);

            return;
        }

        // Answers carry no sequence number: after a request that went out more than once,
        // a repeat of its answer may still be on its way and would be taken for the answer
        // to the next request of that code. The unit answers strictly in order, so the
        // barrier (an identify request) is answered only after every such repeat; until
        // then the next request waits. A request that went out once costs nothing here.
        const bool repeated = retries - retriesLeft.load (std::memory_order_relaxed) > 1;
        const auto attempts = retries;
        const auto timeout = timeoutMs;

        awaitedAnswer.store (0, std::memory_order_relaxed);
        stopRetries();

        if (barrierPending && answer == code (BootCommand::identify))
            releaseHeldRequest();
        else
            handleResponse();

        // An identify request is never repeated once the run has moved on, and the start
        // request has no answer to confuse.
        const bool answerAwaitedNext = retriesLeft.load (std::memory_order_relaxed) > 0
                                       && lastCommand != code (BootCommand::startApplication);

        if (repeated && settings.safeguards.resynchronise && answer != code (BootCommand::identify) && answerAwaitedNext)
            holdForBarrier (attempts, timeout);
    }
    else if (noResponse)
    {
        noResponse = false;
        handleNoResponse();
    }
}

void BootLoader::transmitTask()
{
    const auto now = getTimeMs();

    if (txState == 0)
    {
        // Acquire pairs with the release in sendCommand: the frame is complete once this is seen.
        const auto left = retriesLeft.load (std::memory_order_acquire);

        if (left > 0)
        {
            writePort (txFrame.data(), txLength);
            // Only a request that has gone out can be answered: an answer of its code that
            // came before (a flood, a late repeat) must not end it unsent.
            awaitedAnswer.store (lastCommand, std::memory_order_relaxed);
            txState = 1;
            retriesLeft.store ((uint16_t) (left - 1), std::memory_order_release);
            nextAttemptMs = now + timeoutMs;

            // The end of the run is reported only once the unit has been told to start.
            if (lastCommand == code (BootCommand::startApplication))
            {
                runOver = true;
                finishPending = true;
            }
        }

        return;
    }

    // Wrap-safe "later than": the difference read as a signed 32-bit number.
    if ((int32_t) (now - nextAttemptMs) <= 0)
        return;

    const auto left = retriesLeft.load (std::memory_order_acquire);

    if (left > 0)
    {
        nextAttemptMs = now + timeoutMs;
        writePort (txFrame.data(), txLength);
        retriesLeft.store ((uint16_t) (left - 1), std::memory_order_release);
    }
    else
    {
        noResponse = true;
        txState = 0;
    }
}

void BootLoader::handleResponse()
{
    actOnAnswer();

    // Any answer means the unit is listening again; an image that cannot be sent on keeps
    // the run stopped until an identify or erase answer starts it over.
    stalled = imageFault;
}

void BootLoader::holdForBarrier (uint16_t attempts, uint16_t timeout)
{
    heldRequest.frame = txFrame;
    heldRequest.length = txLength;
    heldRequest.command = lastCommand;
    heldRequest.attempts = retries;
    heldRequest.timeoutMs = timeoutMs;
    barrierPending = true;

    // As long as the repeated request may take the unit again: a repeated erase is a second erase.
    sendCommand (BootCommand::identify, attempts, timeout);
}

void BootLoader::releaseHeldRequest()
{
    barrierPending = false;
    stalled = imageFault;

    txFrame = heldRequest.frame;
    txLength = heldRequest.length;
    lastCommand = heldRequest.command;
    retries = heldRequest.attempts;
    timeoutMs = heldRequest.timeoutMs;
    retriesLeft.store (heldRequest.attempts, std::memory_order_release);
}

void BootLoader::actOnAnswer()
{
    const auto* frame = receiver.frame();
    const bool hasPair = answerHasPair();

    switch (frame[0])
    {
        case code (BootCommand::identify):
            if (hasPair)
                onIdentifyAnswer (frame[1], frame[2]);
            else
                identifyFailed = true;
            break;

        case code (BootCommand::erase): onEraseAnswer(); break;
        case code (BootCommand::writeRecords): onProgramAnswer(); break;

        case code (BootCommand::readChecksum):
            if (hasPair)
                onChecksumAnswer (frame[1], frame[2]);
            else
                refuseFlash();   // no CRC at all is never a match
            break;

        default: break;
    }
}

void BootLoader::onIdentifyAnswer (uint8_t model, uint8_t variant)
{
    const FirmwareImages::Image* image = nullptr;

    if (model == ostrelModel && variant == supportedVariant)
        image = &settings.images.ostrel;
    else if (model == tarvikModel && variant == supportedVariant)
        image = &settings.images.tarvik;

    answeredPair = (uint16_t) ((model << 8) | variant);

    if (image == nullptr)
    {
        identifyFailed = true;
        return;
    }

    identified = true;

    if (settings.identifyOnly)
    {
        runOver = true;
        return;
    }

    // The image is read while the unit erases (prepareImage, after the erase request has
    // gone out): counting its lines and its CRC take milliseconds the unit need not wait.
    imageToOpen = image;
    imageFault = false;
    setStatus (Status::erasing);
    sendCommand (BootCommand::erase, eraseTiming.attempts, eraseTiming.timeoutMs);
}

void BootLoader::prepareImage()
{
    if (imageToOpen == nullptr)
        return;

    hexFile.openImage (imageToOpen->text, imageToOpen->size);
    expectedSpan = FlashSpan::ofImage (imageToOpen->text, imageToOpen->size);
    imageToOpen = nullptr;
}

void BootLoader::onEraseAnswer()
{
    setStatus (Status::programming);
    imageFault = false;
    sendCommand (BootCommand::writeRecords, programTiming.attempts, programTiming.timeoutMs);
}

void BootLoader::onProgramAnswer()
{
    rewindOnProgram = false;

    if (hexFile.getLineCount() > 0)
        owner->setProgress ((double) hexFile.getLinesRead() / (double) hexFile.getLineCount());

    // The attempts and time-out of the first program request carry over.
    // A half-written image is never reported as a finished update.
    if (! sendCommand (BootCommand::writeRecords, retries, timeoutMs) && ! imageFault)
        programmingEnded();

    rewindOnProgram = true;
}

void BootLoader::programmingEnded()
{
    if (settings.safeguards.verify && sendCommand (BootCommand::readChecksum, checksumTiming.attempts, checksumTiming.timeoutMs))
        return;

    startApplication (UpdateCheck::unverified);
}

void BootLoader::onChecksumAnswer (uint8_t first, uint8_t second)
{
    showChecksum (first, second);

    // A unit that compared the CRC itself answers two zero bytes.
    const auto crc = (uint16_t) (first | (second << 8));
    const bool matches = crc == expectedSpan.crc || (first == 0 && second == 0);

    if (matches)
    {
        startApplication (UpdateCheck::verified);
        return;
    }

    refuseFlash();
}

void BootLoader::refuseFlash()
{
    // Started, the unit would run a firmware that differs from the image: it stays in
    // update mode, where RETRY can write it again.
    runOver = true;
    setStatus (verificationFailedLine);
    flashMismatch = true;
}

bool BootLoader::answerHasPair() const noexcept
{
    // The pair of an identify or checksum answer is its two data bytes; an answer that lacks
    // them carries no pair, whatever its CRC bytes would read as.
    return receiver.length() >= 1 + 2 + FrameCodec::crcSize;
}

void BootLoader::showChecksum (uint8_t first, uint8_t second)
{
    setStatus (Status::crcPrefix + juce::String ((int) (int8_t) first) + "." + juce::String ((int) (int8_t) second));

    if (first == 0 && second == 0)
        setStatus (Status::verificationPassed);
}

void BootLoader::startApplication (UpdateCheck check)
{
    finishCheck = check;
    sendCommand (BootCommand::startApplication, startTiming.attempts, startTiming.timeoutMs);
}

void BootLoader::handleNoResponse()
{
    switch (lastCommand)
    {
        case code (BootCommand::identify):
        case code (BootCommand::erase):
        case code (BootCommand::writeRecords):
            setStatus (Status::noResponse);
            stalled = true;
            break;

        case code (BootCommand::readChecksum):
            // Units in the field were updated without the check: theirs goes on as before.
            startApplication (UpdateCheck::unverified);
            break;

        default:
            // The start-application request is never answered: the unit has left update mode.
            break;
    }
}

void BootLoader::stopRetries() noexcept
{
    txState = 0;
    retriesLeft.store (0, std::memory_order_release);
}

//==============================================================================
bool BootLoader::sendCommand (BootCommand command, uint16_t attempts, uint16_t timeout)
{
    lastCommand = code (command);
    txLength = 0;
    uint16_t count = 1;

    switch (command)
    {
        case BootCommand::identify:
        case BootCommand::erase:
            txPayload[0] = code (command);
            break;

        case BootCommand::startApplication:
            txPayload[0] = code (command);
            attempts = startTiming.attempts;
            timeout = startTiming.timeoutMs;
            break;

        case BootCommand::writeRecords:
            if (! buildProgramPayload (count))
                return false;
            break;

        case BootCommand::readChecksum:
            if (expectedSpan.isEmpty())
                return false;

            buildChecksumPayload();
            count = checksumPayloadSize;
            break;

        default:
            return false;
    }

    txLength = encodeFrame (txPayload, count, txFrame);

    if (txLength == 0)
        return false;   // cannot happen: the records were read with room for the payload

    retries = attempts;
    timeoutMs = timeout;
    retriesLeft.store (attempts, std::memory_order_release);   // hands the request to the worker
    return true;
}

void BootLoader::buildChecksumPayload()
{
    // As the bootloader's maker's own host sends it: the unit reads memory directly, so the
    // address is a virtual one; the expected CRC behind it is for a unit that compares itself.
    txPayload[0] = code (BootCommand::readChecksum);
    auto at = putLittleEndian (txPayload, 1, expectedSpan.virtualStart());
    at = putLittleEndian (txPayload, at, expectedSpan.length);
    putLittleEndian (txPayload, at, expectedSpan.crc);
}

bool BootLoader::buildProgramPayload (uint16_t& count)
{
    txPayload[0] = code (BootCommand::writeRecords);

    if (rewindOnProgram && ! hexFile.resetFilePointer())
    {
        imageFault = true;
        setStatus (Status::resetFailed);
        return false;
    }

    // Room for both records within the largest payload the codec frames.
    constexpr size_t recordRoom = FrameCodec::maxPayloadCount - 1;

    const auto rewound = rewindOnProgram;
    const auto first = hexFile.getNextRecord (txPayload.data() + 1, recordRoom);

    if (first == 0)
    {
        if (hexFile.atEnd() && ! rewound)
            return false;   // the whole image has been sent

        imageFault = true;
        setStatus (Status::invalidHexFile);
        return false;
    }

    const auto second = hexFile.getNextRecord (txPayload.data() + 1 + first, recordRoom - first);

    // A bad second line must not be skipped silently: the unit would miss a record.
    if (second == 0 && ! hexFile.atEnd())
    {
        imageFault = true;
        setStatus (Status::invalidHexFile);
        return false;
    }

    count = (uint16_t) (1 + first + second);
    return true;
}

//==============================================================================
int BootLoader::readPort (uint8_t* buffer)
{
    // Blocking, not watching: an answer reaches the host at a USB frame's IN poll and the
    // next request waits for the next OUT slot, so the microseconds a busy watch would win
    // are lost at the slot anyway.
    const bool erasing = awaitedAnswer.load (std::memory_order_relaxed) == code (BootCommand::erase);
    const auto result = hid_read_timeout (device->handle, buffer, readBufferSize, erasing ? erasePassWaitMs : passWaitMs);

    // A unit that has gone fails every read at once: wait the pass out rather than spin.
    if (result < 0)
        wait (passWaitMs);

    return result;
}

int BootLoader::writePort (const uint8_t* buffer, uint16_t length)
{
    if (length <= reportLength + 1)
        return hid_write (device->handle, buffer, length);

    // A frame longer than one report goes out in consecutive reports; the bootloader
    // assembles frames from the byte stream, whatever the report boundaries.
    uint8_t report[reportLength + 1];
    report[0] = FrameCodec::reportId;
    int result = 0;

    for (size_t at = 1; at < length && ! threadShouldExit(); at += reportLength)
    {
        const auto chunk = std::min (reportLength, (size_t) length - at);
        std::memcpy (report + 1, buffer + at, chunk);
        result = hid_write (device->handle, report, chunk + 1);
    }

    return result;
}

uint32_t BootLoader::getTimeMs() const
{
    return settings.clock.nowMs();
}

void BootLoader::setStatus (const juce::String& newStatus)
{
    const juce::ScopedLock lock (statusLock);
    status = newStatus;
    statusChanged = true;
}
