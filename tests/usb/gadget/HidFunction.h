#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <linux/usb/ch9.h>
#include <string>
#include <thread>

namespace usbgadget
{
    /** A HID-class interface served through FunctionFS: interrupt IN and OUT endpoints with
        64-byte vendor-defined reports, no report IDs, polled every frame at full speed.
        Its control thread answers the host's class and descriptor requests.

        An OUT report reaches the bus only while a read() waits for it: until then the host's
        transfer is refused, as by a device whose endpoint is not armed.
    */
    class HidFunction final
    {
    public:
        static constexpr size_t reportSize = 64;

        /** Mounts FunctionFS for the gadget's function at folder and writes its descriptors;
            throws std::runtime_error on failure.
        */
        HidFunction (const std::string& functionName, const std::string& folder);
        ~HidFunction();

        /** Waits for one OUT report; returns its length, or -1 when the link went down
            meanwhile (the host gone, the gadget unbound) or the function is closing.
        */
        int readReport (uint8_t* report);

        /** Puts one IN report on the endpoint and waits until the host took it; false when
            the link went down first.
        */
        bool writeReport (const uint8_t* report);

        /** True while the host has the function configured. */
        bool enabled() const { return isEnabled; }

        /** Counts the host's configurations of the function: a new one after each plug-in. */
        unsigned enables() const { return enableCount; }

    private:
        void serveControl();
        void answerSetup (const usb_ctrlrequest& request);

        std::string folder;
        int control = -1, inEndpoint = -1, outEndpoint = -1;
        std::atomic<bool> isEnabled { false }, closing { false };
        std::atomic<unsigned> enableCount { 0 };
        std::thread controlThread;

        HidFunction (const HidFunction&) = delete;
        HidFunction& operator= (const HidFunction&) = delete;
    };
}
