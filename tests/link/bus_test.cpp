#include "link/bus.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <algorithm>
#include <fstream>
#include <optional>
#include <map>
#include <regex>

#include "core/files.h"
#include "core/folders.h"
#include "core/state.h"
#include "hub/client.h"
#include "hub/status.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

std::string req(const std::string& id, const std::string& kind = "hello") {
  return "<?xml version=\"1.0\"?>\n<req id=\"" + id + "\" kind=\"" + kind + "\"><f name=\"q\">1</f></req>\n";
}


class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "link/outbox");
    fs::create_directories(tmp / "link/inbox");
  }
  fs::path dir() const { return tmp / "link"; }
  fs::path out(const std::string& name) const { return tmp / "link/outbox" / name; }

  // Runs one scan and returns the (id, kind) of every request it accepted, in order.
  std::vector<std::pair<std::string, std::string>> scan(const Config& cfg = {}) {
    std::vector<std::pair<std::string, std::string>> ran;
    RequestContext base{dir(), tmp / "game", cfg, &clock};
    scanOutbox(bus, base, clock, [&](const RequestContext& ctx, const Request& r) {
      EXPECT_EQ(ctx.dir, dir());
      EXPECT_EQ(ctx.game, tmp / "game");
      ran.emplace_back(r.id, r.kind);
    });
    return ran;
  }

  // Files written by a test are as old as this clock has moved since.
  ManualTime clock;
  TempDir tmp;
  BusRecord bus;
  HubStatus hub;
  HubSummaryFn hubSummary = [this] { return hub.summary(); };
};

TEST(BusID, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc", true},        {"A-z_09", true},          {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"", false},          {"a b", false},            {"a/b", false},               {"a.b", false},
      {"caf\xc3\xa9", false}, {"..", false},           {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validBusID(c.id), c.ok) << c.id;
}

TEST_F(BusTest, ScanAcceptsRejectsAndKeepsByTheRules) {
  // Files that do not parse get 30 seconds (by their modification time) before they go.
  struct File {
    std::string name, text;
    bool keptWithinGrace;
    bool keptAfterGrace;
  } files[] = {
      {"01.xml", req("r1", "stats"), false, false},                     // accepted
      {"02.xml", req("bad id"), false, false},                          // bad id: gone at once
      {"03.xml", req(std::string(65, 'a')), false, false},              // too long: gone at once
      {"04.xml", "<request id=\"r4\" kind=\"x\"/>", true, false},       // wrong root
      {"05.xml", "<req kind=\"x\"/>", true, false},                     // no id
      {"06.xml", "<req id=\"\" kind=\"x\"/>", true, false},             // empty id
      {"07.xml", "<req id=\"r8\" kind=", true, false},                 // still being written
      {"08.xml", "", true, false},                                      // empty file
      {"10.txt", req("r10"), true, true},                               // not a request file
      {"11.XML", req("r11"), true, true},                               // the suffix is exact
  };
  for (const auto& f : files) std::ofstream(out(f.name), std::ios::binary) << f.text;
  fs::create_directory(out("12.xml"));  // cannot be read as a file: stays

  auto ran = scan();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::pair<std::string, std::string>{"r1", "stats"}));
  for (const auto& f : files) EXPECT_EQ(fs::exists(out(f.name)), f.keptWithinGrace) << f.name;

  clock.advance(29s);
  EXPECT_TRUE(scan().empty());
  for (const auto& f : files) EXPECT_EQ(fs::exists(out(f.name)), f.keptWithinGrace) << "29 s: " << f.name;

  clock.advance(2s);
  EXPECT_TRUE(scan().empty());
  for (const auto& f : files) EXPECT_EQ(fs::exists(out(f.name)), f.keptAfterGrace) << "31 s: " << f.name;
  EXPECT_TRUE(fs::exists(out("12.xml")));
}

