#include "bootloader/UnitList.h"

#include <juce_core/juce_core.h>

#include <hidapi.h>

#if defined(__linux__)
#include <sys/stat.h>
#endif

bool UnitList::hidapiStarts()
{
    return hid_init() == 0;
}

std::vector<ListedUnit> UnitList::look()
{
    std::vector<ListedUnit> units;
    auto* devices = hid_enumerate ((unsigned short) vendorId, (unsigned short) productId);

    for (auto* info = devices; info != nullptr; info = info->next)
    {
        if (info->vendor_id != vendorId || info->product_id != productId || info->path == nullptr)
            continue;

        // A unit unplugged and plugged in again between two looks may come back under the
        // same path, with the same serial number and release: on Linux its device node is
        // made anew, and reads differently.
        auto identity = juce::String (info->serial_number != nullptr ? info->serial_number : L"") + "/" + juce::String (info->release_number) + "/" + juce::String (info->interface_number);
       #if defined(__linux__)
        struct stat node {};

        if (::stat (info->path, &node) == 0)
            identity << "/" << juce::String ((juce::int64) node.st_ino) << "/" << juce::String ((juce::int64) node.st_ctim.tv_sec)
                     << "." << juce::String ((juce::int64) node.st_ctim.tv_nsec);
       #endif

        units.push_back ({ info->path, identity.toStdString() });
    }

    hid_free_enumeration (devices);
    return units;
}

std::vector<std::string> UnitList::paths()
{
    std::vector<std::string> paths;

    for (auto& unit : look())
        paths.push_back (std::move (unit.path));

    return paths;
}
