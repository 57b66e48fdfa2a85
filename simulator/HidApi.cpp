// hidapi's C API, answered by the simulated unit. Signatures come from hidapi.h itself,
// so the compiler holds them to the real library's.

#include "simulator/Simulator.h"

#include <hidapi.h>

using simunit::Simulator;

namespace
{
    // Both version calls take their numbers from the hidapi.h this is compiled against, so they
    // agree with each other. hid_version hands out this object's address, so it needs static
    // storage, which namespace scope gives it.
    constexpr hid_api_version simulatedVersion { HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH };
}

// C linkage gives these functions the unmangled names a hidapi caller looks up, whether it links
// the static library or has the shared one preloaded.
extern "C"
{
    int HID_API_EXPORT HID_API_CALL hid_init (void)
    {
        return Simulator::instance().initLibrary();
    }

    int HID_API_EXPORT HID_API_CALL hid_exit (void)
    {
        Simulator::instance().exitLibrary();
        return 0;
    }

    struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate (unsigned short vendor_id, unsigned short product_id)
    {
        return Simulator::instance().enumerate (vendor_id, product_id);
    }

    // A static call: freeing a list goes through no Simulator instance, unlike building one.
    void HID_API_EXPORT HID_API_CALL hid_free_enumeration (struct hid_device_info* devs)
    {
        Simulator::freeEnumeration (devs);
    }

    HID_API_EXPORT hid_device* HID_API_CALL hid_open (unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
    {
        return Simulator::instance().openFirst (vendor_id, product_id, serial_number);
    }

    HID_API_EXPORT hid_device* HID_API_CALL hid_open_path (const char* path)
    {
        return Simulator::instance().open (path);
    }

    // As in hidapi, length counts the report ID in data[0], so a full 64-byte report arrives here
    // as 65 bytes.
    int HID_API_EXPORT HID_API_CALL hid_write (hid_device* dev, const unsigned char* data, size_t length)
    {
        return Simulator::instance().write (dev, data, length);
    }

    int HID_API_EXPORT HID_API_CALL hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
    {
        return Simulator::instance().read (dev, data, length, milliseconds);
    }

    // hidapi gives this call no timeout. Whether it waits depends on the mode set through
    // hid_set_nonblocking, so it goes to readDefault() and not to read().
    int HID_API_EXPORT HID_API_CALL hid_read (hid_device* dev, unsigned char* data, size_t length)
    {
        return Simulator::instance().readDefault (dev, data, length);
    }

    // Folds hidapi's int flag into a bool: any nonzero value, 2 as well as 1, turns non-blocking
    // mode on.
    int HID_API_EXPORT HID_API_CALL hid_set_nonblocking (hid_device* dev, int nonblock)
    {
        return Simulator::instance().setNonblocking (dev, nonblock != 0);
    }

    // Feature reports are not simulated: data and length are dropped, and the handle alone decides
    // what unsupported() returns.
    int HID_API_EXPORT HID_API_CALL hid_send_feature_report (hid_device* dev, const unsigned char*, size_t)
    {
        return Simulator::instance().unsupported (dev);
    }

    // The caller's buffer is never passed on, so it keeps whatever it held before the call.
    int HID_API_EXPORT HID_API_CALL hid_get_feature_report (hid_device* dev, unsigned char*, size_t)
    {
        return Simulator::instance().unsupported (dev);
    }

    int HID_API_EXPORT HID_API_CALL hid_get_input_report (hid_device* dev, unsigned char*, size_t)
    {
        return Simulator::instance().unsupported (dev);
    }

    void HID_API_EXPORT HID_API_CALL hid_close (hid_device* dev)
    {
        Simulator::instance().close (dev);
    }

    // maxlen counts wchar_t elements, not bytes, as hidapi defines it for its string getters.
    int HID_API_EXPORT_CALL hid_get_manufacturer_string (hid_device* dev, wchar_t* string, size_t maxlen)
    {
        return Simulator::instance().copyString (dev, Simulator::manufacturer, string, maxlen);
    }

    int HID_API_EXPORT_CALL hid_get_product_string (hid_device* dev, wchar_t* string, size_t maxlen)
    {
        return Simulator::instance().copyString (dev, Simulator::product, string, maxlen);
    }

    int HID_API_EXPORT_CALL hid_get_serial_number_string (hid_device* dev, wchar_t* string, size_t maxlen)
    {
        return Simulator::instance().copyString (dev, Simulator::serialNumber, string, maxlen);
    }

    // By hidapi's contract the device owns the returned structure: the caller must not pass it to
    // hid_free_enumeration or use it after hid_close.
    struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info (hid_device* dev)
    {
        return Simulator::instance().deviceInfo (dev);
    }

    int HID_API_EXPORT_CALL hid_get_indexed_string (hid_device* dev, int, wchar_t*, size_t)
    {
        return Simulator::instance().unsupported (dev);
    }

    // hidapi allows a null dev here, meaning the last error not tied to a device, so the pointer
    // goes on unchecked.
    HID_API_EXPORT const wchar_t* HID_API_CALL hid_error (hid_device* dev)
    {
        return Simulator::instance().error (dev);
    }

    HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version (void)
    {
        return &simulatedVersion;
    }

    HID_API_EXPORT const char* HID_API_CALL hid_version_str (void)
    {
        return HID_API_VERSION_STR;
    }
}
