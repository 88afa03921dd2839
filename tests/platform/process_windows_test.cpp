// The child process on Windows: hidden, with piped input and output, its arguments passed
// through the command line's quoting rules, and the process list that finds a program by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "updater/apply.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The helper program built next to the tests (tests/platform/child_windows.cpp).
fs::path child() {
  auto exe = platform::executablePath();
  return exe ? exe->parent_path() / "tl_child.exe" : fs::path();
}

std::string readAll(platform::ChildProcess& p, bool err = false) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = err ? p.readErr(buf, sizeof buf) : p.readOut(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ChildProcessWindows, ArgumentsArriveAsGiven) {
  // Spaces, quotes and backslashes (a folder's trailing one above all) each need the command
  // line's escaping; letters outside ASCII travel as UTF-16.
  const std::vector<std::string> args = {
      "plain", "two words", "", R"(C:\Program Files\Game\)", R"(a"b)", R"(a\"b)", R"(end\\)",
      "tab\there", "Bjørn Åkesson", R"(\\server\share)", "trailing space "};
  std::vector<std::string> all{"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = platform::ChildProcess::start(child(), all);
  ASSERT_TRUE(p) << p.error().message();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(readAll(**p), expected);
  EXPECT_FALSE((*p)->wait());
}

TEST(ChildProcessWindows, InputAndOutputArePiped) {
  auto p = platform::ChildProcess::start(child(), {"echo"});
  ASSERT_TRUE(p) << p.error().message();
  // More than a pipe's buffer, read on another thread while this one writes.
  // Bytes a text mode would change or stop at (CR, LF, Ctrl-Z, NUL) pass unchanged.
  const char special[] = {'\r', '\n', '\x1a', '\0'};
  std::string data;
  for (int i = 0; i < 20000; i++) data += "line " + std::to_string(i) + special[i % 4];
  std::string got;
  std::thread reader([&] { got = readAll(**p); });
  EXPECT_FALSE((*p)->writeIn(data));
  (*p)->closeIn();
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(readAll(**p, true), "done\n");
  EXPECT_FALSE((*p)->wait());
  EXPECT_TRUE((*p)->writeIn("late"));  // the input is closed
}

TEST(ChildProcessWindows, ExitCodeAndKill) {
  auto p = platform::ChildProcess::start(child(), {"exit", "7"});
  ASSERT_TRUE(p) << p.error().message();
  Error err = (*p)->wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 7");

  auto running = platform::ChildProcess::start(child(), {"wait"});
  ASSERT_TRUE(running) << running.error().message();
  (*running)->kill();
  EXPECT_TRUE((*running)->wait());
  (*running)->kill();  // once reaped, nothing happens
}

TEST(ChildProcessWindows, MissingProgramFails) {
  TempDir tmp;
  auto p = platform::ChildProcess::start(tmp / "none.exe", {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("none.exe"), std::string::npos) << p.error().message();
}

TEST(ChildProcessWindows, FindOnPath) {
  test::EnvGuard env;
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::copy_file(child(), tmp / "bin" / "helper.exe");
  env.set("PATH", "C:\\nowhere;;" + platform::pathToUTF8(tmp / "bin"));
  auto found = platform::findOnPath("helper.exe");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tmp / "bin" / "helper.exe");
  EXPECT_FALSE(platform::findOnPath("absent.exe"));
}

TEST(ProcessListWindows, FindsTheGameWithoutLetterCase) {
  // The game's executable under a name with mixed letter case, running while the list is read.
  TempDir tmp;
  const fs::path game = tmp / "FarmingSimulator2025Game.EXE";
  fs::copy_file(child(), game);
  EXPECT_FALSE(gameInProcessList(platform::runningProcessNames()));
  auto p = platform::ChildProcess::start(game, {"wait"});
  ASSERT_TRUE(p) << p.error().message();
  auto names = platform::runningProcessNames();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_NE(std::find(names->begin(), names->end(), "FarmingSimulator2025Game.EXE"), names->end());
  EXPECT_TRUE(gameInProcessList(names));
  // Its own name is there too.
  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  EXPECT_NE(std::find(names->begin(), names->end(), platform::pathToUTF8(self->filename())), names->end());
  (*p)->closeIn();
  EXPECT_FALSE((*p)->wait());
  EXPECT_FALSE(gameInProcessList(platform::runningProcessNames()));
}

}  // namespace
}  // namespace tl
