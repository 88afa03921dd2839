#include "core/proton.h"

#include "core/files.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// Largest libraryfolders.vdf read (real ones are a few kilobytes).
constexpr uint64_t kVdfMaxBytes = 1 << 20;

// Steam roots under the home folder, in the order they are looked at.
const char* const kSteamRoots[] = {".local/share/Steam", ".steam/steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"};

// One token of a VDF text: a string (quoted, or a bare word) or a brace.
struct VdfToken {
  enum Kind { End, Text, Open, Close, Bad } kind = End;
  std::string text;
};

class VdfReader {
 public:
  explicit VdfReader(std::string_view t) : t_(t) {}

  VdfToken next() {
    for (;;) {
      skipSpaceAndComments();
      if (i_ >= t_.size()) return {};
      char c = t_[i_];
      if (c == '{' || c == '}') {
        ++i_;
        return {c == '{' ? VdfToken::Open : VdfToken::Close, {}};
      }
      if (c == '"') return quoted();
      VdfToken w = bare();
      // "[$WIN32]"-style conditions after a value say which systems it is for: not a token.
      if (w.text.size() >= 2 && w.text.front() == '[' && w.text.back() == ']') continue;
      return w;
    }
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

  void skipSpaceAndComments() {
    for (;;) {
      while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
      if (t_.substr(i_, 2) != "//") return;
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    }
  }

  VdfToken quoted() {
    VdfToken tok{VdfToken::Text, {}};
    for (++i_; i_ < t_.size(); ++i_) {
      char c = t_[i_];
      if (c == '"') {
        ++i_;
        return tok;
      }
      if (c == '\\' && i_ + 1 < t_.size()) {
        char e = t_[++i_];
        tok.text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      tok.text += c;
    }
    return {VdfToken::Bad, {}};  // unterminated
  }

  VdfToken bare() {
    VdfToken tok{VdfToken::Text, {}};
    while (i_ < t_.size() && !isSpace(t_[i_]) && t_[i_] != '{' && t_[i_] != '}' && t_[i_] != '"') tok.text += t_[i_++];
    return tok;
  }

  std::string_view t_;
  size_t i_ = 0;
};

fs::path gameInPrefix(const fs::path& pfx) {
  return pfx / "drive_c" / "users" / "steamuser" / "Documents" / "My Games" / "FarmingSimulator2025";
}

fs::path gameInLibrary(const fs::path& library) {
  return gameInPrefix(library / "steamapps" / "compatdata" / kSteamAppId / "pfx");
}

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> vdfLibraryPaths(std::string_view text) {
  std::vector<std::string> out;
  VdfReader r(text);
  size_t depth = 0;
  for (;;) {
    VdfToken key = r.next();
    if (key.kind == VdfToken::End) return depth == 0 ? out : std::vector<std::string>{};
    if (key.kind == VdfToken::Close && depth > 0) {
      --depth;
      continue;
    }
    if (key.kind != VdfToken::Text) return {};
    VdfToken value = r.next();
    if (value.kind == VdfToken::Open) {
      ++depth;
    } else if (value.kind == VdfToken::Text) {
      if (asciiLower(key.text) == "path") out.push_back(std::move(value.text));
    } else {
      return {};
    }
  }
}

std::vector<fs::path> protonGameFolders(const fs::path& home) {
  std::vector<fs::path> out;
  if (home.empty()) return out;
  // Libraries are named by their real folders, so a root that is a link to another one (as
  // ~/.steam/steam usually is) repeats it exactly, and a "Z:" path, which Wine gives as the
  // real folder, lies inside the game folder as written.
  auto add = [&out](const fs::path& library) {
    auto real = platform::resolvedPath(library);
    fs::path game = gameInLibrary(real ? real->lexically_normal() : library.lexically_normal());
    for (const auto& g : out)
      if (g == game) return;
    out.push_back(std::move(game));
  };
  for (const char* rel : kSteamRoots) {
    fs::path root = home / rel;
    if (!isDir(root)) continue;
    add(root);
    auto vdf = readFile(root / "steamapps" / "libraryfolders.vdf", kVdfMaxBytes);
    if (!vdf) continue;
    for (const std::string& p : vdfLibraryPaths(*vdf)) {
      fs::path library = pathFromUTF8(p);
      // A library on a drive that is not there (or a relative path, which names nothing
      // sure) adds no candidate.
      if (library.is_absolute() && isDir(library)) add(library);
    }
  }
  return out;
}

fs::path winePrefix(const fs::path& game) {
  fs::path prefix, walked;
  for (const auto& part : game.lexically_normal()) {
    if (part == "drive_c" && !walked.empty()) prefix = walked;
    walked /= part;
  }
  return prefix;
}

std::optional<std::string> prefixPath(const fs::path& game, std::string_view p) {
  if (p.size() < 2 || !isDriveLetter(p[0]) || p[1] != ':') return std::string(p);
  const fs::path prefix = winePrefix(game);
  if (prefix.empty()) return std::string(p);
  if (p.size() < 3 || (p[2] != '\\' && p[2] != '/')) return std::nullopt;
  std::string rest(p.substr(3));
  for (char& c : rest)
    if (c == '\\') c = '/';
  const char drive = char(asciiLower(p.substr(0, 1))[0]);
  std::string base;
  if (drive == 'c') {
    base = slashPath(prefix / "drive_c");
  } else if (drive == 'z') {
    base = "";  // the root: "/" + rest
  } else {
    fs::path device = prefix / "dosdevices" / (std::string(1, drive) + ":");
    if (!isDir(device)) return std::nullopt;
    auto target = platform::resolvedPath(device);
    if (!target) return std::nullopt;
    base = slashPath(*target);
  }
  if (endsWith(base, "/")) base.pop_back();
  return base + "/" + rest;
}

std::string installKind(const fs::path& game) {
  const fs::path prefix = winePrefix(game);
  if (!prefix.empty()) {
    // <library>/steamapps/compatdata/<app id>/pfx
    const fs::path app = prefix.parent_path();
    if (prefix.filename() == "pfx" && app.parent_path().filename() == "compatdata")
      return "Proton (Steam app " + slashPath(app.filename()) + ")";
    return "Wine prefix";
  }
  return platform::kWindowsBuild ? "Windows" : "Linux (native folder)";
}

}  // namespace tl
