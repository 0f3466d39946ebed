// The DDS reader behind Decode.
#pragma once

#include "d3dx9/image/image.h"

namespace standin::image {

bool LooksLikeDds(const unsigned char* bytes, std::size_t size);  // the "DDS " magic
Status DecodeDds(const unsigned char* bytes, std::size_t size, Image& image);

}  // namespace standin::image
