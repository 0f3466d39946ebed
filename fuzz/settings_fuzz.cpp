// settings.ini: any bytes, as the program loads them at start-up. The module is compiled in here so
// that every input is a first load.
#include "../source/settings/UserSettings.cpp"

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::SetUp();
    fuzzing::WriteInput("settings.ini", data, size);
    UserSettings::initialized = false;
    UserSettings::GetWidth();
    UserSettings::GetHeight();
    UserSettings::IsFullScreenModeEnabled();
    return 0;
}
