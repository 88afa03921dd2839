// Costs of the hub picture cache: finding a cached picture by name in folders of growing size
// (every sync resolves each post's pictures this way) and cutting a round avatar.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "hub/picture_cache.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  explicit Folder(int files) {
    dir = fs::temp_directory_path() / fmt::format("tl_pictures_bench_{}_{}", std::random_device{}(), files);
    fs::create_directories(dir / "gram");
    fs::create_directories(dir / "avatars");
    for (int i = 0; i < files; ++i) {
      std::ofstream(dir / "gram" / fmt::format("{:016x}_640x480.png", i)) << "x";
      std::ofstream(dir / "avatars" / fmt::format("{:016x}_r.png", i)) << "x";
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A cache hit for a sized picture scans its folder.
void BM_SizedCacheHit(benchmark::State& st) {
  const int files = int(st.range(0));
  Folder f(files);
  tl::Config c;
  c.hubURL = "http://127.0.0.1:1";
  const std::string stem = fmt::format("{:016x}", files / 2);
  for (auto _ : st) {
    auto r = tl::hubPicture(c, f.dir, "gram", stem);
    if (!r) st.SkipWithError("miss");
    benchmark::DoNotOptimize(r);
  }
  st.SetLabel(fmt::format("{} files", files));
}
BENCHMARK(BM_SizedCacheHit)->Arg(100)->Arg(1000)->Arg(5000);

// An avatar hit is one file lookup.
void BM_AvatarCacheHit(benchmark::State& st) {
  Folder f(int(st.range(0)));
  tl::Config c;
  c.hubURL = "http://127.0.0.1:1";
  const std::string stem = fmt::format("{:016x}", st.range(0) / 2);
  for (auto _ : st) {
    auto r = tl::hubPicture(c, f.dir, "avatars", stem);
    if (!r) st.SkipWithError("miss");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AvatarCacheHit)->Arg(5000);

void BM_RoundAvatar(benchmark::State& st) {
  const int side = int(st.range(0));
  tl::Image src = tl::Image::make(side, side * 3 / 4);
  for (size_t i = 0; i < src.pix->size(); ++i) (*src.pix)[i] = uint8_t(i * 7);
  for (auto _ : st) benchmark::DoNotOptimize(tl::roundAvatar(src, tl::kAvatarSize));
}
BENCHMARK(BM_RoundAvatar)->Arg(160)->Arg(640)->Arg(1600);

}  // namespace

BENCHMARK_MAIN();
