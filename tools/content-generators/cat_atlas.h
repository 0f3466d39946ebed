// Layout of the cat texture, shared by the model and texture generators.
// Rectangles in image space: u to the right, v downwards, 0..1, each inset a
// few texels from its neighbours so that filtering does not bleed across.
#pragma once

namespace CatAtlas {

struct Region {
    double u0, v0, u1, v1;
};

constexpr int kSize = 256;  // texels across and down

// Tabby fur; each fur region tiles in u, with the part's front at u = 0.5.
constexpr Region kFurBody = {0.0, 3.0 / 256, 1.0, 61.0 / 256};      // white chest low in front
constexpr Region kFurHead = {0.0, 67.0 / 256, 1.0, 125.0 / 256};    // white chin low in front
constexpr Region kFurPlain = {0.0, 195.0 / 256, 1.0, 253.0 / 256};  // stripes only
// Flat areas.
constexpr Region kWhite = {4.0 / 256, 132.0 / 256, 124.0 / 256, 188.0 / 256};
constexpr Region kPink = {132.0 / 256, 132.0 / 256, 188.0 / 256, 188.0 / 256};
// One eye seen from the front: iris, slit pupil, highlight.
constexpr Region kEye = {194.0 / 256, 130.0 / 256, 254.0 / 256, 190.0 / 256};

}  // namespace CatAtlas
