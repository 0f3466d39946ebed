/*
 * Keeps each window as a record in a map and hands out its integer id, cast to a pointer, as the
 * native handle. Calls that take a handle look the record up again; for an unknown one, changes
 * are ignored and size queries give zeros. Pumping, message boxes and frames are forwarded to
 * optional hooks, so the driver runs with none of them set.
 */
#include "drivers/headless/headless_driver.h"

#include <algorithm>
#include <climits>

namespace standin {
namespace {
// The handle is a number and must not be dereferenced. Null becomes 0, which matches no window
// because ids start at 1.
int IdOf(void* native) { return static_cast<int>(reinterpret_cast<std::intptr_t>(native)); }
}  // namespace

// The pointer stays valid until that window is destroyed, since map entries do not move.
const HeadlessDriver::Window* HeadlessDriver::Find(void* native) const {
    auto found = windows_.find(IdOf(native));
    return found == windows_.end() ? nullptr : &found->second;
}

void* HeadlessDriver::CreateNativeWindow(const NativeWindowDesc& desc) {
    // Ids are not reused, so a handle kept after destruction finds nothing.
    const int id = nextId_++;
    windows_[id] = Window{desc.window, RECT{desc.x, desc.y, desc.x + desc.width, desc.y + desc.height}};
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
}

void HeadlessDriver::DestroyNativeWindow(void* native) { windows_.erase(IdOf(native)); }

void HeadlessDriver::ShowNativeWindow(void* native, int showCommand) {
    auto found = windows_.find(IdOf(native));
    if (found != windows_.end()) found->second.visible = showCommand != 0;
}

void HeadlessDriver::FillClientArea(void* native, std::uint32_t rgb) {
    auto found = windows_.find(IdOf(native));
    if (found != windows_.end()) found->second.background = rgb;
}

void HeadlessDriver::GetClientSize(void* native, int* width, int* height) {
    *width = *height = 0;
    const Window* window = Find(native);
    if (!window) return;
    if (window->fullScreen) {
        *width = screenWidth;
        *height = screenHeight;
        return;
    }
    // In 64 bits: a window may be asked for with any size, INT_MIN included.
    const long long width64 = static_cast<long long>(window->outer.right) - window->outer.left - 2 * kFrameSide;
    // An outer size of 816 x 639 leaves 800 x 600: 16 off the width, 31 + 8 off the height.
    const long long height64 = static_cast<long long>(window->outer.bottom) - window->outer.top - kFrameTop - kFrameSide;
    *width = static_cast<int>(std::clamp<long long>(width64, 0, INT_MAX));
    *height = static_cast<int>(std::clamp<long long>(height64, 0, INT_MAX));
}

void HeadlessDriver::GetOuterRect(void* native, RECT* rect) {
    *rect = RECT{};
    if (const Window* window = Find(native)) *rect = window->fullScreen ? RECT{0, 0, screenWidth, screenHeight} : window->outer;
}

void HeadlessDriver::SetFullScreen(void* native, bool on) {
    auto found = windows_.find(IdOf(native));
    // The outer rectangle is left alone, so leaving full screen brings the old size back.
    if (found != windows_.end()) found->second.fullScreen = on;
}

void HeadlessDriver::PumpEvents() {
    if (onPump) onPump();
}

int HeadlessDriver::ShowMessageBox(HWND owner, void*, const char* text, const char* caption, UINT type) {
    // Without a hook the answer is IDOK for every type, even a box that has no OK button.
    return onMessageBox ? onMessageBox(owner, text, caption, type) : IDOK;
}

void HeadlessDriver::GetScreenSize(int* width, int* height) {
    *width = screenWidth;
    *height = screenHeight;
}

void HeadlessDriver::Present(void* native, const std::uint32_t* pixels, int width, int height, int pitch) {
    if (onPresent) onPresent(native, pixels, width, height, pitch);
}

}  // namespace standin
