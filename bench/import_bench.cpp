// The camera roll's import of 40 screenshots of 3840 x 2160 (half JPEG, half PNG) into an empty
// camera folder, then a second pass with nothing new, and ImageMagick doing the same work in the
// same run (each picture through `convert <in> -sample '1600x1600>' PNG32:<out>`: nearest
// neighbour to at most 1600 pixels, written as RGBA PNG). Every run is a child process of its
// own, so its peak resident size comes from wait4. Prints figures; asserts nothing.
//
//   build/import_bench                  generated screenshots
//   build/import_bench a.png b.jpg ...  the given pictures, repeated to fill the 40
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/image.h"
#include "core/jpeg.h"
#include "core/png.h"
#include "media/import.h"
#include "platform/files.h"
#include "support/run_program.h"
#include "support/sample_images.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

bool writeBytes(const fs::path& p, const std::string& data) {
  tl::platform::OutputFile f;
  return !f.open(p) && !f.write(data) && !f.close();
}

using tl::bench::cpuMillis;
using tl::bench::Run;
using tl::bench::runProgram;

// Runs `body` in a child process: its wall time and peak resident size.
Run inChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {Ms(std::chrono::steady_clock::now() - t0).count(), cpuMillis(ru), double(ru.ru_maxrss) / 1024.0};
}

uintmax_t folderBytes(const fs::path& dir, size_t* count = nullptr) {
  uintmax_t n = 0;
  size_t c = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) {
      n += e.file_size();
      c++;
    }
  if (count) *count = c;
  return n;
}

// ImageMagick's own binary (a wrapper of the same name elsewhere on the path is not measured).
std::string findConvert() {
  for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert-im7.q16", "/usr/bin/convert"})
    if (::access(c, X_OK) == 0) return c;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  tl::test::TempDir tmp;
  const fs::path src = tmp / "screenshots";
  fs::create_directories(src);

  // The 40 screenshots, each with its own name and time (so each is a new picture to import).
  std::vector<fs::path> inputs;
  if (argc > 1) {
    for (int i = 1; i < argc; i++) inputs.emplace_back(argv[i]);
  } else {
    std::printf("generating a 3840 x 2160 screenshot as JPEG (quality 90) and as PNG...\n");
    const tl::Image shot = tl::test::photoLike(3840, 2160, 1);
    writeBytes(tmp / "gen.jpg", *tl::encodeJPEG(shot, 90));
    writeBytes(tmp / "gen.png", *tl::encodePNG(tl::toRGBA8(shot)));
    inputs = {tmp / "gen.jpg", tmp / "gen.png"};
  }
  const auto base = fs::file_time_type::clock::now();
  std::vector<fs::path> shots;
  for (size_t i = 0; i < tl::kImportNewest; i++) {
    const fs::path& in = inputs[i % inputs.size()];
    std::string ext = in.extension().string();
    const fs::path to = src / fmt::format("shot_{:02}{}", i, ext);
    std::error_code ec;
    fs::copy_file(in, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::printf("cannot copy %s: %s\n", in.c_str(), ec.message().c_str());
      return 1;
    }
    fs::last_write_time(to, base - std::chrono::seconds(i), ec);
    shots.push_back(to);
  }
  for (const auto& in : inputs)
    std::printf("input %s: %ju bytes\n", in.filename().c_str(), uintmax_t(fs::file_size(in)));

  // Ours: one pass into an empty camera folder, then a pass with nothing new.
  const fs::path camera = tmp / "camera";
  auto pass = [&] {
    tl::State state;
    tl::ImportRecord rec;
    tl::DecodeSlots slots;
    tl::SystemTime clock;
    tl::ImportPass p = tl::importInto(tl::ImportDeps{state, rec, clock, &slots}, {src}, camera);
    std::printf("  pass: %zu kept, %zu decoded, %zu written, %zu present, %zu skipped\n", p.kept, p.decoded, p.written,
                p.present, p.skipped);
    return 0;
  };
  std::printf("\nours (one task, as the import loop runs):\n");
  const Run first = inChild(pass);
  const Run second = inChild(pass);
  size_t oursCount = 0;
  const uintmax_t oursBytes = folderBytes(camera, &oursCount);

  std::printf("  first pass:  %9.0f ms wall, %9.0f ms CPU, peak %6.1f MiB\n", first.ms, first.cpuMs, first.peakMiB);
  std::printf("  second pass: %9.1f ms wall, %9.1f ms CPU, peak %6.1f MiB (nothing new)\n", second.ms, second.cpuMs,
              second.peakMiB);
  std::printf("  output: %zu files, %ju bytes (%.0f per picture)\n", oursCount, oursBytes,
              oursCount ? double(oursBytes) / double(oursCount) : 0.0);

  const std::string convert = findConvert();
  if (convert.empty()) {
    std::printf("\nImageMagick's convert was not found; no comparison.\n");
    return 0;
  }
  const fs::path theirs = tmp / "imagemagick";
  fs::create_directories(theirs);
  double imPeak = 0, imCpu = 0;
  bool imOK = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < shots.size(); i++) {
    const Run one = runProgram({convert, shots[i].string(), "-sample", "1600x1600>",
                                "PNG32:" + (theirs / fmt::format("shot_{:02}.png", i)).string()});
    if (one.peakMiB < 0) imOK = false;
    imPeak = std::max(imPeak, one.peakMiB);
    imCpu += std::max(one.cpuMs, 0.0);
  }
  const double imMs = Ms(std::chrono::steady_clock::now() - t0).count();
  size_t imCount = 0;
  const uintmax_t imBytes = folderBytes(theirs, &imCount);
  std::printf("\nImageMagick (%s, one process per picture, one after another):\n", convert.c_str());
  if (!imOK) std::printf("  some conversions failed\n");
  std::printf("  all 40:      %9.0f ms wall, %9.0f ms CPU, peak %6.1f MiB (the largest single process)\n", imMs, imCpu,
              imPeak);
  std::printf("  output: %zu files, %ju bytes (%.0f per picture)\n", imCount, imBytes,
              imCount ? double(imBytes) / double(imCount) : 0.0);
  if (first.ms > 0) std::printf("\nImageMagick time / ours: %.2f wall, %.2f CPU\n", imMs / first.ms, imCpu / first.cpuMs);
  if (oursBytes > 0) std::printf("ImageMagick bytes / ours: %.2f\n", double(imBytes) / double(oursBytes));
  return 0;
}
