// A small Windows program the platform tests start as a child, through the Win32 handles (no C
// runtime text mode in between):
//   tl_child args       each argument (UTF-8) on a line of its own on standard output
//   tl_child echo       standard input to standard output, then "done" on standard error
//   tl_child exit N     ends with exit code N
//   tl_child wait       reads standard input until its end (stays running until then)
#include "platform/win32.h"
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

void writeAll(HANDLE h, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    DWORD put = 0;
    if (!WriteFile(h, s.data() + off, DWORD(s.size() - off), &put, nullptr)) return;
    off += put;
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(tl::platform::narrow(argv[i]));
  LocalFree(argv);
  const std::string mode = args.empty() ? "" : args[0];
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == "args") {
    for (size_t i = 1; i < args.size(); i++) writeAll(out, args[i] + "\n");
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (mode == "echo" || mode == "wait") {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0)
      if (mode == "echo") writeAll(out, std::string(buf, got));
    if (mode == "echo") writeAll(GetStdHandle(STD_ERROR_HANDLE), "done\n");
    return 0;
  }
  return 2;
}
