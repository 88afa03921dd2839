// Side by side in one run: the same 4K screenshots (3840 x 2160, a noisy JPEG and a smooth 8-bit
// PNG as games and the system save them) shrunk to 1600 wide and written as PNG by our own path (bench/shrink_picture.cpp, the import's decode-fitted-and-write,
// as a whole process), by ImageMagick (`convert -sample`, and with `-define jpeg:size=` so that
// libjpeg decodes at a reduced scale) and by Pillow (nearest resize, and with `Image.draft` for
// the same reduced-scale decode). Each is a whole process run several times: the median wall
// time, CPU time and peak resident size (wait4), the output size, ratios to ours, and the load
// average before and after (the machine may be shared, so CPU time is the steadier figure).
// "ours, no flush" is the same path writing its PNG without the temporary file and flush that
// the program does so that no picture is ever lost, as the other tools write theirs. The idle
// program's memory is bench/idle_bench.cpp's. Prints figures; asserts nothing.
//
//   build/screenshot_bench [picture ...]   generated screenshots when none is given: with
//   ImageMagick's plasma fractal (`-seed 7 ... -quality 92` JPEG, `-seed 11 ... -blur 0x2` PNG)
//   when it is there, otherwise our own sample picture written as JPEG and as PNG.
// Environment: TL_RUNS (runs per tool, 5).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/image.h"
#include "core/jpeg.h"
#include "core/png.h"
#include "platform/files.h"
#include "support/run_program.h"
#include "support/sample_images.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tl::bench::Run;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

std::string findConvert() {
  for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert-im7.q16"})
    if (::access(c, X_OK) == 0) return c;
  return "";
}

// The first three fields of /proc/loadavg: the machine is shared, so figures are read with it.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Tool {
  std::string name;
  std::vector<std::string> argv;  // "{in}" and "{out}" are replaced
};

struct Result {
  Run median;
  uintmax_t bytes = 0;
};

