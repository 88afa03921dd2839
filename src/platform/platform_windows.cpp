// Windows side of the platform interface, against the Win32 API only.
#include "platform/win32.h"
#include <shlobj.h>
#include <tlhelp32.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace tl::platform {

namespace fs = std::filesystem;

namespace {

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = fs::path(p);
  CoTaskMemFree(p);
  return out;
}

}  // namespace

fs::path envPath(const char* name) {
  std::wstring wide;
  for (const char* c = name; *c; c++) wide.push_back(wchar_t(static_cast<unsigned char>(*c)));
  const wchar_t* v = _wgetenv(wide.c_str());
  return v && *v ? fs::path(v) : fs::path();
}

std::string envText(const char* name) {
  std::wstring wide;
  for (const char* c = name; *c; c++) wide.push_back(wchar_t(static_cast<unsigned char>(*c)));
  const wchar_t* v = _wgetenv(wide.c_str());
  return v ? narrow(v) : std::string();
}

fs::path homeDir() {
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return fs::path(h);
  return knownFolder(FOLDERID_Profile);
}

fs::path userConfigDir() {
  if (const wchar_t* a = _wgetenv(L"APPDATA"); a && *a) return fs::path(a);
  return knownFolder(FOLDERID_RoamingAppData);
}

Result<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return fail("cannot find the program's own path");
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = quoteArg(widen(program));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // A full path is started exactly as named, with no search of the program's folder or PATH.
  const std::wstring wide = widen(program);
  const bool absolute = fs::path(wide).is_absolute();
  if (!CreateProcessW(absolute ? wide.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return errorf("start {}: error {}", program, GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Error openBrowser(const std::string& url) {
  // By its full path in the system folder: a rundll32.exe in the program's own folder (searched
  // first for a bare name) is never the one started.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return errorf("no system folder (error {})", GetLastError());
  fs::path exe = fs::path(std::wstring(dir, n)) / L"rundll32.exe";
  return startDetached(narrow(exe.wstring()), {"url.dll,FileProtocolHandler", url});
}

// The settings folder under APPDATA carries the user's own access list, and Windows browsers
// read it.
fs::path browserPageDir(const fs::path& settings) { return settings; }

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::vector<std::string> processNames() {
  std::vector<std::string> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  if (Process32FirstW(snap, &pe)) {
    do {
      out.push_back(narrow(pe.szExeFile));
    } while (Process32NextW(snap, &pe));
  }
  CloseHandle(snap);
  return out;
}

Result<std::vector<std::string>> runningProcessNames() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return fail("cannot list the running programs");
  std::vector<std::string> out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  if (!Process32FirstW(snap, &pe)) {
    CloseHandle(snap);
    return fail("cannot list the running programs");
  }
  do {
    out.push_back(narrow(pe.szExeFile));
  } while (Process32NextW(snap, &pe));
  CloseHandle(snap);
  return out;
}

Result<NativeAutoStart> nativeAutoStart(const fs::path&, const fs::path&) { return fail("no Startup folder"); }

}  // namespace tl::platform
