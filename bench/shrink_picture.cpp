// Our picture path as a program of its own, for benchmarks that compare whole processes: reads a
// picture file, decodes it fitted to at most <max> pixels a side and writes it as the game's RGBA
// PNG, as the picture import does (durably: a temporary file, flushed to the disk, renamed).
//
//   shrink_picture <in> <out.png> [max=1600] [nosync]
// With "nosync" the PNG is written with a plain write and no flush, as other tools write theirs,
// to show what the flush costs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/files.h"
#include "core/image.h"
#include "core/png.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shrink_picture <in> <out.png> [max]\n");
    return 2;
  }
  const int max = argc > 3 ? std::atoi(argv[3]) : 1600;
  auto data = tl::readFile(argv[1]);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  auto img = tl::decodeImageFit(*data, {max}, tl::kPickedPicturePixels);
  if (!img) {
    std::fprintf(stderr, "%s\n", img.error().message().c_str());
    return 1;
  }
  std::string().swap(*data);  // the file is let go before the PNG is made, as in the import
  if (argc > 4 && std::strcmp(argv[4], "nosync") == 0) {
    // The same encoder writePNG uses (only the top-left alpha mark of the game's form is left out).
    auto png = tl::encodePNG(*img);
    std::ofstream out(argv[2], std::ios::binary);
    if (!png || !out.write(png->data(), std::streamsize(png->size()))) return 1;
    return 0;
  }
  if (tl::Error e = tl::writePNG(argv[2], *img, tl::WriteKind::Replaced)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
