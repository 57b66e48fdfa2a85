#include "app/FirmwareUpdaterApplication.h"
#include "app/QuitSignals.h"

#if JUCE_LINUX
#include "app/DisplayCheck.h"

#include <cstdio>

JUCE_CREATE_APPLICATION_DEFINE (FirmwareUpdaterApplication)

// START_JUCE_APPLICATION's main, after a look for a display: without one the framework
// would crash while starting, so the user is told what is missing instead.
int main (int argc, char* argv[])
{
    QuitSignals::noteInheritedSignals();

    if (const auto message = missingDisplayMessage(); ! message.empty())
    {
        std::fprintf (stderr, "%s\n", message.c_str());
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
#else
START_JUCE_APPLICATION (FirmwareUpdaterApplication)
#endif
