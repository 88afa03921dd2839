// The hub's media in one include: the picture cache, the video queue and the pictures the player
// sends.
#pragma once
#include "hub/picture_cache.h"  // IWYU pragma: export
#include "hub/uploads.h"        // IWYU pragma: export
#include "hub/video_queue.h"    // IWYU pragma: export
