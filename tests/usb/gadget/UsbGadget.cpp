/*
 * Builds a USB gadget out of configfs folders, attribute files and one symlink, and removes them
 * again. The constructor makes all of it but leaves the gadget unbound; plugIn() and unplug() then
 * write to its UDC attribute, with bound keeping a second plugIn() from writing again. A refused
 * write throws during construction, but plugIn() reports it as false. The destructor unplugs
 * first, then removes the pieces from the inside out.
 */
#include "UsbGadget.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace usbgadget
{
    namespace
    {
        const char* const gadgetRoot = "/sys/kernel/config/usb_gadget/";
        const char* const vendorId = "0x04d8";    // Microchip
        const char* const productId = "0xf045";   // the units' bootloader
        const char* const usbVersion = "0x0200";
        const char* const deviceVersion = "0x0100";
        const char* const englishUs = "strings/0x409";
        const char* const configuration = "configs/c.1";
        const char* const maxPowerMa = "100";

        void makeFolder (const std::string& path)
        {
            // A folder that is already there is accepted, so a gadget of the same name left behind
            // can be set up again.
            if (mkdir (path.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error ("mkdir " + path + ": " + std::strerror (errno));
        }

        bool writeAttribute (const std::string& path, const std::string& value)
        {
            std::ofstream file (path);
            // The flush must come before good(): left to the stream's destructor, the kernel's
            // refusal of a value would go unseen.
            file << value << std::flush;
            return file.good();
        }

        void setAttribute (const std::string& path, const std::string& value)
        {
            if (! writeAttribute (path, value))
                throw std::runtime_error ("cannot write " + path);
        }
    }

    UsbGadget::UsbGadget (const std::string& gadgetName, const std::string& udcName, const std::string& serial)
        : name (gadgetName),
          udc (udcName),
          folder (gadgetRoot + gadgetName + "/")
    {
        makeFolder (folder);
        setAttribute (folder + "idVendor", vendorId);
        setAttribute (folder + "idProduct", productId);
        setAttribute (folder + "bcdUSB", usbVersion);
        setAttribute (folder + "bcdDevice", deviceVersion);
        makeFolder (folder + englishUs);
        setAttribute (folder + englishUs + "/manufacturer", "Microchip Technology Inc.");
        setAttribute (folder + englishUs + "/product", "HID Bootloader");
        setAttribute (folder + englishUs + "/serialnumber", serial);
        makeFolder (folder + configuration);
        setAttribute (folder + configuration + "/MaxPower", maxPowerMa);
        makeFolder (folder + "functions/ffs." + name);

        // The link is what puts the function into the configuration: for the name "u1",
        // configs/c.1/ffs.u1 points to functions/ffs.u1.
        const auto link = folder + configuration + "/ffs." + name;
        if (symlink ((folder + "functions/ffs." + name).c_str(), link.c_str()) != 0 && errno != EEXIST)
            throw std::runtime_error ("symlink " + link + ": " + std::strerror (errno));
    }

    UsbGadget::~UsbGadget()
    {
        unplug();
        // The link goes before the folders it joins, as configfs refuses to remove either while it
        // stands.
        unlink ((folder + configuration + "/ffs." + name).c_str());
        rmdir ((folder + configuration).c_str());
        rmdir ((folder + englishUs).c_str());
        // FunctionFS keeps its function while its instance is mounted: the owner unmounts first.
        rmdir ((folder + "functions/ffs." + name).c_str());
        rmdir (folder.c_str());
    }

    bool UsbGadget::plugIn()
    {
        // A refusal leaves bound false, so the call can be repeated.
        bound = bound || writeAttribute (folder + "UDC", udc);
        return bound;
    }

    void UsbGadget::unplug()
    {
        if (bound)
            writeAttribute (folder + "UDC", "\n");   // an empty line unbinds

        bound = false;
    }
}
