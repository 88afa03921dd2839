#include "media/import.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/config.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/png.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/timeconv.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// The first read for the header; a JPEG whose metadata pushes its frame header further is read on
// in growing steps.
constexpr size_t kHeadFirst = 64 * 1024;
constexpr size_t kReadStep = 1024 * 1024;

bool acceptedName(const fs::path& name) {
  const std::string ext = asciiLower(pathToUTF8(name.extension()));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// The key of an import's file name: its first four parts at underscores, when it has five.
std::string keyOfName(std::string_view name) {
  size_t at = 0;
  for (int i = 0; i < 4; i++) {
    at = name.find('_', at);
    if (at == std::string_view::npos) return "";
    at++;
  }
  return std::string(name.substr(0, at - 1));
}

bool isImportName(std::string_view name) { return startsWith(name, "import_") && endsWith(name, ".png"); }

// Reads the header, refuses what is not a PNG or JPEG or too large, and only then reads the rest
// and decodes it.
Result<Image> loadPicture(const ImportDeps& d, const imgFile& f, ImportPass& pass) {
  platform::InputFile in;
  if (Error e = in.open(f.path)) return fail(e);
  std::string data;
  Result<ImageInfo> info = fail("empty file");
  for (size_t want = kHeadFirst;; want = std::min<size_t>(want * 4, kImportMaxBytes)) {
    const size_t ask = want - std::min(want, data.size());
    auto got = in.read(data, ask);
    if (!got) return fail(got.error());
    info = imageInfo(data);
    if (info || *got < ask || want >= kImportMaxBytes) break;
  }
  if (!info) return fail(info.error());
  if (info->format != ImageFormat::PNG && info->format != ImageFormat::JPEG)
    return fail("the picture is not a PNG or JPEG");
  if (Error e = checkImageSize(info->width, info->height, kImportPixels)) return fail(e);
  for (;;) {
    auto got = in.read(data, kReadStep);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (data.size() > kImportMaxBytes) return fail("the file is larger than 25 MiB");
  }
  Image shrunk;
  {
    DecodeTurn turn(d.decodes);
    pass.decoded++;
    // Decoded straight at the shrunk size (a JPEG at a reduced scale): no full-size copy.
    auto img = decodeImageFit(data, {kImportSide}, kImportPixels);
    if (!img) return fail(img.error());
    shrunk = std::move(*img);
  }
  return shrunk;
}

}  // namespace

std::vector<fs::path> importSources(const fs::path& gameFolder, const fs::path& home, const fs::path& oneDrive) {
  std::vector<fs::path> out;
  if (!gameFolder.empty()) out.push_back(gameFolder / "screenshots");
  if (!home.empty()) {
    out.push_back(home / "Pictures" / "Screenshots");
    out.push_back(home / "OneDrive" / "Pictures" / "Screenshots");
    out.push_back(home / "Downloads");
  }
  if (!oneDrive.empty()) out.push_back(oneDrive / "Pictures" / "Screenshots");
  return out;
}

std::vector<imgFile> importCandidates(const std::vector<fs::path>& sources) {
  struct Found {
    imgFile f;
    std::string lower;
  };
  std::vector<Found> found;
  std::unordered_set<std::string> seen;
  for (const auto& dir : sources) {
    auto entries = platform::listFolder(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.isFile || !acceptedName(e.name)) continue;
      const fs::path path = dir / e.name;
      auto size = platform::fileSize(path);
      auto mod = platform::modifiedTime(path);
      if (!size || !mod || *size < kImportMinBytes || *size > kImportMaxBytes) continue;
      std::string lower = asciiLower(pathToUTF8(path.lexically_normal()));
      if (!seen.insert(lower).second) continue;
      found.push_back({imgFile{path, *mod, *size}, std::move(lower)});
    }
  }
  // Equal times are ordered by path, so the 40th place does not change from pass to pass.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.f.mod != b.f.mod) return a.f.mod > b.f.mod;
    return a.lower < b.lower;
  });
  std::vector<imgFile> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.f));
  return out;
}

std::string importKey(const imgFile& f) {
  const int64_t secs = unixSeconds(f.mod);
  auto tm = platform::localTime(std::time_t(secs));
  if (!tm) return "";
  const auto digest = sha1(fmt::format("{}|{}|{}", pathToUTF8(f.path), f.size, secs));
  return fmt::format("import_{:04}{:02}{:02}_{:02}{:02}{:02}_{}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min, tm->tm_sec, hexLower(digest.data(), 4));
}

ImportPass importInto(const ImportDeps& d, const std::vector<fs::path>& sources, const fs::path& camera) {
  ImportPass pass;
  std::vector<imgFile> files = importCandidates(sources);
  pass.found = files.size();
  if (files.size() > kImportNewest) files.resize(kImportNewest);
  pass.kept = files.size();
  if (Error e = makeDirs(camera)) return pass;
  auto listed = platform::listOwnFiles(camera);
  // A camera folder the player linked elsewhere is used through its link; only the import's own
  // names in it are ever deleted.
  if (!listed) return pass;
  std::set<std::string> have;
  for (const auto& f : *listed) {
    const std::string name = pathToUTF8(f.name);
    if (isImportName(name)) have.insert(keyOfName(name));
  }

  std::set<std::string> wanted;
  for (const auto& f : files) {
    const std::string key = importKey(f);
    if (key.empty()) continue;
    wanted.insert(key);
    if (have.contains(key)) {
      pass.present++;
      continue;
    }
    auto img = loadPicture(d, f, pass);
    Error err = img ? writePNG(camera / pathFromUTF8(fmt::format("{}_{}x{}.png", key, img->width(), img->height())), *img,
                                   WriteKind::Replaced)
                    : img.error();
    if (err) {
      // Skipped without a word (the log would show the player's own paths); tried again on the
      // next pass.
      pass.skipped++;
      continue;
    }
    pass.written++;
  }

  for (const auto& f : *listed) {
    const std::string name = pathToUTF8(f.name);
    if (!isImportName(name) || wanted.contains(keyOfName(name))) continue;
    if (!platform::removeOwnFile(camera, f.name)) pass.removed++;  // else tried again on the next pass
  }
  return pass;
}

ImportPass importPictures(const ImportDeps& d, const fs::path& gameFolder) {
  const Folders& f = d.state.folders;
  return importInto(d, importSources(gameFolder, f.home, f.oneDrive), modDataFolder(gameFolder) / kImportFolder);
}

void importTick(const ImportDeps& d) {
  const auto [c, game, gameOK] = d.state.view();
  if (!gameOK || game.empty() || c.noImport) return;
  migrateModFolderOnce(d.state, game);
  (void)importPictures(d, game);
}

void importLoop(const ImportDeps& d, const std::atomic<bool>& stop) {
  d.rec.wake.waitFor(d.clock, kImportFirstPass);
  while (!stop) {
    runGuarded([&] { importTick(d); }, [&](const std::string& what) { d.state.logf("picture import: {}", what); });
    d.rec.wake.waitFor(d.clock, kImportEvery);
  }
}

}  // namespace tl
