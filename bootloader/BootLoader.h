#pragma once

#include "bootloader/BootLoaderOwner.h"
#include "bootloader/UnitLock.h"
#include "bootloader/core/FlashSpan.h"
#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct hid_device_;

/** Request codes: the first byte of every request payload and of its answer. */
enum class BootCommand : uint8_t
{
    identify = 1,
    erase = 2,
    writeRecords = 3,
    readChecksum = 4,
    startApplication = 5
};

/** The firmware image written to each model, as Intel HEX text. */
struct FirmwareImages
{
    struct Image
    {
        const char* text = nullptr;
        size_t size = 0;
    };

    Image ostrel;
    Image tarvik;

    /** The images compiled into the application. */
    static FirmwareImages embedded();
};

/** How a connection keeps time: a millisecond clock for its requests' deadlines, and the
    ticks of its message-thread timer. Tests replace both, so that time-outs and the search
    for the unit run without waiting on the real clock. */
struct BootLoaderClock
{
    /** Milliseconds on a monotonic clock, wrapping at 2^32. Read on the worker thread. */
    std::function<uint32_t()> nowMs;

    /** True: the connection's own 50 ms timer ticks it. False: whoever made it calls tick(). */
    bool ticksItself = true;

    /** The system's millisecond counter and the connection's own timer. */
    static BootLoaderClock system();
};

/** Where the worker's one search for the unit stands. */
enum class UnitSearch
{
    searching,     // the worker has not finished looking yet
    opened,        // the unit is open and the run goes on
    inUse,         // another copy of the application holds the lock on the unit
    noUnit,        // no unit in update mode is attached
    notOpenable    // a unit is attached but could not be opened (permissions, on Linux)
};

/** What keeps a run from calling a wrong flash up to date. Both are always on in the
    product; tests turn one off to show that the other catches the same fault alone. */
struct Safeguards
{
    /** After a request that went out more than once, an identify request is answered before
        the run takes any further answer: the unit answers in order, so every late repeat
        comes before it. */
    bool resynchronise = true;

    /** The unit's CRC of the flash it holds is compared with the image's before it is started. */
    bool verify = true;
};

/** What a connection is given besides its owner. Everything is the real thing unless a
    test, or the command line, hands in something else. */
struct ConnectionSettings
{
    FirmwareImages images = FirmwareImages::embedded();
    BootLoaderClock clock = BootLoaderClock::system();
    /** Locks on units are named from this and the unit's path (UnitLock::forUnit). */
    std::string lockPrefix = UnitLock::machineWide;
    /** The unit to open, by its hidapi path; empty: the first unit in update mode listed. */
    std::string unitPath;
    Safeguards safeguards;
    /** Stop once the unit has said which model it is: nothing is erased or written. */
    bool identifyOnly = false;
};

/** One update run against one unit: finds and opens it, identifies the model, erases it,
    writes the matching firmware image two records at a time, checks what the unit holds and
    starts the new firmware.

    A worker thread owns all HID traffic; a 50 ms timer on the message thread starts the run,
    hands status lines to the wizard and makes every call into it. Only one connection may
    exist at a time: hidapi's state is library-wide and a worker that ends releases it. */
