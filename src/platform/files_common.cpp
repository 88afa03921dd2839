// The file calls that std::filesystem answers alike on every system, with errors by code.
#include <system_error>

#include "platform/file_errors.h"
#include "platform/files.h"

namespace tl::platform {

namespace fs = std::filesystem;

Result<std::vector<FolderEntry>> listFolder(const fs::path& dir) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(codeFail("list", dir, ec));
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail(codeFail("list", dir, ec));
    std::error_code se;
    fs::file_status st = it->status(se);
    out.push_back({it->path().filename(), !se && fs::is_regular_file(st), !se && fs::is_directory(st)});
  }
  if (ec) return fail(codeFail("list", dir, ec));
  return out;
}

bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Error createFolders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (!ec) return {};
  // Another task may have made it meanwhile. The check has a code of its own: it would clear the
  // failure's, and the report would read "Success".
  std::error_code again;
  if (fs::is_directory(dir, again)) return {};
  return codeFail("mkdir", dir, ec);
}

Error removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return codeFail("remove", p, ec);
  return {};
}

Result<fs::path> absolutePath(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  if (ec) return fail(codeFail("resolve", p, ec));
  return out;
}

Result<fs::path> resolvedPath(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) return fail(codeFail("resolve", p, ec));
  return out;
}

}  // namespace tl::platform
