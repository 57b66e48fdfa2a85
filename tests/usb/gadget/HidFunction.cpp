/*
 * Implements a HID interface in user space on Linux's FunctionFS. The constructor mounts the file
 * system, describes the interface through ep0, opens the two endpoint files that this creates and
 * then starts a thread on ep0. That thread follows the host's configuration events and answers its
 * control requests, while callers move reports through the blocking endpoint files. The two sides
 * share just the atomic flags and the count of configurations.
 */
#include "HidFunction.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbgadget
{
    namespace
    {
        // Vendor page 0xFF00, one application collection with a 64-byte input and a 64-byte
        // output report of opaque bytes: what the bootloader declares.
        const uint8_t reportDescriptor[] = {
            0x06, 0x00, 0xff,   // usage page: vendor defined
            0x09, 0x01,         // usage 1
            0xa1, 0x01,         // collection: application
            0x15, 0x00,         //   logical minimum 0
            0x26, 0xff, 0x00,   //   logical maximum 255
            0x75, 0x08,         //   report size: 8 bits
            0x95, 0x40,         //   report count: 64
            0x09, 0x01,         //   usage 1
            0x81, 0x02,         //   input: data, variable, absolute
            0x95, 0x40,         //   report count: 64
            0x09, 0x01,         //   usage 1
            0x91, 0x02,         //   output: data, variable, absolute
            0xc0                // end collection
        };

        constexpr uint8_t hidClass = 0x03;
        constexpr uint8_t hidDescriptorType = 0x21;
        constexpr uint8_t reportDescriptorType = 0x22;
        constexpr uint16_t hidVersion = 0x0111;
        constexpr uint8_t setIdle = 0x0a;
        // The same value serves the high-speed descriptors, where it means one microframe, 125
        // microseconds.
        constexpr uint8_t pollEveryFrame = 1;   // bInterval: 1 ms at full speed
        constexpr uint8_t inAddress = 1 | USB_DIR_IN;
        constexpr uint8_t outAddress = 2 | USB_DIR_OUT;

        // Packed because the host reads these bytes as they lie: 9 in all. Without it, the
        // compiler would put a padding byte before wDescriptorLength and make it 10.
        struct __attribute__ ((packed)) HidDescriptor
        {
            uint8_t bLength;
            uint8_t bDescriptorType;
            uint16_t bcdHID;
            uint8_t bCountryCode;
            uint8_t bNumDescriptors;
            uint8_t bClassDescriptorType;
            uint16_t wDescriptorLength;
        };

        // The order is part of the format: the HID descriptor follows its interface, and the
        // endpoints come after it. One set takes 9 + 9 + 7 + 7 = 32 bytes.
        struct __attribute__ ((packed)) InterfaceDescriptors
        {
            usb_interface_descriptor interface;
            HidDescriptor hid;
            usb_endpoint_descriptor_no_audio in, out;
        };

        // The block FunctionFS expects on ep0: the header, one count for each speed flagged in it,
        // then the descriptors in the same order of speeds. That is 12 + 8 + 64 = 84 bytes.
        struct __attribute__ ((packed)) Descriptors
        {
            usb_functionfs_descs_head_v2 header;
            uint32_t fullSpeedCount, highSpeedCount;
            InterfaceDescriptors fullSpeed, highSpeed;
        };

        // Zero strings in zero languages, so the header is the whole block. FunctionFS wants it
        // even so before it creates the endpoint files.
        struct __attribute__ ((packed)) NoStrings
        {
            usb_functionfs_strings_head header;
        };

        // The packet size equals the report size, so a report travels in a single packet. Fields
        // of 16 bits are little-endian on the bus, hence htole16.
        usb_endpoint_descriptor_no_audio endpoint (uint8_t address)
        {
            return { USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_INT,
                     htole16 (HidFunction::reportSize), pollEveryFrame };
        }

        InterfaceDescriptors interfaceDescriptors()
        {
            InterfaceDescriptors d {};
            // Two endpoints, no subclass or boot protocol, and string index 0 for no name.
            d.interface = { USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, hidClass, 0, 0, 0 };
            // Announces one report descriptor and its length, 27 bytes, which tells the host how
            // much to ask for in answerSetup().
            d.hid = { sizeof (HidDescriptor), hidDescriptorType, htole16 (hidVersion), 0, 1,
                      reportDescriptorType, htole16 (sizeof (reportDescriptor)) };
            d.in = endpoint (inAddress);
            d.out = endpoint (outAddress);
            return d;
        }

        // Expects the block to be taken in a single write; a partial one counts as a refusal and
        // is not continued.
        void writeAll (int file, const void* data, size_t size, const char* what)
        {
            if (write (file, data, size) != static_cast<ssize_t> (size))
                throw std::runtime_error (std::string ("FunctionFS refused the ") + what + ": " + std::strerror (errno));
        }

        int openEndpoint (const std::string& path)
        {
            const auto file = open (path.c_str(), O_RDWR);
            if (file < 0)
                throw std::runtime_error ("open " + path + ": " + std::strerror (errno));
            return file;
        }
    }

    HidFunction::HidFunction (const std::string& functionName, const std::string& mountFolder)
        : folder (mountFolder)
    {
        // A folder left by an earlier run is used again.
        if (mkdir (folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error ("mkdir " + folder + ": " + std::strerror (errno));
        // The mount source is the name of the gadget's FunctionFS function, which must exist by
        // now.
        if (mount (functionName.c_str(), folder.c_str(), "functionfs", 0, nullptr) != 0)
            throw std::runtime_error ("mount functionfs " + functionName + ": " + std::strerror (errno));

        control = openEndpoint (folder + "/ep0");
        Descriptors descriptors {};
        descriptors.header = { htole32 (FUNCTIONFS_DESCRIPTORS_MAGIC_V2), htole32 (sizeof (Descriptors)),
                               htole32 (FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC) };
        // Counts descriptors, not endpoints: interface, HID, IN and OUT for each speed.
        descriptors.fullSpeedCount = descriptors.highSpeedCount = htole32 (4);
        descriptors.fullSpeed = descriptors.highSpeed = interfaceDescriptors();
        writeAll (control, &descriptors, sizeof (descriptors), "descriptors");

        NoStrings strings { { htole32 (FUNCTIONFS_STRINGS_MAGIC), htole32 (sizeof (NoStrings)), 0, 0 } };
        writeAll (control, &strings, sizeof (strings), "strings");

        // These files appear once descriptors and strings are accepted. They are numbered in
        // descriptor order, so ep1 is the IN endpoint and ep2 the OUT one, whatever their bus
        // addresses.
        inEndpoint = openEndpoint (folder + "/ep1");
        outEndpoint = openEndpoint (folder + "/ep2");
        // Started last, since the thread reads ep0 and must not take part in the set-up above.
        controlThread = std::thread ([this] { serveControl(); });
    }

    HidFunction::~HidFunction()
    {
        // Set before the files are closed, so that a read returning from now on reports -1 and the
        // control loop ends at its next test.
        closing = true;
        // Its thread waits in ep0's read, which nothing wakes: it ends with the process.
        controlThread.detach();
        for (auto file : { inEndpoint, outEndpoint, control })
            if (file >= 0)
                close (file);
        // A lazy unmount, because the control thread may still be inside ep0 and an ordinary one
        // would then fail as busy.
        umount2 (folder.c_str(), MNT_DETACH);
    }

    // The buffer must have room for reportSize bytes. The result can be smaller, even 0, when the
    // host sends a short report.
    int HidFunction::readReport (uint8_t* report)
    {
        // A transfer cut short by a disconnect comes back with an error; one waits again.
        const auto got = read (outEndpoint, report, reportSize);
        return got >= 0 && ! closing ? static_cast<int> (got) : -1;
    }

    // A partial write counts as failure too.
    bool HidFunction::writeReport (const uint8_t* report)
    {
        return write (inEndpoint, report, reportSize) == static_cast<ssize_t> (reportSize);
    }

    void HidFunction::serveControl()
    {
        while (! closing)
        {
            usb_functionfs_event event {};

            // A read broken off by a signal is tried again; another failure ends the thread, and
            // control requests then go unanswered.
            if (read (control, &event, sizeof (event)) != sizeof (event))
            {
                if (errno == EINTR)
                    continue;
                return;
            }

            switch (event.type)
            {
                // Comes when the host selects the configuration, so the count also rises when a
                // host configures the device again without a new plug-in.
                case FUNCTIONFS_ENABLE:
                    ++enableCount;
                    isEnabled = true;
                    break;
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND:
                    isEnabled = false;
                    break;
                case FUNCTIONFS_SETUP:
                    answerSetup (event.u.setup);
                    break;
                default:
                    break;
            }
        }
    }

    // Each setup request must be finished with a transfer or a stall on ep0, so every path here
    // ends in one read or write.
    void HidFunction::answerSetup (const usb_ctrlrequest& request)
    {
        const auto length = le16toh (request.wLength);
        const bool in = (request.bRequestType & USB_DIR_IN) != 0;
        const bool standard = (request.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD;
        const bool classRequest = (request.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;

        // The high byte of wValue holds the descriptor type and the low byte its index: 0x2200
        // shifted by 8 gives 0x22.
        if (in && standard && request.bRequest == USB_REQ_GET_DESCRIPTOR && (le16toh (request.wValue) >> 8) == reportDescriptorType)
        {
            // A device may send less than the host asked for, but not more: a request for 64 bytes
            // gets 27, one for 10 gets 10.
            const auto size = std::min<size_t> (length, sizeof (reportDescriptor));
            (void) write (control, reportDescriptor, size);
            return;
        }

        // The request has no data stage, so a read of zero bytes completes it. The idle rate
        // itself is not kept, and reports go out only when written.
        if (! in && classRequest && request.bRequest == setIdle)
        {
            (void) read (control, nullptr, 0);   // the status stage: accepted
            return;
        }

        // Anything else is stalled: a read answers an IN request with a stall, a write an OUT one.
        uint8_t nothing = 0;
        if (in)
            (void) read (control, &nothing, 0);
        else
            (void) write (control, &nothing, 0);
    }
}
