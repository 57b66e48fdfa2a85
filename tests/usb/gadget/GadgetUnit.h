#pragma once

#include "HidFunction.h"
#include "UsbGadget.h"

#include "simulator/FrameAssembler.h"
#include "simulator/UnitModel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace usbgadget
{
    /** How the unit behaves on the bus; what a scenario sets. */
    struct UnitSettings
    {
        simunit::Config model;                              // the simulated unit's model pair, cipher
        std::array<int, simunit::commandSlots> busyMs {};   // by request code: how long carrying it out takes
        bool takesOneMoreWhileBusy = false;                 // Microchip's device re-arms its OUT endpoint before it acts on a frame
        int unplugAfterReports = 0;                         // k > 0: the cable is pulled once the k-th OUT report has arrived
        int plugInAgainAfterMs = -1;                        // >= 0: and plugged in again this long after
        int plugInAfterMs = 0;                              // the unit is plugged in this long after it is ready
        int flaps = 0;                                      // before it stays: plugged in and pulled out this many times
        int flapUpMs = 0, flapDownMs = 0;
        int lifetimeMs = 0;   // > 0: the unit ends (and writes its verdict) after this long
        std::string verdictPath;
    };

    /** The simulated unit's model served as a USB device: OUT reports taken only when the
        unit is ready for them, answers sent as whole IN reports, and the cable plugged and
        pulled as the settings say. Writes its verdict (the model's summary and the bus's
        facts) when it ends: at the start request, at its lifetime's end or at SIGTERM.
    */
    class GadgetUnit final
    {
    public:
        GadgetUnit (UsbGadget& gadget, HidFunction& function, const UnitSettings& settings);

        /** Runs the unit until it ends; returns once its verdict is written. */
        void run (const std::atomic<bool>& stopRequested);

    private:
        using Clock = std::chrono::steady_clock;

        void receive();
        void work();
        void carryOut (const std::vector<uint8_t>& payload);
        void answer (const std::vector<uint8_t>& body);
        void pullCable();
        void writeVerdict (const char* ending);
        static long long monotonicMs();

        UsbGadget& gadget;
        HidFunction& function;
        UnitSettings settings;
        simunit::UnitModel model;
        simunit::FrameAssembler assembler;
        std::array<uint8_t, HidFunction::reportSize> transmitBuffer {};   // never cleared between answers, as the device's

        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::vector<uint8_t>> received;
        int pending = 0;           // reports taken off the bus and not yet acted on
        unsigned connection = 1;   // counts plug-ins: a report of an earlier one is dropped
        bool started = false, unplugWanted = false, over = false;
        unsigned reports = 0, plugIns = 0, unplugs = 0, answersSent = 0, answersLost = 0;
        long long unpluggedAtMs = -1;
    };
}
