// Reading files and dispatching bytes to a reader: DDS to ours, everything else to stb_image.
#include "d3dx9/image/image.h"

#include <stb_image.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "d3dx9/image/dds.h"

namespace standin::image {
namespace {

Status Fail(Error error, const char* reason) { return Status{error, reason}; }

struct StbFree {
    void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// stb_image names each failure with a short text; a few of them map to ids of their own.
Status StbFailure(const char* fallback) {
    const char* reason = stbi_failure_reason();
    if (!reason || !*reason) return Fail(Error::Corrupt, fallback);
    if (std::strcmp(reason, "unknown image type") == 0) return Fail(Error::NotAnImage, reason);
    if (std::strcmp(reason, "too large") == 0) return Fail(Error::TooLarge, "image too large");
    if (std::strcmp(reason, "0-pixel image") == 0) return Fail(Error::BadSize, "zero image size");
    if (std::strcmp(reason, "outofmem") == 0) return Fail(Error::OutOfMemory, "out of memory");
    return Fail(Error::Corrupt, reason);
}

Status DecodeWithStb(const unsigned char* bytes, std::size_t size, Image& image) {
    if (size > std::size_t(INT_MAX)) return Fail(Error::FileTooLarge, "file too large");
    const int length = static_cast<int>(size);

    // The header alone first, so that an absurd size is refused before stb_image allocates for it.
    // When no reader takes the header, the full load says why (it stops at the same header).
    int width = 0, height = 0, channels = 0;
    const bool headerRead = stbi_info_from_memory(bytes, length, &width, &height, &channels);
    if (headerRead) {
        if (width <= 0 || height <= 0) return Fail(Error::BadSize, "zero image size");
        if (UINT(width) > kMaxSourceSide || UINT(height) > kMaxSourceSide ||
            std::uint64_t(width) * std::uint64_t(height) > kMaxSourceTexels)
            return Fail(Error::TooLarge, "image too large");
    }

    std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(bytes, length, &width, &height, &channels, 4));
    if (!pixels) return StbFailure("cannot decode image");
    // The same bounds on what was decoded, whether or not the header could be read on its own.
    if (width <= 0 || height <= 0 || UINT(width) > kMaxSourceSide || UINT(height) > kMaxSourceSide ||
        std::uint64_t(width) * std::uint64_t(height) > kMaxSourceTexels)
        return Fail(Error::TooLarge, "image too large");

    // One or three channels in the file: no alpha. Two or four: grey or colour with alpha.
    const bool hasAlpha = channels == 2 || channels == 4;
    Level level;
    level.width = UINT(width);
    level.height = UINT(height);
    level.texels.resize(std::size_t(width) * std::size_t(height));
    const stbi_uc* p = pixels.get();
    for (std::uint32_t& texel : level.texels) {
        const std::uint32_t alpha = hasAlpha ? p[3] : 0xFFu;
        texel = alpha << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
        p += 4;
    }
    image.format = hasAlpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
    image.levels.clear();
    image.levels.push_back(std::move(level));
    return {};
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

const char* ErrorName(Error error) {
    switch (error) {
#define STANDIN_IMAGE_ERROR_NAME(name) \
    case Error::name: return #name;
        STANDIN_IMAGE_ERRORS(STANDIN_IMAGE_ERROR_NAME)
#undef STANDIN_IMAGE_ERROR_NAME
    }
    return "?";
}

Status Decode(const void* bytes, std::size_t size, Image& image) {
    image = Image{};
    if (!bytes || size == 0) return Fail(Error::NotAnImage, "empty file");
    const auto* data = static_cast<const unsigned char*>(bytes);
    try {
        Image decoded;
        const Status status = LooksLikeDds(data, size) ? DecodeDds(data, size, decoded)
                                                       : DecodeWithStb(data, size, decoded);
        if (status) image = std::move(decoded);
        return status;
    } catch (const std::bad_alloc&) {
        return Fail(Error::OutOfMemory, "out of memory");
    }
}

Status ReadFileBytes(const char* path, std::vector<unsigned char>& bytes) {
    bytes.clear();
    if (!path || !*path) return Fail(Error::CannotOpen, "no file name");
    // Only a regular file is read: a FIFO or a device would block in open or in read for ever. It is
    // opened without blocking and then looked at, so nothing can swap it between the check and the read.
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return Fail(Error::CannotOpen, "cannot open file");
    struct stat info{};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        return S_ISDIR(info.st_mode) ? Fail(Error::CannotRead, "a folder, not a file")
                                     : Fail(Error::CannotOpen, "not a regular file");
    }
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    std::unique_ptr<std::FILE, FileCloser> file(fdopen(descriptor, "rb"));
    if (!file) {
        close(descriptor);
        return Fail(Error::CannotOpen, "cannot open file");
    }
    // Read in chunks to the end rather than trust a size: pipes and folders report none or a wrong one.
    try {
        unsigned char chunk[65536];
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
            if (got > kMaxFileBytes - bytes.size()) {
                bytes.clear();
                return Fail(Error::FileTooLarge, "file too large");
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (got < sizeof chunk) break;
        }
    } catch (const std::bad_alloc&) {
        bytes.clear();
        return Fail(Error::OutOfMemory, "out of memory");
    }
    if (std::ferror(file.get())) {
        bytes.clear();
        return Fail(Error::CannotRead, "cannot read file");
    }
    return {};
}

Status DecodeFile(const char* path, Image& image) {
    image = Image{};
    std::vector<unsigned char> bytes;
    const Status read = ReadFileBytes(path, bytes);
    if (!read) return read;
    return Decode(bytes.data(), bytes.size(), image);
}

Status LoadTexture(const void* bytes, std::size_t size, Image& image) {
    const Status decoded = Decode(bytes, size, image);
    if (!decoded) return decoded;
    const Status made = MakeTextureLevels(image);
    if (!made) image = Image{};
    return made;
}

Status LoadTextureFile(const char* path, Image& image) {
    const Status decoded = DecodeFile(path, image);
    if (!decoded) return decoded;
    const Status made = MakeTextureLevels(image);
    if (!made) image = Image{};
    return made;
}

}  // namespace standin::image
