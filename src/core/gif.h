// GIF pictures through giflib: the first frame as a still picture, or every frame of an animation
// composed as a viewer shows it. The one GIF reader of the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/image.h"

namespace tl {

// More images than this in one GIF are refused (a radar loop has a dozen or so).
inline constexpr int kMaxGifImages = 1000;

// Size of the logical screen, or of the first frame when the screen has no size.
Result<ImageInfo> gifInfo(std::string_view data);

// The first frame, drawn on a transparent canvas of the logical screen's size; the parts of its
// rectangle outside the screen are dropped. Refuses a screen or frame over maxPixels first.
Result<Image> decodeGIF(std::string_view data, int64_t maxPixels = kMaxPixels);

// Composes every frame of an animated GIF into a full picture over an opaque black canvas, as a
// viewer shows it at that frame (frame rectangles clipped to the screen, disposal 2 and 3
// honoured). Only the last keepLast pictures are returned; they are identical to the last ones
// of the whole list. Pictures whose screen or any frame exceeds maxPixels, or whose frames
// together exceed 16 x maxPixels (at most 2 x kMaxPixels), are refused before any pixel is decoded.
Result<std::vector<Image>> gifFrames(std::string_view data, size_t keepLast = std::numeric_limits<size_t>::max(),
                                     int64_t maxPixels = kMaxPixels);

}  // namespace tl