double medianOf(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Result measure(const Tool& t, const fs::path& in, const fs::path& out, int runs) {
  std::vector<std::string> argv;
  for (std::string a : t.argv) {
    for (auto [key, val] : {std::pair<std::string, std::string>{"{in}", in.string()}, {"{out}", out.string()}})
      for (size_t at; (at = a.find(key)) != std::string::npos;) a.replace(at, key.size(), val);
    argv.push_back(a);
  }
  std::vector<double> ms, cpu, peak;
  for (int i = 0; i < runs; i++) {
    std::error_code ec;
    fs::remove(out, ec);
    Run r = tl::bench::runProgram(argv);
    if (!r.ok()) return {};
    ms.push_back(r.ms);
    cpu.push_back(r.cpuMs);
    peak.push_back(r.peakMiB);
  }
  std::error_code ec;
  return {{medianOf(ms), medianOf(cpu), medianOf(peak)}, uintmax_t(fs::file_size(out, ec))};
}

void comparePictures(const std::vector<fs::path>& inputs, const fs::path& tmp, int runs) {
  const std::string convert = findConvert();
  const bool python = ::access("/usr/bin/python3", X_OK) == 0 &&
                      tl::bench::runProgram({"/usr/bin/python3", "-c", "import PIL"}).ok();
  // Pillow: the size shrinkTo gives, then a nearest-neighbour resize; with draft, libjpeg first
  // decodes at the smallest reduced scale that is still at least that size.
  const std::string pillow =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "w, h = im.size; s = 1600 / max(w, h); size = (int(w * s), int(h * s))\n"
      "if sys.argv[3] == 'draft': im.draft('RGB', size)\n"
      "im = im.resize(size, Image.NEAREST)\n"
      "if sys.argv[4] == 'rgba': im = im.convert('RGBA')\n"
      "im.save(sys.argv[2])\n";
  std::vector<Tool> tools = {{"ours (RGBA)", {TL_SHRINK_PICTURE, "{in}", "{out}", "1600"}},
                             {"ours, no flush to disk", {TL_SHRINK_PICTURE, "{in}", "{out}", "1600", "nosync"}}};
  if (!convert.empty()) {
    tools.push_back({"ImageMagick -sample", {convert, "{in}", "-sample", "1600x1600>", "{out}"}});
    tools.push_back({"ImageMagick -sample, RGBA", {convert, "{in}", "-sample", "1600x1600>", "PNG32:{out}"}});
    tools.push_back({"ImageMagick jpeg:size -sample",
                     {convert, "-define", "jpeg:size=1920x1080", "{in}", "-sample", "1600x1600>", "{out}"}});
  }
  if (python) {
    tools.push_back({"Pillow nearest", {"/usr/bin/python3", "-c", pillow, "{in}", "{out}", "full", "rgb"}});
    tools.push_back({"Pillow nearest, RGBA", {"/usr/bin/python3", "-c", pillow, "{in}", "{out}", "full", "rgba"}});
    tools.push_back({"Pillow draft + nearest", {"/usr/bin/python3", "-c", pillow, "{in}", "{out}", "draft", "rgb"}});
    tools.push_back(
        {"Pillow draft + nearest, RGBA", {"/usr/bin/python3", "-c", pillow, "{in}", "{out}", "draft", "rgba"}});
  }
  if (convert.empty()) std::printf("ImageMagick's convert-im6.q16 was not found: left out\n");
  if (!python) std::printf("python3 with Pillow (python3-pil) was not found: left out\n");

  for (const auto& in : inputs) {
    auto info = tl::imageInfo(tl::readFile(in).value_or(""));
    std::printf("\n%s: %d x %d, %ju bytes -> at most 1600 a side as PNG, median of %d runs, whole processes\n",
                in.filename().c_str(), info ? info->width : 0, info ? info->height : 0,
                uintmax_t(fs::file_size(in)), runs);
    std::printf("  load average before: %s\n", loadAverage().c_str());
    std::printf("  %-30s %9s %9s %9s %11s %8s %8s %8s %8s\n", "", "wall ms", "CPU ms", "peak MiB", "PNG bytes",
                "wall/us", "CPU/us", "peak/us", "size/us");
    Result ours;
    for (size_t i = 0; i < tools.size(); i++) {
      Result r = measure(tools[i], in, tmp / fmt::format("out{}.png", i), runs);
      if (i == 0) ours = r;
      if (!r.median.ok()) {
        std::printf("  %-30s failed\n", tools[i].name.c_str());
        continue;
      }
      std::printf("  %-30s %9.1f %9.1f %9.1f %11ju %8.2f %8.2f %8.2f %8.2f\n", tools[i].name.c_str(), r.median.ms,
                  r.median.cpuMs, r.median.peakMiB, r.bytes, r.median.ms / ours.median.ms,
                  r.median.cpuMs / ours.median.cpuMs, r.median.peakMiB / ours.median.peakMiB,
                  double(r.bytes) / double(ours.bytes));
    }
    std::printf("  load average after: %s\n", loadAverage().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  tl::test::TempDir tmp;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) inputs.emplace_back(argv[i]);
  if (inputs.empty()) {
    const std::string convert = findConvert();
    const fs::path jpg = tmp / "noisy-3840x2160.jpg", png = tmp / "smooth-3840x2160.png";
    if (!convert.empty()) {
      if (!tl::bench::runProgram({convert, "-size", "3840x2160", "-seed", "7", "plasma:fractal", "-quality", "92",
                                  jpg.string()})
               .ok() ||
          !tl::bench::runProgram({convert, "-size", "3840x2160", "-seed", "11", "plasma:fractal", "-blur", "0x2",
                                  "-depth", "8", "PNG24:" + png.string()})
               .ok()) {
        std::printf("ImageMagick could not make the screenshots\n");
        return 1;
      }
    } else {
      // Smooth light and shapes with sensor-like noise.
      const tl::Image shot = tl::test::photoLike(3840, 2160, 1);
      for (auto [path, bytes] : {std::pair{jpg, tl::encodeJPEG(shot, 92)}, std::pair{png, tl::encodePNG(shot)}}) {
        tl::platform::OutputFile f;
        if (!bytes || f.open(path) || f.write(*bytes) || f.close()) {
          std::printf("cannot write the generated screenshot\n");
          return 1;
        }
      }
    }
    inputs = {jpg, png};
  }
  comparePictures(inputs, tmp.path(), envInt("TL_RUNS", 5));
  return 0;
}
