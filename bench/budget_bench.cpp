// Peak memory of one hostile answer per outside input, read by the program's own readers: a hub
// poll, sync and TV channel of 31 MiB of empty objects, eight hub errors of 31 MiB, a news feed
// of 19 MiB of empty items, 19 MiB of `{}` as weather and as a film archive search, an AI answer
// of 4 MiB, and request files of empty fields. Each case runs in a child process of its own that
// builds the body, serves it from a local fake server and reads it; the figure is the child's peak
// resident size from wait4 (body, the server's copy and the reader together). The "plain parse"
// rows read the same body with nlohmann::json::parse and no item budget, as the readers did
// before. The hub picture rows fetch 8K pictures (7680 x 4320, the largest the program stores) as
// the sync and the picture chat do: the decoded picture, its PNG and the body together, once
// alone and twice at once through the program's decode turns. Their bodies are made before the
// first case and kept in files, so no child starts with them in memory. Prints one line per case.
//
//   build/budget_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/assistant.h"
#include "core/config.h"
#include "core/files.h"
#include "core/http.h"
#include "core/image.h"
#include "core/jpeg.h"
#include "core/json.h"
#include "hub/client.h"
#include "hub/picture_cache.h"
#include "hub/sync_answer.h"
#include "link/bus.h"
#include "live/feeds.h"
#include "live/weather.h"
#include "request/documents.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"
#include "support/sample_images.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// Runs `body` in a child and returns its peak resident size in MiB (negative on failure).
double peakMiB(const std::function<void()>& body) {
  std::fflush(nullptr);  // nothing buffered is printed twice
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) return -1;
  return double(ru.ru_maxrss) / 1024.0;
}

// `open`, then `item` repeated (comma-separated when `comma`) up to about `bytes`, then `close`.
std::string flood(const std::string& open, const std::string& item, size_t bytes, const std::string& close,
                  bool comma = true) {
  std::string s = open;
  s.reserve(bytes + close.size() + item.size() + 1);
  bool first = true;
  while (s.size() + item.size() + close.size() < bytes) {
    if (comma && !first) s += ',';
    s += item;
    first = false;
  }
  return s + close;
}

void report(const char* what, const tl::Error& err) {
  std::printf("    %s: %s\n", what, err ? err.message().c_str() : "read");
}

// One hub answer through hubDo, and what the reader makes of it.
void hubAnswer(const std::string& path, int status, const std::string& body, int times,
               const std::function<void(const tl::json&)>& read) {
  tl::test::FakeServer srv;
  srv.on("GET", path.substr(0, path.find('?')), tl::test::reply(status, body));
  tl::Config c;
  c.hubURL = srv.url();
  for (int i = 0; i < times; ++i) {
    tl::json out;
    tl::Error err = tl::hubDo("", c, "GET", path, {}, &out);
    if (i == 0) report("hub", err);
    if (!err && read) read(out);
  }
}

// A plain GET of the body, then nlohmann's parse without a budget.
void plainParse(const std::string& body) {
  tl::test::FakeServer srv;
  srv.on("GET", "/x", tl::test::reply(200, body));
  tl::HttpRequest req;
  req.url = srv.url() + "/x";
  req.maxBody = tl::kHubMaxAnswer;
  auto got = tl::httpDo(req);
  if (!got) return report("get", got.error());
  auto j = nlohmann::json::parse(got->body, nullptr, false);
  std::printf("    plain parse: %s\n", j.is_discarded() ? "invalid" : "read");
}

// The largest snap body the picture chat reads.
constexpr int64_t kSnapMaxBytes = 12ll << 20;

// A JPEG of img at the highest quality from 85 down that fits a snap's body cap.
std::string jpegWithinSnapCap(const tl::Image& img, int* quality) {
  for (int q = 85; q > 5; q -= 10) {
    auto j = tl::encodeJPEG(img, q);
    if (j && int64_t(j->size()) <= kSnapMaxBytes) {
      *quality = q;
      return *j;
    }
  }
  return {};
}

// 7680 x 4320 of noise: the worst picture for the PNG made of it.
tl::Image noise8K() {
  tl::Image img = tl::Image::make(7680, 4320);
  uint32_t x = 2463534242u;
  for (auto& b : *img.pix) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return img;
}

