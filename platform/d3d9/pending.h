// Draws the device has queued but not yet rasterized (they are rasterized at Present). A resource
// whose contents a queued draw may still read has them rasterized before it changes or goes. The
// handle is weak, since a resource may outlive its device.
#pragma once

#include <memory>

namespace standin::d3d9 {

class PendingDraws {
public:
    virtual ~PendingDraws() = default;
    virtual void Flush() = 0;
};

using PendingHandle = std::weak_ptr<PendingDraws>;

inline void FlushPending(const PendingHandle& handle) {
    if (const std::shared_ptr<PendingDraws> pending = handle.lock()) pending->Flush();
}

}  // namespace standin::d3d9
