#pragma once

#include <string>

namespace usbgadget
{
    /** A configfs USB gadget with one FunctionFS function, named after the unit: made on
        construction, bound to and unbound from a UDC as a cable is plugged in and pulled
        out, and taken apart on destruction.
    */
    class UsbGadget final
    {
    public:
        /** Makes the gadget's folders (vendor and product IDs, strings, one configuration);
            throws std::runtime_error when configfs refuses.
        */
        UsbGadget (const std::string& name, const std::string& udc, const std::string& serial);
        ~UsbGadget();

        /** The name under which FunctionFS is mounted for this gadget's function. */
        const std::string& functionName() const { return name; }

        /** Plugs the unit in: the host enumerates it. Needs the function's descriptors
            written. Returns false when the UDC refuses.
        */
        bool plugIn();

        /** Pulls the cable: the host sees the device go. */
        void unplug();

        bool pluggedIn() const { return bound; }

    private:
        std::string name, udc, folder;
        bool bound = false;

        UsbGadget (const UsbGadget&) = delete;
        UsbGadget& operator= (const UsbGadget&) = delete;
    };
}
