// The driver of the real program: SDL2 windows, events, keyboard, message boxes and a presented,
// display-paced back buffer.
#pragma once

#include "drivers/driver.h"

namespace standin {

Driver& SdlDriver();

}  // namespace standin
