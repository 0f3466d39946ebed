// The real program's entry: choose the SDL2 driver, then run the program's WinMain as the system would.
#include <windows.h>

#include "drivers/sdl/sdl_driver.h"
#include "win32/internal.h"

int main(int, char**) {
    standin::SetDriver(&standin::SdlDriver());
    char commandLine[] = "";
    const int exitCode = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);
    // As at the end of a process: windows the program left are taken down with it.
    standin::win32::ResetProcessState();
    return exitCode;
}
