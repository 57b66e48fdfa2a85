#include "bootloader/UnitMonitor.h"

#if defined(__linux__)
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace
{
    const char* const nodeSubsystem = "hidraw";
    // There while udevd runs; without it no event of the udev group ever comes.
    const char* const udevControl = "/run/udev/control";
    // The backend whose paths are the kernel's hidraw nodes, which udev announces.
    const char* const systemHidapi = "libhidapi-hidraw";
    constexpr int waitForever = -1;

    bool udevRuns()
    {
        return ::access (udevControl, F_OK) == 0;
    }

    /** Whether hid_enumerate is the system's, not one loaded in its place. */
    bool hidapiListsKernelNodes()
    {
        Dl_info library {};
        auto* const enumerate = ::dlsym (RTLD_DEFAULT, "hid_enumerate");
        return enumerate != nullptr && ::dladdr (enumerate, &library) != 0 && library.dli_fname != nullptr && std::strstr (library.dli_fname, systemHidapi) != nullptr;
    }

    /** udev's monitor group: an event comes once udev has run its rules for the node, so the
        node's owner and access are the user's by then. */
    class UdevEvents final : public UnitEvents
    {
    public:
        /** Null when udev's monitor cannot be had. */
        static std::unique_ptr<UdevEvents> make()
        {
            auto events = std::unique_ptr<UdevEvents> (new UdevEvents());

            if (events->stopFd < 0 || sd_event_new (&events->loop) < 0 || sd_device_monitor_new (&events->monitor) < 0 || sd_device_monitor_filter_add_match_subsystem_devtype (events->monitor, nodeSubsystem, nullptr) < 0 || sd_device_monitor_attach_event (events->monitor, events->loop) < 0)
                return nullptr;

            return events;
        }

        ~UdevEvents() override
        {
            if (thread.joinable())
            {
                const uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write (stopFd, &one, sizeof (one));
                thread.join();
            }

            sd_device_monitor_unref (monitor);
            sd_event_unref (loop);

            if (stopFd >= 0)
                ::close (stopFd);
        }

        bool start (Wake wakeToCall) override
        {
            wake = std::move (wakeToCall);

            if (sd_device_monitor_start (monitor, &UdevEvents::heard, this) < 0)
                return false;

            thread = std::thread ([this] { listen(); });
            return true;
        }

        bool isHandedOver (const std::string& path) override
        {
            sd_device* device = nullptr;

            if (sd_device_new_from_devname (&device, path.c_str()) < 0)
                return false;

            const auto initialised = sd_device_get_is_initialized (device) > 0;
            sd_device_unref (device);
            return initialised;
        }

    private:
        UdevEvents() = default;

        static int heard (sd_device_monitor*, sd_device*, void* self)
        {
            static_cast<UdevEvents*> (self)->wake();
            return 0;
        }

        void listen()
        {
            pollfd waits[] = { { sd_event_get_fd (loop), POLLIN, 0 }, { stopFd, POLLIN, 0 } };

            for (;;)
            {
                // Neither fails on a working system; the thread would end with no word.
                if (::poll (waits, 2, waitForever) < 0 && errno != EINTR)
                    return;

                if (waits[1].revents != 0)
                    return;

                // Dispatches what has come, without sleeping: the poll above is the only wait.
                if (waits[0].revents != 0 && sd_event_run (loop, 0) < 0)
                    return;
            }
        }

        const int stopFd = ::eventfd (0, EFD_CLOEXEC);
        sd_event* loop = nullptr;
        sd_device_monitor* monitor = nullptr;
        Wake wake;
        std::thread thread;
    };
}

std::unique_ptr<UnitEvents> UnitMonitor::open()
{
    if (! udevRuns() || ! hidapiListsKernelNodes())
        return nullptr;

    return UdevEvents::make();
}

#elif defined(_WIN32)
// CM_Register_Notification and its types come with Windows 8.
#if ! defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#if ! defined(WINVER) || WINVER < 0x0602
#undef WINVER
#define WINVER 0x0602
#endif
#include <windows.h>

#include <cfgmgr32.h>

namespace
{
    // GUID_DEVINTERFACE_HID: the device interface every HID collection has.
    const GUID hidInterfaceClass = { 0x4d1e55b2, 0xf16f, 0x11cf, { 0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30 } };
    const wchar_t* const configManager = L"cfgmgr32.dll";
    const wchar_t* const hidapiLibrary = L"hidapi.dll";
    // Only the real hidapi's Windows backend has it; the tests' simulated unit does not.
    const char* const systemHidapiExport = "hid_winapi_get_container_id";

    using RegisterNotification = CONFIGRET (WINAPI*) (PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
    using UnregisterNotification = CONFIGRET (WINAPI*) (HCMNOTIFICATION);

    bool hidapiIsTheSystems()
    {
        auto* const hidapi = ::GetModuleHandleW (hidapiLibrary);
        return hidapi != nullptr && ::GetProcAddress (hidapi, systemHidapiExport) != nullptr;
    }

    /** Device interface arrivals and removals of HID collections, from the system's thread pool.
        A listed interface may be opened at once: there is nothing to wait for. */
    class DeviceNotifications final : public UnitEvents
    {
    public:
        /** Null before Windows 8 (and where Wine has no such call). */
        static std::unique_ptr<DeviceNotifications> make()
        {
            auto* const library = ::LoadLibraryW (configManager);

            if (library == nullptr)
                return nullptr;

            auto events = std::unique_ptr<DeviceNotifications> (new DeviceNotifications (library));

            if (events->registerNotification == nullptr || events->unregisterNotification == nullptr)
                return nullptr;

            return events;
        }

        ~DeviceNotifications() override
        {
            // Returns once no callback runs.
            if (handle != nullptr)
                unregisterNotification (handle);

            ::FreeLibrary (library);
        }

        bool start (Wake wakeToCall) override
        {
            wake = std::move (wakeToCall);
            CM_NOTIFY_FILTER filter {};
            filter.cbSize = sizeof (filter);
            filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
            filter.u.DeviceInterface.ClassGuid = hidInterfaceClass;

            if (registerNotification (&filter, this, &DeviceNotifications::heard, &handle) == CR_SUCCESS)
                return true;

            handle = nullptr;
            return false;
        }

        bool isHandedOver (const std::string&) override { return true; }

    private:
        explicit DeviceNotifications (HMODULE libraryToUse)
            : library (libraryToUse),
              registerNotification (reinterpret_cast<RegisterNotification> (reinterpret_cast<void*> (::GetProcAddress (library, "CM_Register_Notification")))),
              unregisterNotification (reinterpret_cast<UnregisterNotification> (reinterpret_cast<void*> (::GetProcAddress (library, "CM_Unregister_Notification"))))
        {
        }

        static DWORD CALLBACK heard (HCMNOTIFICATION, PVOID self, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD)
        {
            if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
                static_cast<DeviceNotifications*> (self)->wake();

            return ERROR_SUCCESS;
        }

        const HMODULE library;
        const RegisterNotification registerNotification;
        const UnregisterNotification unregisterNotification;
        HCMNOTIFICATION handle = nullptr;
        Wake wake;
    };
}

std::unique_ptr<UnitEvents> UnitMonitor::open()
{
    if (! hidapiIsTheSystems())
        return nullptr;

    return DeviceNotifications::make();
}

#else
std::unique_ptr<UnitEvents> UnitMonitor::open()
{
    return nullptr;
}
#endif
