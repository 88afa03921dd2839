// The program seen from the mod's side: request files in the outbox, answers in the inbox,
// status.xml beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/program.h"
#include "support/app_runner.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

std::string statusTime(const AppRunner& app) {
  XmlDoc d = app.readXML("status.xml");
  return d ? d->document_element().attribute("time").value() : "";
}

TEST(BusE2E, StartsUpAndKeepsStatusFresh) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();

  // The start-up line, in the log file's own form.
  bool startedLine = false;
  std::istringstream log(app.logText());
  for (std::string line; std::getline(log, line);)
    if (std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d  Tillvale Link 3\.5\.0 started)"))) startedLine = true;
  EXPECT_TRUE(startedLine) << app.logText();

  // The link folder appears with its two folders and the status document.
  XmlDoc st = app.waitXML("status.xml");
  ASSERT_TRUE(st) << app.childOutput();
  EXPECT_TRUE(fs::is_directory(app.outbox()));
  EXPECT_TRUE(fs::is_directory(app.inbox()));
  auto root = st->document_element();
  EXPECT_STREQ(root.name(), "status");
  EXPECT_STREQ(root.attribute("version").value(), "3.5.0");
  EXPECT_STREQ(root.attribute("ai").value(), "false");
  EXPECT_STREQ(root.attribute("aiName").value(), "Claude");
  EXPECT_STREQ(root.attribute("hub").value(), "false");
  EXPECT_TRUE(std::regex_match(std::string(root.attribute("time").value()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // Its time moves on while the program runs (about every 3.5 s).
  const std::string first = statusTime(app);
  EXPECT_TRUE(waitUntil([&] { return !statusTime(app).empty() && statusTime(app) != first; }, 20s));
}

TEST(BusE2E, WaitsForTheGameFolderToAppear) {
  AppOptions o;
  o.makeGameFolder = false;
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  // No game folder: the bus creates nothing, pass after pass.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(app.gameFolder()));
  // Once the game has made its folder, the next passes find it.
  fs::create_directories(app.gameFolder() / "modSettings");
  EXPECT_TRUE(app.waitXML("status.xml"));
  EXPECT_TRUE(fs::is_directory(app.outbox()));
}

TEST(BusE2E, StatusShowsTheSettings) {
  AppOptions o;
  o.config = {{"aiOn", true}, {"aiKey", "sk-test"}, {"aiProvider", "openai"}, {"videoOn", false}};
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  XmlDoc st = app.waitXML("status.xml");
  ASSERT_TRUE(st);
  auto root = st->document_element();
  EXPECT_STREQ(root.attribute("ai").value(), "true");
  EXPECT_STREQ(root.attribute("aiName").value(), "ChatGPT");
  EXPECT_STREQ(root.attribute("video").value(), "false");
  EXPECT_EQ(app.logText().find("sk-test"), std::string::npos);
}

TEST(BusE2E, AnswersRejectsAndWaitsAsTheModExpects) {
  AppRunner app;  // the runner's hub address is set (to a closed port)
  ASSERT_TRUE(app.start()) << app.childOutput();
  ASSERT_TRUE(app.waitXML("status.xml"));

  // Files that must not be answered, dropped before the good ones.
  app.writeOutboxFile("00-bad.xml", AppRunner::requestXML("bad id", "stats"));
  app.writeOutboxFile("01-unfinished.xml", "<request id=\"u1\" kind=\"stats\"/>");
  app.writeOutboxFile("02-noid.xml", "<req kind=\"stats\"/>");
  app.writeOutboxFile("notes.txt", AppRunner::requestXML("txt1", "stats"));
  // The same id twice: the first file in name order is the one answered.
  app.writeRequest("dup1", "firstKind", {}, "03-dup-a");
  app.writeRequest("dup1", "secondKind", {}, "04-dup-b");
  app.writeRequest("u2", "fooBar", {{"as", "host"}, {"q", "line\nbreak"}});

  auto ans = app.waitAnswer("u2");
  ASSERT_TRUE(ans) << app.logText();
  EXPECT_EQ(ans->kind, "fooBar");
  EXPECT_FALSE(ans->ok);
  EXPECT_EQ(ans->error, "unknown request \"fooBar\"");
  EXPECT_TRUE(ans->fields.empty());
  EXPECT_TRUE(app.waitLog("fooBar failed: unknown request \"fooBar\""));

  auto dup = app.waitAnswer("dup1");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->kind, "firstKind");

  EXPECT_TRUE(waitUntil([&] {
    return !fs::exists(app.outbox() / "00-bad.xml") && !fs::exists(app.outbox() / "04-dup-b.xml");
  }));
  // Only the two good ids were answered.
  size_t answers = 0;
  for (const auto& e : fs::directory_iterator(app.inbox())) answers += e.path().extension() == ".xml";
  EXPECT_EQ(answers, 2u);

  // Unfinished files wait; once their time is more than 30 s back, they go without an answer.
  EXPECT_TRUE(fs::exists(app.outbox() / "01-unfinished.xml"));
  EXPECT_TRUE(fs::exists(app.outbox() / "02-noid.xml"));
  EXPECT_TRUE(fs::exists(app.outbox() / "notes.txt"));
  for (const char* name : {"01-unfinished.xml", "02-noid.xml"})
    fs::last_write_time(app.outbox() / name, fs::file_time_type::clock::now() - 45s);
  EXPECT_TRUE(waitUntil([&] {
    return !fs::exists(app.outbox() / "01-unfinished.xml") && !fs::exists(app.outbox() / "02-noid.xml");
  }));
  EXPECT_FALSE(fs::exists(app.inbox() / "u1.xml"));
  EXPECT_TRUE(fs::exists(app.outbox() / "notes.txt"));
}

TEST(BusE2E, RequestWrittenInPiecesIsAnsweredOnceWhole) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  ASSERT_TRUE(app.waitXML("status.xml"));
  const std::string text = AppRunner::requestXML("slow1", "fooBar", {{"note", "written slowly"}});
  // The first half sits in the outbox for several passes before the rest arrives.
  app.writeInPieces("slow1.xml", text, text.size() / 2, 2500ms);
  auto ans = app.waitAnswer("slow1");
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->kind, "fooBar");
  EXPECT_EQ(ans->error, "unknown request \"fooBar\"");
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(app.outbox() / "slow1.xml"); }));
}