// Serves the picture in file as the hub serves snaps and fetches it `times` times at once (each
// a snap of its own id) through one set of the program's decode turns.
void fetchSnaps(const std::filesystem::path& file, int times) {
  auto body = tl::readFile(file, kSnapMaxBytes);
  if (!body) return report("fixture", body.error());
  tl::test::FakeServer srv;
  srv.on("GET", "/api/blinkly/img", tl::test::reply(200, *body, "image/jpeg"));
  body->clear();
  body->shrink_to_fit();
  tl::test::TempDir dir;
  tl::Config c;
  c.hubURL = srv.url();
  tl::DecodeSlots turns;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> got(static_cast<size_t>(times));
  for (int i = 0; i < times; ++i)
    threads.emplace_back([&, i] {
      const std::string id = "aaaaaaaaaa" + std::to_string(10 + i);
      auto f = tl::idPicture(c, dir.path(), {"blinkly", id, "/api/blinkly/img?id=" + id, kSnapMaxBytes}, &turns);
      got[size_t(i)] = f ? "written: " + *f : "refused: " + f.error().message();
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& g : got) std::printf("    %s\n", g.c_str());
  std::printf("    %.1f s\n", secs);
}

// The same through the stem route of the sync, for a PNG.
void fetchStem(const std::filesystem::path& file) {
  auto body = tl::readFile(file, kSnapMaxBytes);
  if (!body) return report("fixture", body.error());
  tl::test::FakeServer srv;
  const std::string stem = "0123456789abcdef";
  srv.on("GET", "/img/" + stem + "_small.jpg", tl::test::reply(200, *body, "image/png"));
  tl::test::TempDir dir;
  tl::Config c;
  c.hubURL = srv.url();
  tl::DecodeSlots turns;
  auto f = tl::hubPicture(c, dir.path(), "gram", stem, &turns);
  std::printf("    %s\n", f ? ("written: " + *f).c_str() : ("refused: " + f.error().message()).c_str());
}

}  // namespace

