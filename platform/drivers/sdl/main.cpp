// The real program's entry: choose the SDL2 driver, then run the program's WinMain as the system would.
#include <windows.h>

#include "drivers/sdl/sdl_driver.h"

int main(int, char**) {
    standin::SetDriver(&standin::SdlDriver());
    char commandLine[] = "";
    return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);
}