TEST(BusE2E, SixHundredRequestsAtOnceStayWithinTheirLaneAndAreEachAnsweredOnce) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  ASSERT_TRUE(app.waitXML("status.xml"));
  std::this_thread::sleep_for(1500ms);  // every fixed loop is up
  const int idle = app.threadCount();
  ASSERT_GT(idle, 0);

  // Each request comes from its own identity, prepared beside the outbox and renamed in at once.
  constexpr int kCount = 600;
  const char* kinds[] = {"stats", "fooBar", "hello"};
  const fs::path staging = app.root() / "staging";
  fs::create_directories(staging);
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "many" + std::to_string(i);
    std::ofstream(staging / (id + ".xml"), std::ios::binary)
        << AppRunner::requestXML(id, kinds[i % 3], {{"as", "player" + std::to_string(i)}});
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), app.threadCount());
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "many" + std::to_string(i) + ".xml";
    fs::rename(staging / name, app.outbox() / name);
  }
  const bool allIn = waitUntil(
      [&] {
        for (int i = kCount - 1; i >= 0; --i)
          if (!fs::exists(app.inbox() / ("many" + std::to_string(i) + ".xml"))) return false;
        return true;
      },
      60s);
  sampling = false;
  sampler.join();
  EXPECT_TRUE(allIn);

  // Threads: the fixed loops that were already running, plus at most the hub lane's workers (every
  // one of these kinds goes through the hub).
  EXPECT_LE(peak.load(), idle + int(LaneSizes{}.hub)) << "idle " << idle;

  // Every request has one whole answer of its own, served or refused as busy; none is left.
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "many" + std::to_string(i);
    auto ans = app.waitAnswer(id, 2s);
    ASSERT_TRUE(ans) << id;
    EXPECT_EQ(ans->id, id);
    EXPECT_EQ(ans->kind, kinds[i % 3]) << id;
    EXPECT_TRUE(ans->ok || !ans->error.empty()) << id;
  }
  EXPECT_TRUE(waitUntil([&] {
    for (int i = 0; i < kCount; ++i)
      if (fs::exists(app.outbox() / ("many" + std::to_string(i) + ".xml"))) return false;
    return true;
  }));
  // Each id was answered once: with the answers taken away, none comes back over a few passes.
  for (int i = 0; i < kCount; ++i) fs::remove(app.inbox() / ("many" + std::to_string(i) + ".xml"));
  std::this_thread::sleep_for(2500ms);
  for (int i = 0; i < kCount; ++i)
    EXPECT_FALSE(fs::exists(app.inbox() / ("many" + std::to_string(i) + ".xml"))) << "answered twice: many" << i;
  EXPECT_TRUE(app.running());
}

TEST(BusE2E, WithoutAHubAddressHubKindsAreRefused) {
  AppOptions o;
  o.config = {{"hubURL", ""}};
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  app.writeRequest("n1", "fooBar");
  app.writeRequest("n2", "friendAdd", {{"as", "p2"}});
  app.writeRequest("n3", "bkOpen");
  for (const char* id : {"n1", "n2", "n3"}) {
    auto ans = app.waitAnswer(id);
    ASSERT_TRUE(ans) << id;
    EXPECT_FALSE(ans->ok) << id;
    EXPECT_EQ(ans->error, "not connected to a Tillvale Hub server") << id;
  }
}

TEST(BusE2E, SecondInstanceOnTheSamePortLeavesAtOnce) {
  AppRunner first;
  ASSERT_TRUE(first.start()) << first.childOutput();

  AppOptions o;
  o.addr = first.addr();
  AppRunner second(o);
  ASSERT_TRUE(second.start(false));
  EXPECT_EQ(second.waitExit(15s), 0) << second.childOutput();
  // It started nothing: no log file, no link folder.
  EXPECT_FALSE(fs::exists(second.logFile()));
  EXPECT_FALSE(fs::exists(second.linkFolder()));
  EXPECT_TRUE(first.running());
}

TEST(BusE2E, SecondInstanceLeavesTheRunningProgramsLogAlone) {
  AppRunner first;
  ASSERT_TRUE(first.start()) << first.childOutput();
  const std::string before = first.logText();
  ASSERT_NE(before.find("started"), std::string::npos);

  // Same settings folder and port, as when the user starts the program a second time.
  AppOptions o;
  o.addr = first.addr();
  o.env["APPDATA"] = first.appData().string();
  AppRunner second(o);
  ASSERT_TRUE(second.start(false));
  EXPECT_EQ(second.waitExit(15s), 0) << second.childOutput();

  const std::string after = first.logText();
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace tl::test
