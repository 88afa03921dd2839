// Pictures and servers shared by the tests of the hub's media units.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "core/config.h"
#include "core/files.h"
#include "core/image.h"
#include "core/png.h"
#include "support/fake_server.h"

namespace tl::test {

inline const std::string kStem = "0123456789abcdef";

// A w x h picture whose pixel (x, y) is colour(x, y).
template <class F>
Image picture(int w, int h, F colour) {
  Image img = Image::make(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = colour(x, y);
      uint8_t* p = img.at(x, y);
      for (int i = 0; i < 4; ++i) p[i] = c[i];
    }
  return img;
}

using RGBA = std::array<uint8_t, 4>;

inline std::string png(const Image& img) {
  auto data = encodePNG(img);
  EXPECT_TRUE(data.has_value());
  return data ? *data : std::string();
}

inline std::string solidPNG(int w, int h, RGBA c) {
  return png(picture(w, h, [&](int, int) { return c; }));
}

// A PNG whose header claims width x height pixels but carries next to no data.
inline std::string hugeHeaderPNG(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    return be32(uint32_t(data.size())) + body + be32(libdeflate_crc32(0, body.data(), body.size()));
  };
  std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

inline Reply pictureReply(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.contentType = "image/png";
  return r;
}

inline Config hubAt(const FakeServer& srv) {
  Config c;
  c.hubURL = srv.url() + "/";
  return c;
}

inline std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One part of a multipart/form-data body: its field name, file name ("" for a text field) and data.
struct FormPart {
  std::string name, file, data;
};

// The parts of a form as a server reads them, in order; empty when the body is not a whole form of
// the content type's boundary.
inline std::vector<FormPart> formParts(const std::string& contentType, const std::string& body) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (contentType.rfind(prefix, 0) != 0) return {};
  const std::string delim = "--" + contentType.substr(prefix.size());
  if (body.rfind(delim + "\r\n", 0) != 0) return {};
  auto param = [](const std::string& head, const std::string& key) {
    auto at = head.find(key + "=\"");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    return head.substr(at, head.find('"', at) - at);
  };
  std::vector<FormPart> out;
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) return {};
    std::string part = body.substr(pos, next - pos);
    size_t cut = part.find("\r\n\r\n");
    if (cut == std::string::npos) return {};
    std::string head = part.substr(0, cut);
    out.push_back({param(head, " name"), param(head, "filename"), part.substr(cut + 4)});
    pos = next + 2 + delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return out;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
}

}  // namespace tl::test
