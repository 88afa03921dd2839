// The PC media bridge seen from the mod's side: while the watch file is fresh the program reads
// the desktop's player (here a scripted stand-in for playerctl on the program's search path),
// shows it in pcmedia.xml, and passes the phone's buttons on through pcMediaCmd requests; without
// a running bridge the buttons are refused.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/app_runner.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

TEST(PCMediaE2E, ScriptedPlayerShownAndButtonsPassedOn) {
  TempDir fake;
  // The fields of the runner's metadata format, separated by U+001F.
  fake.write("player", fmt::format("{}\n", fmt::join({"vlc", "Playing", "Song of the Fields", "The Band", "The Disc",
                                                       "5000000", "200000000", ""},
                                                      "\x1f")));
  const fs::path script = fake.write("bin/playerctl", fmt::format(R"(#!/bin/sh
d='{}'
echo "$*" >> "$d/calls"
case "$1" in
  metadata) cat "$d/player" ;;
  --list-all) echo vlc ;;
esac
)",
                                                                   fake.path().string()));
  fs::permissions(script, fs::perms(0755));

  AppOptions o;
  o.env["PATH"] = (fake / "bin").string() + ":/usr/bin:/bin";
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (fake / "no-bus").string();
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();

  // No card open yet: the button is refused.
  app.writeRequest("c0", "pcMediaCmd", {{"cmd", "next"}});
  auto refused = app.waitAnswer("c0");
  ASSERT_TRUE(refused) << app.childOutput();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "PC media is not running");

  // The card opens: the mod keeps the watch file fresh.
  const fs::path watch = app.linkFolder() / "pcmedia_watch.xml";
  fs::create_directories(app.linkFolder());
  {
    std::ofstream(watch) << "<watch/>";
  }
  XmlDoc doc = app.waitXML("pcmedia.xml", std::chrono::seconds(20), [](const pugi::xml_document& d) {
    return std::string(d.document_element().attribute("title").value()) == "Song of the Fields";
  });
  ASSERT_TRUE(doc) << app.logText() << slurp(app.linkFolder() / "pcmedia.xml") << slurp(fake / "calls");
  auto root = doc->document_element();
  EXPECT_STREQ(root.attribute("ok").value(), "true");
  EXPECT_STREQ(root.attribute("active").value(), "true");
  EXPECT_STREQ(root.attribute("playing").value(), "true");
  EXPECT_STREQ(root.attribute("app").value(), "VLC");
  EXPECT_STREQ(root.attribute("dur").value(), "200000");

  app.writeRequest("c1", "pcMediaCmd", {{"cmd", "next"}});
  auto next = app.waitAnswer("c1");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ok) << next->error;
  app.writeRequest("c2", "pcMediaCmd", {{"cmd", "seek"}, {"ms", "61500"}});
  auto seek = app.waitAnswer("c2");
  ASSERT_TRUE(seek);
  EXPECT_TRUE(seek->ok) << seek->error;
  app.writeRequest("c3", "pcMediaCmd", {{"cmd", "seek"}, {"ms", "soon"}});
  auto bad = app.waitAnswer("c3");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->error, "bad position");

  bool passed = false;
  for (int i = 0; i < 200 && !passed; i++) {
    const std::string calls = slurp(fake / "calls");
    passed = calls.find("next\n") != std::string::npos && calls.find("position 61.500\n") != std::string::npos;
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(passed) << slurp(fake / "calls");
}

TEST(PCMediaE2E, WithoutASessionBusTheCardSaysUnsupported) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  fs::create_directories(app.linkFolder());
  {
    std::ofstream(app.linkFolder() / "pcmedia_watch.xml") << "<watch/>";
  }
  XmlDoc doc = app.waitXML("pcmedia.xml", std::chrono::seconds(20), [](const pugi::xml_document& d) {
    return std::string(d.document_element().attribute("err").value()) == "unsupported";
  });
  ASSERT_TRUE(doc) << app.logText();
  EXPECT_STREQ(doc->document_element().attribute("ok").value(), "false");
  app.writeRequest("c1", "pcMediaCmd", {{"cmd", "toggle"}});
  auto ans = app.waitAnswer("c1");
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->ok);
  EXPECT_EQ(ans->error, "PC media is not running");
}

}  // namespace
}  // namespace tl::test
