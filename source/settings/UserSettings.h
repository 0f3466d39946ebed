// The user's start-up choices from settings.ini: window width and height, and full-screen mode.
#pragma once

#include <cstdint>

namespace UserSettings {

// Loads settings.ini unless an earlier attempt succeeded; true when the settings are loaded.
bool InitializeIfNecessary();

std::int32_t GetWidth();
std::int32_t GetHeight();
bool IsFullScreenModeEnabled();

}  // namespace UserSettings