TEST_F(BusTest, ScanRunsRequestsInNameOrderAndEachIdOnce) {
  std::ofstream(out("b.xml")) << req("second", "k2");
  std::ofstream(out("a.xml")) << req("first", "k1");
  std::ofstream(out("c.xml")) << req("first", "again");  // same id in the same pass
  auto ran = scan();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].first, "first");
  EXPECT_EQ(ran[0].second, "k1");
  EXPECT_EQ(ran[1].first, "second");
  EXPECT_TRUE(fs::is_empty(tmp / "link/outbox"));

  // The id is remembered across passes too.
  std::ofstream(out("d.xml")) << req("second", "k3");
  EXPECT_TRUE(scan().empty());
  EXPECT_FALSE(fs::exists(out("d.xml")));
}

// What a folder watch reports is taken by the pass's rules: only the named files, in name order,
// each id once (also against ids an earlier pass took), never a link or a name outside the outbox.
TEST_F(BusTest, LandedRequestsAreTakenByThePassRules) {
  std::ofstream(out("b.xml")) << req("second", "k2");
  std::ofstream(out("a.xml")) << req("first", "k1");
  std::ofstream(out("c.xml")) << req("first", "again");     // same id, later name
  std::ofstream(out("d.xml")) << req("taken");              // id an earlier pass took
  std::ofstream(out("e.xml")) << "<req id=\"e\" kind=";    // still being written
  std::ofstream(out("f.txt")) << req("txt");                // not a request file
  std::ofstream(out("unnamed.xml")) << req("unnamed");      // landed, but not reported
  std::ofstream(tmp / "link/outside.xml") << req("outside");
  std::ofstream(tmp / "target.xml") << req("linked");
  // MinGW's C++ library has no symbolic links: there the link case is left out.
  std::error_code noLinks;
  fs::create_symlink(tmp / "target.xml", out("g.xml"), noLinks);
  fs::create_directory(out("h.xml"));
  ASSERT_TRUE(takeRequestID(bus, "taken"));

  std::vector<std::pair<std::string, std::string>> ran;
  RequestContext base{dir(), tmp / "game", Config{}, &clock};
  auto land = [&](std::vector<fs::path> names) {
    takeLandedRequests(bus, base, clock, [&](const RequestContext&, const Request& r) { ran.emplace_back(r.id, r.kind); },
                       names);
  };
  land({"c.xml", "b.xml", "a.xml", "a.xml", "d.xml", "e.xml", "f.txt", "g.xml", "h.xml", "gone.xml", "../outside.xml",
        "", "."});
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, std::string>>{{"first", "k1"}, {"second", "k2"}}));
  for (const char* gone : {"a.xml", "b.xml", "c.xml", "d.xml"}) EXPECT_FALSE(fs::exists(out(gone))) << gone;
  for (const char* kept : {"e.xml", "f.txt", "unnamed.xml", "h.xml"}) EXPECT_TRUE(fs::exists(out(kept))) << kept;
  if (!noLinks) {
    EXPECT_TRUE(fs::is_symlink(out("g.xml")));
  }
  EXPECT_TRUE(fs::exists(tmp / "target.xml"));
  EXPECT_TRUE(fs::exists(tmp / "link/outside.xml"));

  // The unfinished file gets the same 30 seconds as in a pass, and the pass finds what was not
  // reported.
  clock.advance(31s);
  land({"e.xml"});
  EXPECT_FALSE(fs::exists(out("e.xml")));
  EXPECT_EQ(scan(), (std::vector<std::pair<std::string, std::string>>{{"unnamed", "hello"}}));
}

