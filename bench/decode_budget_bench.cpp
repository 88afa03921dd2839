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
#include <libdeflate.h>

#include "core/image.h"
#include "core/png.h"
#include "hub/picture_cache.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

// A PNG of w x h transparent black pixels, built without holding its pixels: every byte of the
// image data is zero, so the zlib stream is one literal zero followed by length-258, distance-1
// matches in fixed Huffman codes.
std::string zeroPNG(uint32_t w, uint32_t h) {
  const uint64_t raw = uint64_t(h) * (1 + uint64_t(w) * 4);
  std::string z("\x78\x01", 2);
  uint64_t bits = 0;
  int nbits = 0;
  auto put = [&](uint32_t v, int n) {  // LSB first
    bits |= uint64_t(v) << nbits;
    nbits += n;
    while (nbits >= 8) {
      z.push_back(char(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
  };
  auto putHuff = [&](uint32_t code, int n) {  // Huffman codes go MSB first
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
    put(r, n);
  };
  put(1, 1);                   // final block
  put(1, 2);                   // fixed Huffman
  putHuff(0x30, 8);            // literal 0
  uint64_t left = raw - 1;
  while (left >= 258) {
    putHuff(0xC5, 8);          // length 258 (code 285)
    putHuff(0, 5);             // distance 1
    left -= 258;
  }
  while (left >= 3) {          // the tail as length-3 matches (code 257), then literals
    putHuff(0x01, 7);
    putHuff(0, 5);
    left -= 3;
  }
  for (; left > 0; --left) putHuff(0x30, 8);
  putHuff(0, 7);               // end of block
  if (nbits) put(0, 8 - nbits);
  // Adler-32 of `raw` zero bytes.
  const uint32_t b = uint32_t(raw % 65521);
  const uint32_t adler = (b << 16) | 1;
  for (int i = 3; i >= 0; --i) z.push_back(char(adler >> (i * 8)));

  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    return be32(uint32_t(data.size())) + body + be32(libdeflate_crc32(0, body.data(), body.size()));
  };
  std::string ihdr = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  return std::string(tl::kPNGSignature) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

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
  const std::string huge = zeroPNG(8000, 8000);
  const std::string small = zeroPNG(64, 64);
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
