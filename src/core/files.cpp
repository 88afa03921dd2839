#include "core/files.h"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "core/own_files.h"
#include "platform/files.h"

namespace tl {

std::string osError(const std::error_code& ec) { return ec.message(); }

namespace {

std::string tempSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  uint64_t n = counter.fetch_add(1) ^ (seed << 20);
  return fmt::format(".{:x}.{:x}.tmp", platform::processId(), n);
}

}  // namespace

Error writeFileAtomic(const fs::path& path, std::string_view data, WriteKind kind, fs::perms perms) {
  fs::path tmp = path;
  tmp += tempSuffix();
  return writeFileVia(path, tmp, data, perms, kind);
}

Error writeFileVia(const fs::path& path, const fs::path& tmp, std::string_view data, fs::perms perms,
                   WriteKind kind) {
  return platform::replaceFile(path, tmp, data, perms, kind);
}

fs::path moveTempOf(const fs::path& dst) { return pathFromUTF8(pathToUTF8(dst) + ".yeltnew"); }

Error moveFile(const fs::path& src, const fs::path& dst, const CutPoint& cut) {
  const Error cutShort("cut short");
  auto flushBoth = [&] {
    platform::flushFolder(dst.parent_path());
    if (src.parent_path() != dst.parent_path()) platform::flushFolder(src.parent_path());
  };
  // Any failed rename (another disk, a file held open) falls back to the copy, whose own errors
  // then tell what is wrong.
  if (!platform::renamePath(src, dst)) {
    flushBoth();
    return {};
  }
  const fs::path tmp = moveTempOf(dst);
  if (auto err = platform::copyToNewFile(src, tmp)) return err;
  if (cut && cut()) return cutShort;
  if (auto err = platform::renamePath(tmp, dst)) {
    ignore(platform::removeFile(tmp));
    return err;
  }
  platform::flushFolder(dst.parent_path());
  if (cut && cut()) return cutShort;
  Error err = platform::removeFile(src);
  flushBoth();
  return err;
}

Result<std::string> readFile(const fs::path& path, uint64_t maxBytes) { return platform::readWholeFile(path, maxBytes); }

void removeQuietly(const fs::path& p) { ignore(platform::removeFile(p)); }

Error makeDirs(const fs::path& dir) { return platform::createFolders(dir); }

Result<std::chrono::seconds> fileAge(const fs::path& path, const TimeSource& clock) {
  auto mtime = platform::modifiedTime(path);
  if (!mtime) return fail(mtime.error());
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow() - *mtime);
}

Error sweepOwnFiles(const fs::path& dir, const std::function<bool(std::string_view)>& ours, std::chrono::seconds maxAge,
                    const TimeSource& clock) {
  auto swept = sweepOwnFilesAt(dir, ours, maxAge, clock.wallNow());
  return swept ? Error() : swept.error();
}

bool isTempOf(std::string_view name, const std::function<bool(std::string_view)>& target) {
  // "<target>.<pid hex>.<counter hex>.tmp"
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  for (int part = 0; part < 2; ++part) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    name = name.substr(0, dot);
  }
  return !name.empty() && target(name);
}

bool isDir(const fs::path& p) { return platform::isFolder(p); }

bool isFile(const fs::path& p) { return platform::isRegularFile(p); }

}  // namespace tl
