// What the tools that run the demo headless share: keys held by frame, the screen size and PNG files of
// the pictures, so that they all run it the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Keys held during frames from..to (both included, from 1).
struct Hold {
    std::vector<int> keys;
    long long from = 0, to = 0;
};

constexpr long long kMaxFrames = 1000000;

// "KEYS@FROM-TO" or "KEYS@N", KEYS joined by '+' from: left right up down a d w s.
bool ParseHold(const std::string& text, Hold& hold, std::string& problem);
// The virtual keys held during a frame.
std::vector<int> KeysHeld(const std::vector<Hold>& holds, int frame);
// "WIDTHxHEIGHT", 1 to 16384 each.
bool ParseScreen(const std::string& text, int& width, int& height);
std::string Lower(std::string text);

// PNG bytes of X8R8G8B8 rows (RGB) or A8R8G8B8 rows (RGBA with `alpha`); empty when it cannot be encoded.
std::string EncodePng(const std::uint32_t* pixels, int width, int height, bool alpha = false);
// PNG bytes of 8-bit grey rows.
std::string EncodeGreyPng(const std::uint8_t* pixels, int width, int height);

}  // namespace tools
