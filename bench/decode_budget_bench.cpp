// Peak memory of one hostile picture: an 8000 x 8000 PNG of a megabyte or two, served as a hub
// picture. Each case runs in a child process of its own (fork before any thread starts), and the
// child's peak resident size comes from wait4. Prints one line per case.
//
//   build/decode_budget_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/image.h"
#include "core/png.h"
#include "hub/picture_cache.h"
#include "support/fake_server.h"
#include "support/sample_images.h"
#include "support/temp_dir.h"

namespace {

// Runs `body` in a child and returns its peak resident size in MiB (negative on failure).
double peakMiB(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered is printed twice
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) return -1;
  return double(ru.ru_maxrss) / 1024.0;
}

const std::string kStem = "0123456789abcdef";

// Serves the picture as the hub does and lets the picture cache fetch it.
int fetchAsHubPicture(const std::string& png) {
  tl::test::FakeServer srv;
  tl::test::Reply r;
  r.body = png;
  r.contentType = "image/png";
  srv.on("GET", "/img/" + kStem + "_small.jpg", r);
  tl::test::TempDir dir;
  tl::Config c;
  c.hubURL = srv.url();
  auto got = tl::hubPicture(c, dir.path(), "gram", kStem);
  std::printf("    %s\n", got ? ("written: " + *got).c_str() : ("refused: " + got.error().message()).c_str());
  return 0;
}

// What a single limit of 64 megapixels let through: the whole picture decoded, then written.
int decodeAtTheOldLimit(const std::string& png) {
  tl::test::TempDir dir;
  auto img = tl::decodeImage(png, tl::kMaxPixels);
  if (!img) {
    std::printf("    refused: %s\n", img.error().message().c_str());
    return 0;
  }
  tl::Error e = tl::writePNG(dir.path() / "x.png", *img, tl::WriteKind::Replaced);
  std::printf("    %s\n", e ? e.message().c_str() : "decoded and written");
  return 0;
}

}  // namespace

int main() {
  const std::string huge = tl::test::blankPNG(8000, 8000);
  const std::string small = tl::test::blankPNG(64, 64);
  std::printf("8000 x 8000 PNG: %zu bytes\n", huge.size());
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"hub picture, 64 x 64 (baseline)", [&] { return fetchAsHubPicture(small); }},
      {"hub picture, 8000 x 8000 (hub picture budget)", [&] { return fetchAsHubPicture(huge); }},
      {"8000 x 8000 at the single 64-megapixel limit", [&] { return decodeAtTheOldLimit(huge); }},
  };
  for (const auto& c : cases) {
    std::printf("%s\n", c.name);
    double mib = peakMiB(c.run);
    std::printf("    peak RSS %.1f MiB\n", mib);
  }
  return 0;
}
