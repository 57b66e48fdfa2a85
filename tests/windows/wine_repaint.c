/* Stands in for the display's vertical blank when the application runs under Wine 8.

   JUCE 7 on Windows collects repaints and hands them to Windows on the next vertical
   blank, which it waits for with IDXGIOutput::WaitForVBlank. Wine 8 has that only as a
   stub (E_NOTIMPL), so after its first paint the window never shows a change. This
   program invalidates the named top-level window every 50 ms; the application then
   paints its current state itself, on its own WM_PAINT. Real Windows needs none of it.

   wine wine_repaint.exe <window title>     runs until it is killed */

#include <windows.h>

enum
{
    intervalMs = 50
};

int main (int argc, char** argv)
{
    const char* title = argc > 1 ? argv[1] : "Quelbrin";

    for (;;)
    {
        HWND window = FindWindowA (NULL, title);

        if (window != NULL)
            RedrawWindow (window, NULL, NULL, RDW_INVALIDATE | RDW_ALLCHILDREN);

        Sleep (intervalMs);
    }
}
