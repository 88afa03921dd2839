// The program file players download carries the version information Explorer shows in its
// properties and the icon it shows for the file, both read back the way Explorer reads them.
#include <gtest/gtest.h>

#include "platform/win32.h"
#include <winver.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

// tillvalelink.exe sits beside the tests in the build folder.
fs::path programFile() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / "tillvalelink.exe";
}

std::string versionText(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT chars = 0;
  std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &chars) || chars == 0) return "(none)";
  return platform::narrow(static_cast<const wchar_t*>(value));
}

TEST(VersionInfoTest, ProgramFileCarriesItsVersionAndIcon) {
  const fs::path exe = programFile();
  ASSERT_TRUE(fs::exists(exe)) << exe.string();

  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, kVersion);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  EXPECT_EQ(versionText(info, L"ProductName"), kProductName);
  EXPECT_EQ(versionText(info, L"ProductVersion"), kVersion);
  EXPECT_EQ(versionText(info, L"FileVersion"), kVersion);
  EXPECT_EQ(versionText(info, L"OriginalFilename"), "tillvalelink.exe");

  HMODULE file = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(file, nullptr);
  // The icon group, with a picture for the 48 x 48 of Explorer's icon view.
  constexpr WORD kGroupIcon = 14;  // RT_GROUP_ICON, whose macro follows the ANSI or wide setting
  HRSRC group = ::FindResourceW(file, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(kGroupIcon));
  EXPECT_NE(group, nullptr) << "no icon";
  if (group) {
    auto* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(file, group)));
    ASSERT_NE(dir, nullptr);
    const int idFor48 = ::LookupIconIdFromDirectoryEx(const_cast<BYTE*>(dir), TRUE, 48, 48, LR_DEFAULTCOLOR);
    EXPECT_NE(idFor48, 0) << "no icon picture for 48 x 48";
  }
  ::FreeLibrary(file);
}

}  // namespace
}  // namespace tl
