// Files and folders on Windows: wide-character Win32 calls, with std::filesystem where it
// reports errors by code.
#include "platform/win32.h"

#include <io.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tl::platform {

namespace fs = std::filesystem;

ErrKind fileErrKind(const std::error_code& ec) {
  if (ec.category() == std::system_category())
    return ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND ? ErrKind::NotFound : ErrKind::None;
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? ErrKind::NotFound
                                                                                          : ErrKind::None;
}

namespace {

Error winFail(std::string_view what, const fs::path& p) {
  std::error_code ec(static_cast<int>(::GetLastError()), std::system_category());
  return Error(fmt::format("{} {}: {}", what, pathToUTF8(p), ec.message()), fileErrKind(ec));
}

}  // namespace

Result<uint64_t> fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return fail(codeFail("stat", p, ec));
  return uint64_t(n);
}

Result<TimePoint> modifiedTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return fail(codeFail("stat", p, ec));
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

bool isLink(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// A folder, or a link or junction to one (the attributes are those of the name itself, so a
// link to a folder also carries the folder attribute).
bool aFolder(const fs::path& dir) {
  DWORD a = ::GetFileAttributesW(dir.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TimePoint fromFileTime(const FILETIME& ft) {
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since1601 = std::chrono::nanoseconds(int64_t(ticks) * 100);
  return Clock::from_time_t(0) +
         std::chrono::duration_cast<Clock::duration>(since1601 - std::chrono::seconds(11644473600LL));
}

}  // namespace

Result<std::vector<OwnFile>> listOwnFiles(const fs::path& dir) {
  if (!aFolder(dir)) return fail(winFail("list", dir));
  std::vector<OwnFile> out;
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return fail(winFail("list", dir));
  }
  do {
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) continue;
    out.push_back({fs::path(fd.cFileName), fromFileTime(fd.ftLastWriteTime)});
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return out;
}

Error removeOwnFile(const fs::path& dir, const fs::path& name) {
  if (!aFolder(dir)) return winFail("remove in", dir);
  const fs::path p = dir / name;
  DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return winFail("remove", p);
  }
  if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return errorf("remove {}: not a regular file", pathToUTF8(p));
  // DeleteFileW removes a link itself, never what it points to.
  if (!::DeleteFileW(p.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return winFail("remove", p);
  return {};
}

Error renamePath(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return winFail("rename", to);
  return {};
}

// The write-through renames of renamePath reach the disk before they return, folder entry
// included: nothing is left to flush.
void flushFolder(const fs::path& dir) { (void)dir; }

Error copyToNewFile(const fs::path& src, const fs::path& tmp) {
  HANDLE in = ::CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return winFail("open", src);
  // CREATE_NEW fails on any existing name, a link included; a leftover of an interrupted copy
  // goes first (DeleteFileW removes a link itself, never what it points to).
  HANDLE out = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS && ::DeleteFileW(tmp.c_str()))
    out = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    Error err = winFail("open", tmp);
    ::CloseHandle(in);
    return err;
  }
  auto abandon = [&](std::string_view what, const fs::path& named) {
    Error err = winFail(what, named);
    ::CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    ::DeleteFileW(tmp.c_str());
    return err;
  };
  std::vector<char> buf(size_t(1) << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, buf.data(), DWORD(buf.size()), &n, nullptr)) return abandon("read", src);
    if (n == 0) break;
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (!::WriteFile(out, buf.data() + done, n - done, &w, nullptr)) return abandon("write", tmp);
      done += w;
    }
  }
  if (!::FlushFileBuffers(out)) return abandon("write", tmp);
  BOOL closed = ::CloseHandle(out);
  out = INVALID_HANDLE_VALUE;
  if (!closed) return abandon("write", tmp);
  ::CloseHandle(in);
  return {};
}

Error replaceFile(const fs::path& target, const fs::path& tmp, std::string_view data, fs::perms perms,
                  WriteKind kind) {
  // Permission bits have no meaning here; the file inherits the folder's access rules.
  (void)perms;
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS && ::DeleteFileW(tmp.c_str()))
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winFail("open", tmp);
  auto abandon = [&](std::string_view what, const fs::path& named) {
    Error err = winFail(what, named);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return err;
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? DWORD(1u << 30) : DWORD(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return abandon("write", tmp);
    p += n;
    left -= n;
  }
  const bool durable = kind == WriteKind::Durable;
  if (durable && !::FlushFileBuffers(h)) return abandon("write", tmp);
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return abandon("write", tmp);
  // A reader that has the target open (the game polling its files, a virus scanner) makes the
  // replace fail for a moment; try again briefly before giving up. A durable write's rename is
  // written through: it reaches the disk before it returns, folder entry included.
  const DWORD moveFlags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  bool moved = false;
  for (int attempt = 0; attempt < 20 && !moved; attempt++) {
    moved = ::MoveFileExW(tmp.c_str(), target.c_str(), moveFlags);
    DWORD code = moved ? 0 : ::GetLastError();
    if (!moved && code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    if (!moved) ::Sleep(25);
  }
  if (!moved) return abandon("rename", target);
  return {};
}

Result<std::string> readWholeFile(const fs::path& path, uint64_t maxBytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winFail("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error err = winFail("read", path);
      ::CloseHandle(h);
      return fail(err);
    }
    if (n == 0) break;
    if (out.size() + uint64_t(n) > maxBytes) {
      ::CloseHandle(h);
      return fail(errorf("{} is too large", pathToUTF8(path.filename())));
    }
    out.append(buf, size_t(n));
  }
  ::CloseHandle(h);
  return out;
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
}

Error OutputFile::open(const fs::path& p, Mode mode) {
  if (f_) std::fclose(f_);
  path_ = p;
  f_ = ::_wfopen(p.c_str(), mode == Append ? L"ab" : L"wb");
  if (!f_) return errorf("open {}: cannot create the file", pathToUTF8(p));
  return {};
}

Error OutputFile::write(std::string_view data) {
  if (!f_) return errorf("write {}: not open", pathToUTF8(path_));
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return errorf("write {}: failed", pathToUTF8(path_));
  return {};
}

Error OutputFile::sync() {
  if (!f_) return errorf("write {}: not open", pathToUTF8(path_));
  if (std::fflush(f_) != 0 || ::_commit(::_fileno(f_)) != 0) return errorf("write {}: failed", pathToUTF8(path_));
  return {};
}

Error OutputFile::close() {
  if (!f_) return {};
  bool bad = std::ferror(f_) != 0;
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (bad || rc != 0) return errorf("write {}: failed", pathToUTF8(path_));
  return {};
}

InputFile::~InputFile() {
  if (f_) std::fclose(f_);
}

Error InputFile::open(const fs::path& p) {
  if (f_) std::fclose(f_);
  path_ = p;
  f_ = ::_wfopen(p.c_str(), L"rb");
  if (!f_) return errorf("open {}: cannot read the file", pathToUTF8(p));
  return {};
}

Result<size_t> InputFile::read(std::string& out, size_t n) {
  if (!f_) return fail(errorf("read {}: not open", pathToUTF8(path_)));
  const size_t had = out.size();
  out.resize(had + n);
  const size_t got = std::fread(out.data() + had, 1, n, f_);
  out.resize(had + got);
  if (got < n && std::ferror(f_)) return fail(errorf("read {}: failed", pathToUTF8(path_)));
  return got;
}

unsigned processId() { return static_cast<unsigned>(::GetCurrentProcessId()); }

}  // namespace tl::platform
