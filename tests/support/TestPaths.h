#pragma once

/** Where the tests find the tree's files and the build's programs. */
namespace testpaths
{
    extern const char* const resourceDir;       // resources/: the firmware images
    extern const char* const testDataDir;       // tests/data/
    extern const char* const screenshotsDir;    // docs/screenshots/: the committed pictures
    extern const char* const windowsIconFile;   // resources/windows/Quelbrin.ico
    extern const char* const unitLockHolder;    // another copy, as far as a unit's lock goes (OtherCopy.h)
}
