#include "demo_run.h"

#include <windows.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "arguments.h"

namespace tools {
namespace {

struct Key {
    const char* name;
    int code;
};
constexpr Key kKeys[] = {
    {"left", VK_LEFT}, {"right", VK_RIGHT}, {"up", VK_UP}, {"down", VK_DOWN},
    {"a", 'A'},        {"d", 'D'},          {"w", 'W'},    {"s", 'S'},
};

void Append(void* out, void* data, int size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool ParseHold(const std::string& text, Hold& hold, std::string& problem) {
    const std::size_t at = text.rfind('@');
    if (at == std::string::npos) {
        problem = "--hold needs KEYS@FROM-TO or KEYS@N, not '" + text + "'";
        return false;
    }
    for (const std::string& name : Split(text.substr(0, at), "+")) {
        const std::string lower = Lower(name);
        const auto key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                      [&](const Key& k) { return lower == k.name; });
        if (key == std::end(kKeys)) {
            problem = "unknown key '" + name + "' in --hold " + text + " (keys: left right up down a d w s)";
            return false;
        }
        hold.keys.push_back(key->code);
    }
    const std::string range = text.substr(at + 1);
    const std::size_t dash = range.find('-');
    const std::string from = range.substr(0, dash);
    const std::string to = dash == std::string::npos ? from : range.substr(dash + 1);
    if (!ParseInteger(from, 1, kMaxFrames, hold.from) || !ParseInteger(to, 1, kMaxFrames, hold.to)) {
        problem = "bad frames '" + range + "' in --hold " + text + " (frames count from 1)";
        return false;
    }
    if (hold.from > hold.to) {
        problem = "--hold " + text + " ends before it starts";
        return false;
    }
    return true;
}

std::vector<int> KeysHeld(const std::vector<Hold>& holds, int frame) {
    std::vector<int> keys;
    for (const Hold& hold : holds)
        if (frame >= hold.from && frame <= hold.to)
            for (int key : hold.keys)
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    return keys;
}

bool ParseScreen(const std::string& text, int& width, int& height) {
    const std::vector<std::string> sides = Split(Lower(text), "x");
    long long w = 0, h = 0;
    if (sides.size() != 2 || !ParseInteger(sides[0], 1, 16384, w) || !ParseInteger(sides[1], 1, 16384, h))
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

std::string EncodePng(const std::uint32_t* pixels, int width, int height, bool alpha) {
    const int channels = alpha ? 4 : 3;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * channels);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        const std::uint32_t p = pixels[i];
        unsigned char* out = &bytes[channels * i];
        out[0] = static_cast<unsigned char>(p >> 16);
        out[1] = static_cast<unsigned char>(p >> 8);
        out[2] = static_cast<unsigned char>(p);
        if (alpha) out[3] = static_cast<unsigned char>(p >> 24);
    }
    std::string png;
    if (!stbi_write_png_to_func(Append, &png, width, height, channels, bytes.data(), width * channels)) png.clear();
    return png;
}

std::string EncodeGreyPng(const std::uint8_t* pixels, int width, int height) {
    std::string png;
    if (!stbi_write_png_to_func(Append, &png, width, height, 1, pixels, width)) png.clear();
    return png;
}

}  // namespace tools
