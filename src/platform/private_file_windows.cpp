#include "platform/private_file.h"

#include <windows.h>

namespace tl::platform {

std::FILE* openPrivateFile(const std::filesystem::path& p, PrivateOpen mode) {
  return ::_wfopen(p.c_str(), mode == PrivateOpen::Truncate ? L"wbN" : L"abN");
}

Error createPrivateFile(const std::filesystem::path& p, std::string_view data) {
  // CREATE_NEW fails on any existing name, also a link; the file inherits the folder's access list.
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error("create " + p.string() + ": error " + std::to_string(::GetLastError()));
  DWORD wrote = 0;
  bool ok = ::WriteFile(h, data.data(), DWORD(data.size()), &wrote, nullptr) && wrote == data.size() &&
            ::FlushFileBuffers(h);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(p.c_str());
    return Error("write " + p.string() + ": error " + std::to_string(err));
  }
  return {};
}

}  // namespace tl::platform
