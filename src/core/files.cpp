#include "core/files.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "core/text.h"

namespace tl {

std::string osError(const std::error_code& ec) { return ec.message(); }

#ifdef _WIN32
// Windows names are UTF-16 and may hold unpaired surrogates, and outside text may be invalid
// UTF-8; the library's conversions throw on both, these replace the bad parts with U+FFFD.
namespace {

std::string utf8FromWide(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); i++) {
    char32_t c = char16_t(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && char16_t(w[i + 1]) >= 0xDC00 &&
        char16_t(w[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char16_t(w[i + 1]) - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendRune(out, c);
  }
  return out;
}

}  // namespace

std::string slashPath(const fs::path& p) { return utf8FromWide(p.generic_wstring()); }

fs::path pathFromUTF8(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeRune(s, i);
    if (c >= 0x10000) {
      w.push_back(wchar_t(0xD800 + ((c - 0x10000) >> 10)));
      w.push_back(wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      w.push_back(wchar_t(c));
    }
  }
  return fs::path(std::move(w));
}

std::string pathToUTF8(const fs::path& p) { return utf8FromWide(p.native()); }
#else
std::string slashPath(const fs::path& p) { return p.generic_string(); }

fs::path pathFromUTF8(std::string_view s) { return fs::path(std::string(s)); }

std::string pathToUTF8(const fs::path& p) { return p.string(); }
#endif

namespace {

std::string tempSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  uint64_t n = counter.fetch_add(1) ^ (seed << 20);
#ifdef _WIN32
  auto pid = static_cast<unsigned>(::GetCurrentProcessId());
#else
  auto pid = static_cast<unsigned>(::getpid());
#endif
  return fmt::format(".{:x}.{:x}.tmp", pid, n);
}

#ifdef _WIN32
std::string lastError() { return std::system_category().message(static_cast<int>(::GetLastError())); }
#endif

}  // namespace

Error writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms) {
  fs::path tmp = path;
  tmp += tempSuffix();
  return writeFileVia(path, tmp, data, perms);
}

Error writeFileVia(const fs::path& path, const fs::path& tmp, std::string_view data, fs::perms perms) {
#ifdef _WIN32
  // Permission bits have no meaning here; the file inherits the folder's access rules.
  (void)perms;
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorf("open {}: {}", pathToUTF8(tmp), lastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? DWORD(1u << 30) : DWORD(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) {
      Error err = errorf("write {}: {}", pathToUTF8(tmp), lastError());
      ::CloseHandle(h);
      ::DeleteFileW(tmp.c_str());
      return err;
    }
    p += n;
    left -= n;
  }
  if (!::CloseHandle(h)) {
    Error err = errorf("write {}: {}", pathToUTF8(tmp), lastError());
    ::DeleteFileW(tmp.c_str());
    return err;
  }
  // A reader that has the target open (the game polling its files, a virus scanner) makes the
  // replace fail for a moment; try again briefly before giving up.
  bool moved = false;
  for (int attempt = 0; attempt < 20 && !moved; attempt++) {
    moved = ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    DWORD code = moved ? 0 : ::GetLastError();
    if (!moved && code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    if (!moved) ::Sleep(25);
  }
  if (!moved) {
    Error err = errorf("rename {}: {}", pathToUTF8(path), lastError());
    ::DeleteFileW(tmp.c_str());
    return err;
  }
  return {};
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return errorf("open {}: {}", tmp.string(), std::strerror(errno));
  ::fchmod(fd, static_cast<mode_t>(perms));  // also when the temporary file existed already
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errorf("write {}: {}", tmp.string(), std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    p += n;
    left -= size_t(n);
  }
  if (::close(fd) != 0) {
    Error err = errorf("write {}: {}", tmp.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = errorf("rename {}: {}", path.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
#endif
}

Result<std::string> readFile(const fs::path& path, uint64_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return fail(fmt::format("open {}: {}", path.string(), ec.message()));
  }
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (out.size() + uint64_t(n) > maxBytes) return fail(fmt::format("{} is too large", path.filename().string()));
    out.append(buf, size_t(n));
  }
  if (in.bad()) return fail(fmt::format("read {}: error", path.string()));
  return out;
}

Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return errorf("mkdir {}: {}", dir.string(), ec.message());
  return {};
}

Result<std::chrono::seconds> fileAge(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return fail(fmt::format("stat {}: {}", pathToUTF8(path), ec.message()));
  auto mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
#endif
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - mtime);
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace tl