int main() {
  // The hub pictures' bodies, made once and kept in files.
  tl::test::TempDir fixtures;
  const auto photoJPEG = fixtures / "photo8k.jpg", noiseJPEG = fixtures / "noise8k.jpg",
             blank = fixtures / "blank8k.png", small = fixtures / "small.png";
  {
    int q = 0;
    std::string j = jpegWithinSnapCap(tl::test::photoLike(7680, 4320, 1), &q);
    std::printf("8K photo-like JPEG: %zu bytes at quality %d\n", j.size(), q);
    (void)tl::writeFileAtomic(photoJPEG, j, tl::WriteKind::Replaced);
    j = jpegWithinSnapCap(noise8K(), &q);
    std::printf("8K noise JPEG: %zu bytes at quality %d\n", j.size(), q);
    (void)tl::writeFileAtomic(noiseJPEG, j, tl::WriteKind::Replaced);
    (void)tl::writeFileAtomic(blank, tl::test::blankPNG(7680, 4320), tl::WriteKind::Replaced);
    (void)tl::writeFileAtomic(small, tl::test::blankPNG(64, 64), tl::WriteKind::Replaced);
  }
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"baseline: a fake server and an empty poll",
       [] { hubAnswer("/api/poll", 200, R"({"rev":1,"calls":[]})", 1, nullptr); }},
      {"hub poll, 31 MiB of empty calls",
       [] {
         hubAnswer("/api/poll", 200, flood(R"({"rev":1,"calls":[)", "{}", 31 * kMiB, "]}"), 1, [](const tl::json& j) {
           auto p = tl::readPollAnswer(j);
           std::printf("    calls read: %zu\n", p ? p->calls.size() : 0);
         });
       }},
      {"hub poll, 1 MiB of empty calls (under the route's cap)",
       [] {
         hubAnswer("/api/poll", 200, flood(R"({"rev":1,"calls":[)", "{}", kMiB - 64, "]}"), 1, [](const tl::json& j) {
           auto p = tl::readPollAnswer(j);
           std::printf("    calls read: %zu\n", p ? p->calls.size() : 0);
         });
       }},
      {"hub sync, 31 MiB of empty friends",
       [] {
         hubAnswer("/api/sync?msgSince=0", 200, flood(R"({"friends":[)", "{}", 31 * kMiB, "]}"), 1,
                   [](const tl::json& j) {
                     auto s = tl::readSyncAnswer(j);
                     std::printf("    friends read: %zu\n", s ? s->friends.size() : 0);
                   });
       }},
      {"hub sync, 31 MiB of empty friends: plain parse",
       [] { plainParse(flood(R"({"friends":[)", "{}", 31 * kMiB, "]}")); }},
      {"hub TV channel, 31 MiB of empty videos",
       [] { hubAnswer("/api/tv/channel", 200, flood(R"({"rev":1,"videos":[)", "{}", 31 * kMiB, "]}"), 1, nullptr); }},
      {"hub errors, 8 x 31 MiB",
       [] {
         hubAnswer("/api/sync", 500, flood(R"({"error":"no","junk":[)", "{}", 31 * kMiB, "]}"), 8, nullptr);
       }},
      {"news, 19 MiB of empty RSS items",
       [] {
         tl::test::FakeServer srv;
         srv.on("GET", "/rss", tl::test::reply(200, flood("<rss><channel>", "<item></item>", 19 * kMiB, "</channel></rss>", false)));
         auto items = tl::fetchFeed(srv.url() + "/rss");
         std::printf("    %s\n", items ? ("items: " + std::to_string(items->size())).c_str() : items.error().message().c_str());
       }},
      {"news, 19 MiB of RSS items with a title",
       [] {
         tl::test::FakeServer srv;
         srv.on("GET", "/rss", tl::test::reply(200, flood("<rss><channel>", "<item><title>a</title></item>", 19 * kMiB,
                                                          "</channel></rss>", false)));
         auto items = tl::fetchFeed(srv.url() + "/rss");
         std::printf("    %s\n", items ? ("items: " + std::to_string(items->size())).c_str() : items.error().message().c_str());
       }},
      {"weather, 19 MiB of {}",
       [] {
         tl::test::FakeServer srv;
         srv.on("GET", "/points", tl::test::reply(200, flood("[", "{}", 19 * kMiB, "]")));
         auto j = tl::getJSON(srv.url() + "/points");
         report("weather", j ? tl::Error() : j.error());
       }},
      {"weather, 19 MiB of {}: plain parse", [] { plainParse(flood("[", "{}", 19 * kMiB, "]")); }},
      {"weather, 19 MiB of features with an empty properties object",
       [] {
         tl::test::FakeServer srv;
         srv.on("GET", "/alerts", tl::test::reply(200, flood(R"({"features":[)", R"({"properties":{}})", 19 * kMiB, "]}")));
         auto j = tl::getJSON(srv.url() + "/alerts");
         report("weather", j ? tl::Error() : j.error());
       }},
      {"film archive search, 19 MiB of empty docs",
       [] {
         tl::test::FakeServer srv;
         srv.on("GET", "/advancedsearch.php",
                tl::test::reply(200, flood(R"({"response":{"docs":[)", "{}", 19 * kMiB, "]}}")));
         auto got = tl::get(srv.url() + "/advancedsearch.php?q=x");
         auto j = got ? tl::parseJSON(*got) : tl::Result<tl::json>(tl::fail(got.error()));
         report("archive", j ? tl::Error() : j.error());
       }},
      {"AI answer, 4 MiB of empty content blocks",
       [] {
         tl::test::FakeServer srv;
         srv.on("POST", "/v1/messages", tl::test::reply(200, flood(R"({"content":[)", "{}", 4 * kMiB - 64, "]}")));
         tl::Config c;
         c.aiKey = "k";
         auto a = tl::sendClaude(srv.url(), c, tl::ojson::object());
         report("ai", a ? tl::Error() : a.error());
       }},
      {"request file at the cap, 4 MiB of empty fields",
       [] {
         auto r = tl::parseRequest(flood("<req id=\"a\" kind=\"k\">", "<f/>", tl::kMaxRequestBytes, "</req>", false));
         std::printf("    fields kept: %zu, too many: %d\n", r ? r->fields.size() : 0, r ? r->tooManyFields : 0);
       }},
      {"request file of the old cap, 16 MiB of empty fields, every field kept",
       [] {
         auto r = tl::parseRequest(flood("<req id=\"a\" kind=\"k\">", "<f/>", 16 * kMiB, "</req>", false), SIZE_MAX);
         std::printf("    fields kept: %zu\n", r ? r->fields.size() : 0);
       }},
      {"hub picture, 64 x 64 snap (baseline)", [&] { fetchSnaps(small, 1); }},
      {"hub picture, 8K PNG of one colour by stem", [&] { fetchStem(blank); }},
      {"hub picture, 8K photo-like JPEG snap", [&] { fetchSnaps(photoJPEG, 1); }},
      {"hub picture, 8K noise JPEG snap (the largest PNG)", [&] { fetchSnaps(noiseJPEG, 1); }},
      {"hub pictures, two 8K noise JPEG snaps at once through the decode turns", [&] { fetchSnaps(noiseJPEG, 2); }},
  };
  for (const auto& c : cases) {
    std::printf("%s\n", c.name);
    double mib = peakMiB(c.run);
    std::printf("    peak RSS %.1f MiB\n", mib);
  }
  return 0;
}