TEST_F(BusTest, ScanHandsOverTheFieldsAndTheSettingsCopy) {
  std::ofstream(out("x.xml")) << "<req id=\"q1\" kind=\"ai\"><f name=\"q\">one</f><f name=\"q\">two</f>"
                                 "<other/><f name=\"empty\"/></req>";
  Config cfg;
  cfg.place = "Somewhere";
  std::optional<Request> got;
  std::string place;
  scanOutbox(bus, RequestContext{dir(), tmp / "game", cfg, &clock}, clock, [&](const RequestContext& ctx, const Request& r) {
    got = r;
    place = ctx.cfg.place;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(place, "Somewhere");
  EXPECT_EQ(got->get("q"), "one");
  EXPECT_EQ(got->all("q"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(got->has("empty"));
  EXPECT_FALSE(got->has("missing"));
}

TEST_F(BusTest, MissingOutboxIsQuiet) {
  fs::remove_all(tmp / "link/outbox");
  EXPECT_TRUE(scan().empty());
}

TEST_F(BusTest, DoneSetStartsAfreshWhenFull) {
  for (size_t i = 0; i < kMaxDoneIDs; ++i) ASSERT_TRUE(takeRequestID(bus, "id" + std::to_string(i)));
  {
    Lock l(bus.mu);
    EXPECT_EQ(bus.done.size(), kMaxDoneIDs);
  }
  // A repeat is still refused, but it empties the full set...
  EXPECT_FALSE(takeRequestID(bus, "id5"));
  {
    Lock l(bus.mu);
    EXPECT_EQ(bus.done.size(), 1u);
  }
  // ...so an id seen before the set was emptied is answered again; the repeat is not.
  EXPECT_TRUE(takeRequestID(bus, "id6"));
  EXPECT_FALSE(takeRequestID(bus, "id5"));
}

TEST_F(BusTest, DoneSetBelowTheCapKeepsEverything) {
  for (size_t i = 0; i + 1 < kMaxDoneIDs; ++i) ASSERT_TRUE(takeRequestID(bus, "id" + std::to_string(i)));
  EXPECT_TRUE(takeRequestID(bus, "new"));
  EXPECT_FALSE(takeRequestID(bus, "id0"));
}

TEST_F(BusTest, CleanInboxSweepsByAge) {
  fs::create_directories(tmp / "link/thumbs");
  // Answers (and leftovers of their writes) go after 10 minutes, thumbnails after 24 hours, by
  // their modification time; names the program does not write and the rest of the link folder
  // are never swept. Each step moves the clock on from the last.
  const std::vector<std::string> names = {"inbox/a.xml",        "inbox/notes.txt", "thumbs/thumb_a.png", "outbox/old.txt",
                                          "status.xml",         "thumbs/a.jpg",    "inbox/a.xml.1f.2a.tmp",
                                          "thumbs/thumb_b.png.3.4.tmp", "status.xml.9.1.tmp"};
  for (const auto& n : names) std::ofstream(tmp / "link" / n) << "x";
  struct Step {
    std::chrono::seconds advance;
    bool stepWallOnly;  // the PC's clock set back or forward alone
    std::vector<bool> kept;
  } steps[] = {
      {0s, false, {true, true, true, true, true, true, true, true, true}},
      {540s, false, {true, true, true, true, true, true, true, true, true}},
      {-3600s, true, {true, true, true, true, true, true, true, true, true}},  // set back: every file looks new
      {3600s, true, {true, true, true, true, true, true, true, true, true}},
      {120s, false, {false, true, true, true, true, true, false, true, false}},  // 11 minutes
      {85340s, false, {false, true, true, true, true, true, false, true, false}},  // 23 h 53 min
      {600s, false, {false, true, false, true, true, true, false, false, false}},  // 24 h 3 min
      {90000s, false, {false, true, false, true, true, true, false, false, false}},
  };
  std::chrono::seconds at{0};
  for (const auto& s : steps) {
    if (s.stepWallOnly) {
      clock.stepWall(s.advance);
    } else {
      clock.advance(s.advance);
    }
    at += s.advance;
    EXPECT_FALSE(cleanInbox(dir(), clock));
    for (size_t i = 0; i < names.size(); i++)
      EXPECT_EQ(fs::exists(tmp / "link" / names[i]), s.kept[i]) << names[i] << " at " << at.count() << " s";
  }
  fs::remove_all(tmp / "link/thumbs");
  EXPECT_FALSE(cleanInbox(dir(), clock));  // a missing folder is no trouble
}

// Subfolders the player moved to another disk and replaced by links: requests are read and
// answered through them, and the sweeps delete only the program's own names there, never
// following a further link and never touching the player's own files.
TEST_F(BusTest, LinkedSubfoldersAreUsedThroughTheirLinks) {
  const fs::path disk = tmp / "disk";
  const fs::path holiday = tmp.write("disk/thumbs/holiday.png", "theirs");
  const fs::path thumbOld = tmp.write("disk/thumbs/thumb_a.png", "ours");
  const fs::path notes = tmp.write("disk/inbox/notes.txt", "theirs");
  const fs::path answerOld = tmp.write("disk/inbox/r1.xml", "ours");
  const fs::path further = tmp.write("further/r2.xml", "theirs");
  fs::create_directories(disk / "outbox");
  fs::remove_all(tmp / "link/outbox");
  fs::remove_all(tmp / "link/inbox");
  std::error_code ec;
  fs::create_directory_symlink(disk / "thumbs", tmp / "link/thumbs", ec);
  // MinGW's C++ library has no symbolic links (it reports the call as not implemented).
  if (ec) GTEST_SKIP() << "this build's C++ library cannot make symbolic links: " << ec.message();
  fs::create_directory_symlink(disk / "inbox", tmp / "link/inbox");
  fs::create_directory_symlink(disk / "outbox", tmp / "link/outbox");
  fs::create_symlink(further, disk / "inbox/r2.xml");  // a further link, in an own name
  fs::create_directory_symlink(tmp / "further", disk / "inbox/deeper");

  // A pass of the bus reads the linked outbox and answers into the linked inbox.
  State st;
  {
    Lock l(st.mu);
    st.game = pathToUTF8(tmp / "game");
    st.gameOK = true;
  }
  const fs::path link = linkFolder(tmp / "game");
  fs::create_directories(link);
  fs::create_directory_symlink(disk / "outbox", link / "outbox");
  fs::create_directory_symlink(disk / "inbox", link / "inbox");
  fs::create_directory_symlink(disk / "thumbs", link / "thumbs");
  std::vector<std::string> ran;
  BusDeps deps{st, bus, hubSummary, clock, [&](const RequestContext& ctx, const Request& r) {
                 ran.push_back(r.id);
                 EXPECT_FALSE(writeXMLFile(ctx.dir / "inbox" / (r.id + ".xml"), XmlElement("res"), WriteKind::Replaced));
               }};
  std::ofstream(disk / "outbox/q1.xml") << req("q1");
  (void)busPass(deps);
  EXPECT_EQ(ran, std::vector<std::string>{"q1"});
  EXPECT_FALSE(fs::exists(disk / "outbox/q1.xml"));
  EXPECT_TRUE(fs::exists(disk / "inbox/q1.xml"));

  // Two days on: the sweep deletes the program's own old names there, and nothing else.
  clock.advance(48h);
  EXPECT_FALSE(cleanInbox(dir(), clock));
  EXPECT_FALSE(fs::exists(thumbOld));
  EXPECT_FALSE(fs::exists(answerOld));
  for (const fs::path& p : {holiday, notes, further}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(disk / "inbox/r2.xml"));
}

// ---- status.xml ----

struct HubState {
  bool synced = false;
  std::string err;  // the hub's error text, as its answer carries it
  std::string name;
  std::map<std::string, bool> features;
  int64_t aiLeft = 0;
};

void setHub(HubStatus& hub, const HubState& h) {
  Lock l(hub.mu);
  // The error as the hub client makes it from an answer carrying this text.
  hub.err = h.err.empty() ? Error() : hubAnswerError(403, json{{"error", h.err}}.dump());
  hub.lastSync = h.synced ? Clock::now() : TimePoint{};
  hub.info = h.name.empty() ? json{{"name", 42}} : json{{"name", h.name}};
  hub.features = h.features;
  hub.aiLeft = h.aiLeft;
}

std::map<std::string, std::string> attrs(const XmlElement& e) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : e.attrs) m[k] = v;
  return m;
}

TEST_F(BusTest, StatusAttributesFollowSettingsAndHub) {
  auto cfgWith = [](bool aiOn, std::string key, std::string provider, bool video = true) {
    Config c;
    c.aiOn = aiOn;
    c.aiKey = std::move(key);
    c.aiProvider = std::move(provider);
    c.videoOn = video;
    c.hubCode = "555-0101";
    return c;
  };
  const std::map<std::string, bool> all = {{"gram", true}, {"messages", true}, {"boards", true}, {"dealer", true},
                                           {"book", true}, {"stories", true},  {"calls", true},  {"games", true},
                                           {"ai", true}};
  struct Case {
    const char* name;
    Config cfg;
    HubState hub;
    std::map<std::string, std::string> want;  // attributes checked
    bool blockedAbsent = true;
  } cases[] = {
      {"defaults, no hub", cfgWith(false, "", "anthropic"), {},
       {{"ai", "false"}, {"aiName", "Claude"}, {"video", "true"}, {"hub", "false"}, {"hubName", ""},
        {"hubCode", ""}, {"gram", "false"}, {"games", "false"}, {"aiLeft", "0"}}},
      {"own openai key", cfgWith(true, "sk-1", "openai", false), {},
       {{"ai", "true"}, {"aiName", "ChatGPT"}, {"video", "false"}}},
      {"provider with capitals", cfgWith(true, "k", "OpenAI"), {}, {{"ai", "true"}, {"aiName", "Claude"}}},
      {"key of blanks, hub offers AI", cfgWith(true, "  \t", "openai"), {true, "", "Green Acres", all, 17},
       {{"ai", "true"}, {"aiName", "Green Acres"}, {"hub", "true"}, {"hubName", "Green Acres"},
        {"hubCode", "555-0101"}, {"gram", "true"}, {"calls", "true"}, {"games", "true"}, {"aiLeft", "17"}}},
      {"own key wins the name", cfgWith(true, "k", "anthropic"), {true, "", "Green Acres", all, 3},
       {{"ai", "true"}, {"aiName", "Claude"}, {"hub", "true"}}},
      {"in sync, name not a text, some switches", cfgWith(false, "", "anthropic"),
       {true, "", "", {{"gram", true}, {"dealer", false}}, 0},
       {{"hub", "true"}, {"hubName", ""}, {"gram", "true"}, {"dealer", "false"}, {"book", "false"}, {"ai", "false"}}},
      {"never synced", cfgWith(false, "", "anthropic"), {false, "", "Green Acres", all, 9},
       {{"hub", "false"}, {"hubName", ""}, {"hubCode", ""}, {"gram", "false"}, {"aiLeft", "0"}, {"ai", "false"}}},
  };
  for (const auto& c : cases) {
    setHub(hub, c.hub);
    auto a = attrs(statusDocument(bus, hub.summary(), c.cfg, Clock::now()));
    for (const auto& [k, v] : c.want) EXPECT_EQ(a[k], v) << c.name << ": " << k;
    EXPECT_FALSE(a.count("hubBlocked")) << c.name;
  }
}

TEST_F(BusTest, StatusTellsBlockedAccountsEvenOutOfSync) {
  struct Case {
    std::string err;
    const char* blocked;  // nullptr: attribute omitted
  } cases[] = {
      {"your account is BANNED from this server", "banned"},
      {"account suspended for 3 days", "suspended"},
      {"Suspended and banned", "banned"},
      {"connection refused", nullptr},
  };
  for (const auto& c : cases) {
    setHub(hub, {true, c.err, "Hub", {{"gram", true}}, 5});
    auto a = attrs(statusDocument(bus, hub.summary(), Config{}, Clock::now()));
    EXPECT_EQ(a["hub"], "false") << c.err;
    EXPECT_EQ(a["gram"], "false") << c.err;
    if (c.blocked)
      EXPECT_EQ(a["hubBlocked"], c.blocked) << c.err;
    else
      EXPECT_FALSE(a.count("hubBlocked")) << c.err;
  }
}

TEST_F(BusTest, StatusAttributeOrderAndDownloads) {
  setHub(hub, {false, "banned", "", {}, 0});
  {
    Lock l(bus.mu);
    bus.downloads["b"] = Download{"b", "Second Film", 0.5, "downloading", "b.ogv", ""};
    bus.downloads["a"] = Download{"a", "First Film", 1, "failed", "", "the server sent a bad download"};
    bus.order = {"a", "b", "gone"};  // an id without a record is skipped
  }
  XmlElement st = statusDocument(bus, hub.summary(), Config{}, Clock::now());
  std::vector<std::string> names;
  for (const auto& [k, v] : st.attrs) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"time", "version", "ai", "aiName", "video", "hub", "hubName", "hubCode",
                                             "gram", "messages", "boards", "dealer", "book", "stories", "calls",
                                             "games", "aiLeft", "hubBlocked"}));
  EXPECT_TRUE(std::regex_match(st.attrs[0].second, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(st.attrs[1].second, "3.5.0");
  ASSERT_EQ(st.children.size(), 2u);
  EXPECT_EQ(attrs(st.children[0])["id"], "a");
  EXPECT_EQ(attrs(st.children[0])["error"], "the server sent a bad download");
  EXPECT_EQ(attrs(st.children[1])["id"], "b");
  EXPECT_EQ(attrs(st.children[1])["progress"], "0.5");
  EXPECT_FALSE(attrs(st.children[1]).count("error"));
}

TEST_F(BusTest, StatusIsWrittenAtMostEveryThreeSeconds) {
  const SteadyTime t0 = clock.steadyNow();
  const TimePoint wall = clock.wallNow();
  const fs::path file = dir() / "status.xml";
  EXPECT_TRUE(writeStatus(bus, hubSummary, dir(), Config{}, wall, t0));
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  EXPECT_FALSE(writeStatus(bus, hubSummary, dir(), Config{}, wall, t0 + 2999ms));
  // Only the steady clock counts: a wall clock set forward or back changes nothing.
  EXPECT_FALSE(writeStatus(bus, hubSummary, dir(), Config{}, wall + 1h, t0 + 2999ms));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(writeStatus(bus, hubSummary, dir(), Config{}, wall - 1h, t0 + 3s));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  EXPECT_STREQ(doc.document_element().name(), "status");

  // A failed write still counts as the write of that moment.
  fs::remove_all(dir());
  EXPECT_TRUE(writeStatus(bus, hubSummary, dir(), Config{}, wall, t0 + 7s));
  EXPECT_FALSE(writeStatus(bus, hubSummary, dir(), Config{}, wall, t0 + 8s));
}

TEST_F(BusTest, StatusKeepsItsPaceWhenTheWallClockSteps) {
  struct Case {
    const char* name;
    std::chrono::seconds step;
  } cases[] = {
      {"stepped back an hour", -3600s}, {"stepped forward a day", 86400s}, {"stepped back 2 s", -2s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusRecord bus;
    fs::create_directories(dir());
    ManualTime time;
    const fs::path file = dir() / "status.xml";
    ASSERT_TRUE(writeStatus(bus, hubSummary, dir(), Config{}, time.wallNow(), time.steadyNow()));
    time.stepWall(c.step);
    time.advance(1s);
    EXPECT_FALSE(writeStatus(bus, hubSummary, dir(), Config{}, time.wallNow(), time.steadyNow())) << "too soon on the steady clock";
    time.advance(2s);
    EXPECT_TRUE(writeStatus(bus, hubSummary, dir(), Config{}, time.wallNow(), time.steadyNow()));
    // The document shows the wall time as the PC now has it.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(file.c_str()));
    EXPECT_EQ(std::string(doc.document_element().attribute("time").value()), localDateTime(time.wallNow()));
    time.advance(3s);
    EXPECT_TRUE(writeStatus(bus, hubSummary, dir(), Config{}, time.wallNow(), time.steadyNow()));
  }
}

// The answer file of a request: its ok and error attributes, or nullopt when none was written.
std::optional<std::pair<std::string, std::string>> answerOf(const fs::path& dir, const std::string& id) {
  pugi::xml_document doc;
  if (!doc.load_file((dir / "inbox" / (id + ".xml")).c_str())) return std::nullopt;
  auto res = doc.child("res");
  return std::pair<std::string, std::string>{res.attribute("ok").value(), res.attribute("error").value()};
}

std::string fields(size_t n, const std::string& value = "v") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "<f name=\"x\">" + value + "</f>";
  return s;
}

TEST_F(BusTest, RequestsOverTheirCapsAreAnsweredWithTheRefusalAndDeleted) {
  struct Case {
    std::string id, text, error;  // error "" = run
  } cases[] = {
      {"fields-at-cap", "<req id=\"fields-at-cap\" kind=\"k\">" + fields(kMaxRequestFields) + "</req>", ""},
      {"fields-over", "<req id=\"fields-over\" kind=\"k\">" + fields(kMaxRequestFields + 1) + "</req>",
       "the request has more than 5000 fields"},
      // Larger than a request may be: answered from the id at its start, never read whole.
      {"huge", "<req id=\"huge\" kind=\"k\">" + fields(1, std::string(kMaxRequestBytes, 'a')) + "</req>",
       "the request is larger than 4 MiB"},
  };
  for (const auto& c : cases) std::ofstream(out(c.id + ".xml"), std::ios::binary) << c.text;
  auto ran = scan();
  for (const auto& c : cases) {
    EXPECT_FALSE(fs::exists(out(c.id + ".xml"))) << c.id;
    bool wasRun = std::find_if(ran.begin(), ran.end(), [&](auto& r) { return r.first == c.id; }) != ran.end();
    EXPECT_EQ(wasRun, c.error.empty()) << c.id;
    auto answer = answerOf(dir(), c.id);
    if (c.error.empty()) {
      EXPECT_FALSE(answer) << c.id;
    } else {
      ASSERT_TRUE(answer) << c.id;
      EXPECT_EQ(answer->first, "false") << c.id;
      EXPECT_EQ(answer->second, c.error) << c.id;
    }
  }
  EXPECT_EQ(bus.queued.held(), 0u);  // the runner kept no copy
}

TEST_F(BusTest, RequestsPastTheQueuedBytesAreAnsweredBusyUntilEarlierOnesFinish) {
  // Each request holds about 60 KB; room for two.
  bus.queued.setCap(150000);
  std::vector<Request> waiting;  // requests taken and not yet answered (a stalled peer)
  RequestContext base{dir(), tmp / "game", Config{}, &clock};
  auto pass = [&] { scanOutbox(bus, base, clock, [&](const RequestContext&, const Request& r) { waiting.push_back(r); }); };
  for (const char* id : {"q1", "q2", "q3"})
    std::ofstream(out(std::string(id) + ".xml")) << "<req id=\"" << id << "\" kind=\"k\">" << fields(1, std::string(60000, 'a')) << "</req>";
  pass();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_GT(bus.queued.held(), 120000u);
  auto busy = answerOf(dir(), "q3");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->second, "Tillvale Link is busy - try again in a moment");
  EXPECT_TRUE(fs::is_empty(tmp / "link/outbox"));

  // Once the waiting requests are answered (their copies gone), the room is back.
  waiting.clear();
  EXPECT_EQ(bus.queued.held(), 0u);
  std::ofstream(out("q4.xml")) << req("q4");
  pass();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, "q4");
}

}  // namespace
}  // namespace tl
