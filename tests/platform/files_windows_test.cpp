// Replacing a file on Windows while other programs hold it open (the game polling its files, a
// virus scanner): the replace waits briefly for the reader to let go, and never leaves a
// half-written or missing file.
#include <gtest/gtest.h>

#include "platform/win32.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/files.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// An open handle on a file with the given sharing, closed at the end of the scope.
class Held {
 public:
  Held(const fs::path& p, DWORD share)
      : h_(::CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// Files in the folder other than the target: left-over temporary files.
std::vector<std::string> others(const fs::path& dir, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != target) out.push_back(e.path().filename().string());
  return out;
}

TEST(ReplaceFileWindows, WaitsForAReaderThatLetsGo) {
  TempDir tmp;
  const fs::path target = tmp.write("weather.xml", "old");
  Held reader(target, FILE_SHARE_READ);  // no FILE_SHARE_DELETE: a rename over it fails
  ASSERT_TRUE(reader.open());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    reader.release();
  });
  Error err = writeFileAtomic(target, "new", WriteKind::Replaced);
  closer.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(test::slurp(target), "new");
  EXPECT_TRUE(others(tmp.path(), "weather.xml").empty());
}

TEST(ReplaceFileWindows, AReaderThatStaysLeavesTheOldFile) {
  TempDir tmp;
  const fs::path target = tmp.write("news.xml", "old");
  Held reader(target, FILE_SHARE_READ);
  ASSERT_TRUE(reader.open());
  Error err = writeFileAtomic(target, "new", WriteKind::Replaced);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("news.xml"), std::string::npos) << err.message();
  reader.release();
  EXPECT_EQ(test::slurp(target), "old");
  EXPECT_TRUE(others(tmp.path(), "news.xml").empty());  // the temporary file is gone
}

TEST(ReplaceFileWindows, ReadWhileAWriterHoldsTheFile) {
  TempDir tmp;
  const fs::path target = tmp.write("request.xml", "<r/>");
  HANDLE w = ::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  auto text = platform::readWholeFile(target, 1 << 20);
  ::CloseHandle(w);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "<r/>");
}

// The Win32 calls' "no such file" and "no such path" fail as NotFound, as the POSIX ones do; a
// file held without sharing fails otherwise.
TEST(FileErrorsWindows, MissingNamesAreNotFound) {
  TempDir dir;
  dir.write("f.txt", "x");
  for (const char* name : {"missing.txt", "missing/deeper.txt"}) {
    SCOPED_TRACE(name);
    auto text = platform::readWholeFile(dir / name, 1 << 20);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is(ErrKind::NotFound)) << text.error().message();
    EXPECT_TRUE(platform::fileSize(dir / name).error().is(ErrKind::NotFound));
  }
  Held held(dir / "f.txt", 0);
  ASSERT_TRUE(held.open());
  auto text = platform::readWholeFile(dir / "f.txt", 1 << 20);
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().is(ErrKind::NotFound)) << text.error().message();
}

}  // namespace
}  // namespace tl
