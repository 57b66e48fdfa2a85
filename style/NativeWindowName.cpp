// The framework's X11 declarations (XWindowSystem, X11Symbols): it loads libX11 at run
// time, and this writes through the same connection and lock that it uses.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "style/NativeWindowName.h"

void setNativeWindowName (juce::Component& window)
{
#if JUCE_LINUX
    auto* peer = window.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();

    if (peer == nullptr || windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    auto* display = windowSystem->getDisplay();
    const auto windowHandle = (::Window) peer->getNativeHandle();
    const auto name = window.getName().toStdString();

    constexpr int bitsPerCharacter = 8;   // UTF8_STRING properties are byte strings

    using juce::XWindowSystemUtilities::Atoms;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    const auto utf8String = Atoms::getCreating (display, "UTF8_STRING");

    for (auto* property : { "_NET_WM_NAME", "_NET_WM_ICON_NAME" })
        juce::X11Symbols::getInstance()->xChangeProperty (display, windowHandle, Atoms::getCreating (display, property), utf8String, bitsPerCharacter, PropModeReplace, reinterpret_cast<const unsigned char*> (name.data()), (int) name.size());
#else
    juce::ignoreUnused (window);
#endif
}
