// Windows side of the child process: CreateProcessW with three anonymous pipes, hidden.
#include "platform/win32.h"

#include <cstdlib>

#include "base/mutex.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tl::platform {

namespace fs = std::filesystem;

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  Mutex mu;  // keeps kill, wait and closeIn apart
  HANDLE in TL_GUARDED_BY(mu) = nullptr;
  HANDLE out = nullptr, err = nullptr;
  bool reaped TL_GUARDED_BY(mu) = false;
};

namespace {

void closeHandle(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

Result<size_t> readSome(HANDLE h, char* buf, size_t n) {
  DWORD got = 0;
  if (ReadFile(h, buf, DWORD(n > 1u << 30 ? 1u << 30 : n), &got, nullptr)) return size_t(got);
  // The writer closed its end: the end of the stream.
  if (GetLastError() == ERROR_BROKEN_PIPE) return size_t(0);
  return fail("read: " + lastErrorText());
}

// A pipe whose one end (the child's) is inheritable.
bool makePipe(HANDLE& read, HANDLE& write, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &sa, 0)) return false;
  SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  bool running;
  {
    Lock l(impl_->mu);
    running = !impl_->reaped;
  }
  if (running) {
    kill();
    ignore(wait());  // reaping only; how it ended no longer matters
  }
  {
    Lock l(impl_->mu);
    closeHandle(impl_->in);
  }
  closeHandle(impl_->out);
  closeHandle(impl_->err);
  closeHandle(impl_->process);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const fs::path& program, const std::vector<std::string>& args) {
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  auto closeAll = [&] {
    for (HANDLE* h : {&inR, &inW, &outR, &outW, &errR, &errW}) closeHandle(*h);
  };
  if (!makePipe(inR, inW, true) || !makePipe(outR, outW, false) || !makePipe(errR, errW, false)) {
    Error e("pipe: " + lastErrorText());
    closeAll();
    return fail(e);
  }
  const std::wstring wide = program.wstring();
  std::wstring cmd = quoteArg(wide);
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  // A full path is started exactly as named, with no search of the program's folder or PATH.
  const bool absolute = program.is_absolute();
  if (!CreateProcessW(absolute ? wide.c_str() : nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    Error e = errorf("start {}: {}", narrow(wide), lastErrorText());
    closeAll();
    return fail(e);
  }
  CloseHandle(pi.hThread);
  closeHandle(inR);
  closeHandle(outW);
  closeHandle(errW);
  auto impl = std::unique_ptr<Impl>(new Impl{.process = pi.hProcess, .in = inW, .out = outR, .err = errR});
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<size_t> ChildProcess::readOut(char* buf, size_t n) { return readSome(impl_->out, buf, n); }
Result<size_t> ChildProcess::readErr(char* buf, size_t n) { return readSome(impl_->err, buf, n); }

Error ChildProcess::writeIn(std::string_view data) {
  // Input is written and closed by one thread (the caller's), so the handle stays valid here.
  HANDLE h;
  {
    Lock l(impl_->mu);
    h = impl_->in;
  }
  if (!h) return Error("write: the input is closed");
  while (!data.empty()) {
    DWORD put = 0;
    if (!WriteFile(h, data.data(), DWORD(data.size() > 1u << 30 ? 1u << 30 : data.size()), &put, nullptr))
      return Error("write: " + lastErrorText());
    data.remove_prefix(put);
  }
  return {};
}

void ChildProcess::closeIn() {
  Lock l(impl_->mu);
  closeHandle(impl_->in);
}

void ChildProcess::kill() {
  Lock l(impl_->mu);
  // The handle stays open until the destructor, so it never names another process.
  if (!impl_->reaped) TerminateProcess(impl_->process, 1);
}

Error ChildProcess::wait() {
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  {
    Lock l(impl_->mu);
    impl_->reaped = true;
  }
  if (code == 0) return {};
  return errorf("exit status {}", code);
}

std::optional<fs::path> findOnPath(std::string_view name) {
  const wchar_t* path = _wgetenv(L"PATH");
  if (!path || name.empty()) return std::nullopt;
  std::wstring_view rest(path);
  const std::wstring wname = widen(std::string(name));
  while (true) {
    size_t semi = rest.find(L';');
    std::wstring_view dir = rest.substr(0, semi);
    if (!dir.empty()) {
      fs::path cand = fs::path(std::wstring(dir)) / wname;
      if (isRegularFile(cand)) return cand;
    }
    if (semi == std::wstring_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> windowsPowerShell() {
  if (const wchar_t* root = _wgetenv(L"SystemRoot"); root && *root) {
    fs::path p = fs::path(root) / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    if (isRegularFile(p)) return p;
  }
  return findOnPath("powershell.exe");
}

}  // namespace tl::platform