class BootLoader final : private juce::Timer,
                         private juce::Thread
{
public:
    /** Starts the worker and the timer; owner must outlive the connection. Message thread. */
    explicit BootLoader (BootLoaderOwner* owner, ConnectionSettings settings = {});

    /** The paths of the units in update mode attached now, as hidapi lists them. */
    static std::vector<std::string> listUnits();

    /** Stops the timer, then the worker (which closes the unit). Message thread; may run
        inside this connection's own timerCallback, through the wizard's updateFinished. */
    ~BootLoader() override;

    /** One tick of the timer: starts the run, hands over status lines, calls the owner.
        Message thread. The connection's own timer calls it every 50 ms unless its clock
        says otherwise; the owner may destroy the connection inside it (updateFinished). */
    void tick();

    /** How the search for the unit ended, or searching. Any thread. */
    UnitSearch getUnitSearch() const noexcept { return unitSearch.load(); }

    static constexpr int vendorIdValue = 0x04D8;
    static constexpr int productIdValue = 0xF045;
    static constexpr int timerIntervalMs = 50;
    /** Ticks to wait for the unit to open before the owner hears connectionFailed. */
    static constexpr int connectTicks = 40;

    /** The status line of a run whose flash does not match the image. */
    static constexpr const char* verificationFailedLine = "Verification failed: the firmware on the unit does not match";
    /** Said of a finished update that the unit could not check. */
    static constexpr const char* unverifiedLine = "The update could not be verified: the unit did not answer the check.";

private:
    //==============================================================================
    void timerCallback() override;
    void run() override;

    /** Builds a request and arms its transmission. Returns false when none was built (unknown
        code, no image, no record left, or an image line that cannot be sent). Sends nothing. */
    bool sendCommand (BootCommand code, uint16_t attempts, uint16_t timeout);
    bool buildProgramPayload (uint16_t& count);
    void buildChecksumPayload();

    void receiveTask();
    void transmitTask();
    void handleResponse();
    void actOnAnswer();
    void onIdentifyAnswer (uint8_t model, uint8_t variant);
    void prepareImage();
    void onEraseAnswer();
    void onProgramAnswer();
    void onChecksumAnswer (uint8_t first, uint8_t second);
    void showChecksum (uint8_t first, uint8_t second);
    void refuseFlash();
    bool answerHasPair() const noexcept;
    void programmingEnded();
    void startApplication (UpdateCheck check);
    void handleNoResponse();
    void stopRetries() noexcept;
    void holdForBarrier (uint16_t attempts, uint16_t timeout);
    void releaseHeldRequest();

    /** One read that waits up to a pass (10 ms; 40 ms while the unit erases) for a report
        and returns the moment one arrives: bytes read, 0 for none, -1 on error. */
    int readPort (uint8_t* buffer);
    /** One output report; the result is not used: a lost request is retried on time-out. */
    int writePort (const uint8_t* buffer, uint16_t length);

    /** Milliseconds on the connection's clock, wrapping at 2^32. */
    uint32_t getTimeMs() const;
    /** Microseconds on the system's monotonic clock: only for how the worker waits. */
    void setStatus (const juce::String& newStatus);

    //==============================================================================
    struct DeviceHolder
    {
        hid_device_* handle = nullptr;
    };

    /** A request built and set aside while the barrier's identify request goes first. */
    struct HeldRequest
    {
        TxFrame frame {};
        uint16_t length = 0;
        uint8_t command = 0;
        uint16_t attempts = 0;
        uint16_t timeoutMs = 0;
    };

    uint16_t txLength = 0;
    uint8_t lastCommand = 0;
    uint16_t retries = 0;
    std::atomic<uint16_t> retriesLeft { 0 };   // written last when a request is armed (release)
    uint16_t timeoutMs = 0;
    std::atomic<uint8_t> awaitedAnswer { 0 };   // code of the request sent and not yet answered; 0: none (worker)
    TxPayload txPayload {};
    TxFrame txFrame {};
    int txState = 0;
    uint32_t nextAttemptMs = 0;
    bool noResponse = false;
    FrameAssembler receiver;
    bool rewindOnProgram = true;
    bool imageFault = false;   // the image cannot be sent on; the run stops
    const ConnectionSettings settings;
    HexFile hexFile;
    FlashSpan expectedSpan;   // what the open image writes; the worker's alone
    const FirmwareImages::Image* imageToOpen = nullptr;   // chosen by the identify answer, read once the erase request is out (worker)
    BootLoaderOwner* owner = nullptr;
    std::unique_ptr<DeviceHolder> device;
    juce::CriticalSection statusLock;
    juce::String status;
    bool statusChanged = false;
    std::atomic<bool> connected { false };
    std::atomic<UnitSearch> unitSearch { UnitSearch::searching };
    const int vendorId = vendorIdValue;
    const int productId = productIdValue;
    int connectCountdown = 0;
    std::atomic<bool> identifyFailed { false };
    std::atomic<uint16_t> answeredPair { 0 };       // the identify answer's pair, model in the high byte
    std::atomic<bool> identified { false };         // a supported pair: the timer tells the owner
    std::atomic<bool> finishPending { false };   // the start request has been written: the next tick reports the end
    std::atomic<UpdateCheck> finishCheck { UpdateCheck::unverified };   // stored before finishPending
    std::atomic<bool> flashMismatch { false };        // set by the worker, reported by the timer
    std::atomic<bool> stalled { false };              // set by the worker, reported by the timer
    bool stallReported = false;
    bool runOver = false;                      // started or refused: no answer changes anything now (worker)
    bool barrierPending = false;               // the identify request sent as a barrier awaits its answer (worker)
    HeldRequest heldRequest;                   // goes out once the barrier is answered (worker)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
