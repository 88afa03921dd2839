// PNG pictures: reading through libpng, writing with our own encoder over libdeflate.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/write_kind.h"
#include "core/image.h"

namespace tl {

inline constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

// Size from the IHDR chunk alone.
Result<ImageInfo> pngInfo(std::string_view data);
// Any colour type and depth into 8-bit RGBA; refuses pictures over maxPixels before their rows.
Result<Image> decodePNG(std::string_view data, int64_t maxPixels = kMaxPixels);
// As decodePNG, cut and shrunk as decodeImageFit (core/image.h) describes. A shrunk picture is
// read row by row, keeping only the pixels it takes, so the full-size picture never exists in
// memory (an interlaced one is decoded whole and then shrunk).
Result<Image> decodePNGFit(std::string_view data, ImageFit fit, int64_t maxPixels = kMaxPixels);

// PNG of the picture as 8-bit RGBA (colour type 6).
Result<std::string> encodePNG(const Image& img);
// Writes toRGBA8(img) as PNG through a temporary file and a rename, flushed as `kind` says,
// without a copy of its pixels. A picture over 16 megapixels is encoded row by row, so its file
// is the only other large buffer while it is written.
Error writePNG(const std::filesystem::path& path, const Image& img, WriteKind kind,
               std::filesystem::perms perms = std::filesystem::perms(0644));

}  // namespace tl
