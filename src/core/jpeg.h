// JPEG pictures: reading through libjpeg (with its reduced DCT scales), writing through TurboJPEG.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/image.h"

namespace tl {

// Size from the frame header.
Result<ImageInfo> jpegInfo(std::string_view data);
// RGB, grey and CMYK/YCCK JPEGs into RGBA; a picture whose data ends early is refused.
Result<Image> decodeJPEG(std::string_view data, int64_t maxPixels = kMaxPixels);
// As decodeJPEG, cut and shrunk as decodeImageFit (core/image.h) describes.
Result<Image> decodeJPEGFit(std::string_view data, ImageFit fit, int64_t maxPixels = kMaxPixels);
Result<std::string> encodeJPEG(const Image& img, int quality = 85);

}  // namespace tl
