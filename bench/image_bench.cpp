// Picture work as the program does it: a 4K screenshot decoded, shrunk to 1600 and written as
// PNG, and a 1600x900 picture written alone. After the benchmarks the same screenshot goes
// through ImageMagick (`convert in.jpg -sample 1600x out.png`) for comparison; the ratio and
// the output sizes are printed. Nothing is asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/image.h"
#include "core/jpeg.h"
#include "core/png.h"
#include "support/sample_images.h"

namespace {

namespace fs = std::filesystem;

struct Inputs {
  fs::path dir;
  std::string screenshotJPEG;  // 3840x2160, quality 90
  fs::path screenshotPath;
  tl::Image picture1600;  // 1600x900
};

Inputs& inputs() {
  static Inputs in = [] {
    Inputs i;
    i.dir = fs::temp_directory_path() / ("tl-image-bench-" + std::to_string(::getpid()));
    fs::create_directories(i.dir);
    i.screenshotJPEG = *tl::encodeJPEG(tl::test::photoLike(3840, 2160, 1), 90);
    i.screenshotPath = i.dir / "screenshot.jpg";
    FILE* f = std::fopen(i.screenshotPath.c_str(), "wb");
    std::fwrite(i.screenshotJPEG.data(), 1, i.screenshotJPEG.size(), f);
    std::fclose(f);
    i.picture1600 = tl::test::photoLike(1600, 900, 2);
    return i;
  }();
  return in;
}

void BM_DecodeJPEG4K(benchmark::State& state) {
  auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(tl::decodeImage(in.screenshotJPEG));
}
BENCHMARK(BM_DecodeJPEG4K)->Unit(benchmark::kMillisecond);

void BM_ShrinkTo1600(benchmark::State& state) {
  auto img = *tl::decodeImage(inputs().screenshotJPEG);
  for (auto _ : state) benchmark::DoNotOptimize(tl::shrinkTo(img, 1600));
}
BENCHMARK(BM_ShrinkTo1600)->Unit(benchmark::kMillisecond);

void BM_DecodeJPEG4KFitted1600(benchmark::State& state) {
  auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(tl::decodeImageFit(in.screenshotJPEG, {1600}));
}
BENCHMARK(BM_DecodeJPEG4KFitted1600)->Unit(benchmark::kMillisecond);

void BM_EncodePNG1600x900(benchmark::State& state) {
  auto& in = inputs();
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = tl::encodePNG(tl::toRGBA8(in.picture1600));
    bytes = png->size();
  }
  state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodePNG1600x900)->Unit(benchmark::kMillisecond);

void BM_WritePNG1600x900(benchmark::State& state) {
  auto& in = inputs();
  fs::path out = in.dir / "alone.png";
  for (auto _ : state) benchmark::DoNotOptimize(tl::writePNG(out, in.picture1600, tl::WriteKind::Replaced));
  state.counters["png_bytes"] = double(fs::file_size(out));
}
BENCHMARK(BM_WritePNG1600x900)->Unit(benchmark::kMillisecond);

// The picture import: decode the 4K screenshot fitted to 1600 (at a reduced DCT scale), write the PNG.
void importOnce(const Inputs& in, const fs::path& out) {
  auto img = tl::decodeImageFit(in.screenshotJPEG, {1600});
  tl::Error e = tl::writePNG(out, *img, tl::WriteKind::Replaced);
  benchmark::DoNotOptimize(e);
}

void BM_Import4KScreenshot(benchmark::State& state) {
  auto& in = inputs();
  fs::path out = in.dir / "import.png";
  for (auto _ : state) importOnce(in, out);
  state.counters["png_bytes"] = double(fs::file_size(out));
}
BENCHMARK(BM_Import4KScreenshot)->Unit(benchmark::kMillisecond);

template <class F>
double medianMillis(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// ImageMagick on the same screenshot; the binary is looked up in the usual places.
void compareWithImageMagick() {
  auto& in = inputs();
  std::string convert;
  for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert", "/usr/local/bin/convert"})
    if (fs::exists(c)) {
      convert = c;
      break;
    }
  if (convert.empty()) {
    std::printf("\nImageMagick's convert was not found; no comparison.\n");
    return;
  }
  fs::path ours = in.dir / "ours.png", theirs = in.dir / "imagemagick.png";
  std::string cmd = convert + " '" + in.screenshotPath.string() + "' -sample 1600x '" + theirs.string() + "'";
  const int runs = 5;
  double oursMs = medianMillis(runs, [&] { importOnce(in, ours); });
  double imMs = medianMillis(runs, [&] {
    if (std::system(cmd.c_str()) != 0) std::printf("convert failed\n");
  });
  std::printf("\n4K screenshot (3840x2160 JPEG, %zu bytes) -> 1600 wide PNG, median of %d runs:\n",
              in.screenshotJPEG.size(), runs);
  std::printf("  ours:        %8.1f ms  %9ju bytes\n", oursMs, uintmax_t(fs::file_size(ours)));
  if (fs::exists(theirs))
    std::printf("  ImageMagick: %8.1f ms  %9ju bytes  (%s -sample 1600x)\n", imMs,
                uintmax_t(fs::file_size(theirs)), convert.c_str());
  std::printf("  ImageMagick time / ours: %.2f\n", imMs / oursMs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  inputs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compareWithImageMagick();
  std::error_code ec;
  fs::remove_all(inputs().dir, ec);
  return 0;
}
