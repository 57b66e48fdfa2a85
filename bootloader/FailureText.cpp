#include "bootloader/FailureText.h"

juce::String describeFailure (const ConnectionFailure& failure)
{
    using Reason = ConnectionFailure::Reason;

    switch (failure.reason)
    {
        case Reason::noUnit:
            return "No unit in update mode was found: check the USB cable, then put the unit into update mode again.";

        case Reason::notOpenable:
#if defined(__linux__)
            // Without the udev rule only root may open the unit's hidraw node.
            return "The unit was found, but this user may not open it: install Quelbrin's udev rule, then unplug the unit and plug it in again.";
#else
            return "The unit was found, but it could not be opened: close any other program that uses it, then unplug the unit and plug it in again.";
#endif

        case Reason::inUse:
            return "Another copy of Quelbrin is updating this unit: close it, or let it finish.";

        case Reason::unsupportedModel:
            return "The unit answered model " + juce::String (failure.model) + "." + juce::String (failure.variant)
                   + ", which this version of Quelbrin cannot update.";
        // hidapi's Windows backend fails to start where hid.dll lacks a function it needs.
        case Reason::noHidapi:
            return "This computer's HID support could not be started, so no unit can be looked for: its HID library lacks "
                   "what Quelbrin needs (Wine 8 is such a system). Run Quelbrin on another system, or update this one.";
    }

    return {};
}

juce::String describeStartNotWritten (UpdateCheck check)
{
    juce::String written;

    switch (check)
    {
        case UpdateCheck::verified: written = "The new firmware was written and verified."; break;
        case UpdateCheck::unverified: written = "The new firmware was written, but could not be verified."; break;
        case UpdateCheck::enciphered: written = "The new firmware reached the unit in full."; break;
    }

    // A write reported as failed may still have arrived (Windows gives up on a write it does
    // not cancel), and the unit has power of its own: unplugging the cable restarts nothing.
    return written + " Turn the Compressor off and on again to start it.";
}

juce::String describeUnitGone (bool flashTouched, StartAgain again)
{
    const juce::String how = again == StartAgain::retryButton ? "plug it in again and press RETRY." : "plug it in again and run the command again.";

    if (! flashTouched)
        return "The unit was disconnected before anything was written to it; its firmware is unchanged: " + how;

    return "The unit was disconnected; it is still in update mode with its bootloader: " + how;
}
