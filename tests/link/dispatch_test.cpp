#include "link/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <pugixml.hpp>

#include "core/state.h"
#include "core/text.h"
#include "../hub/hub_world.h"
#include "app/program.h"
#include "request/table.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

Request makeReq(std::string kind, std::vector<Field> fields = {}, std::string id = "r1") {
  Request r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.fields = std::move(fields);
  return r;
}

Config cfgHub(std::string url) {
  Config c;
  c.hubURL = std::move(url);
  return c;
}

std::optional<std::string> field(const Response& r, const std::string& name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::vector<std::string> fieldNames(const Response& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) out.push_back(f.name);
  return out;
}

constexpr const char* kBookKinds[] = {"bkBook", "bkLike",   "bkOpen",   "bkPost",       "bkPosts",
                                     "bkCharts", "bkReport", "bkReview", "bkPostDelete", "bkReviewDelete"};
constexpr const char* kStoreKinds[] = {"storeApp",    "storeLike",     "storeNotify",       "storeReport",
                                      "storeReview", "storeCharts",   "storeInstalls",     "storeReviewDelete",
                                      "modStoreCatalog", "modStoreDownload"};
constexpr const char* kUpdaterKinds[] = {"modUpdateCheck",      "modUpdateStatus", "modUpdateDownload",
                                        "modUpdateResetTrust", "storageInfo",     "storageClear"};

// A request table of handlers that record which one was called and answer as scripted.
struct Fake {
  std::vector<std::string> called;
  std::vector<std::string> pokedSelf, pokedOthers;
  bool hubAI = false;
  Error hubErr;  // what the hub chain's link returns
  Error aiErr;   // what every AI path returns
  std::string familyAnswer = "from the family", familyVia = "hub";
  int64_t familyLeft = 3;

  ManualTime clock;
  State st;
  RequestTable table;
  AIGate gate{kMaxAICalls};

  enum class Built { All, None };
  explicit Fake(Built built = Built::All) {
    if (built == Built::All) registerAll();
  }

  Response dispatch(const Config& cfg, const Request& req) {
    return tl::dispatch(deps(), RequestContext{"/l", "/g", cfg, &clock}, req);
  }
  DispatchDeps deps() { return DispatchDeps{table, st, gate}; }

  void registerAll() {
    table.setAI(AIProvider::Own, [this](const RequestContext&, const Request&, Response& res) {
      called.push_back("askAI");
      if (aiErr) return aiErr;
      res.add("answer", "from my key");
      return Error();
    });
    table.setAI(AIProvider::Family, [this](const RequestContext&, const Request&, Response& res) {
      called.push_back("family");
      if (aiErr) return aiErr;
      if (!familyVia.empty()) res.add("via", familyVia);
      res.add("answer", familyAnswer);
      if (familyLeft >= 0) res.add("left", std::to_string(familyLeft));
      return Error();
    });
    table.setAI(AIProvider::Hub, [this](const RequestContext&, const Request&, Response& res) {
      called.push_back("hubAI");
      if (aiErr) return aiErr;
      res.add("answer", "from the hub");
      res.add("left", "7");
      return Error();
    });
    table.setHubHasAI([this] { return hubAI; });
    for (const char* k : kBookKinds)
      table.add(
          k,
          [this](const RequestContext&, const Request&, Response& res) {
            called.push_back("books");
            res.add("book", "1");
            return Error();
          },
          NeedsHub::Yes);
    for (const char* k : kStoreKinds)
      table.add(
          k,
          [this](const RequestContext&, const Request&, Response&) {
            called.push_back("store");
            return Error();
          },
          NeedsHub::Yes);
    for (const char* k : kUpdaterKinds)
      table.add(k, [this](const RequestContext&, const Request&, Response&) {
        called.push_back("updater");
        return Error();
      });
    table.add("videoSearch", [this](const RequestContext&, const Request& req, Response& res) {
      const std::string q = req.get("query");
      called.push_back("videoSearch:" + q);
      if (q == "fail") return Error("the film archive did not answer");
      res.items = {{"a1", "Barn Dance", "1948", 71, "thumbs/a1.jpg", 1234}, {"a2", "Hay", "", 0, "", 0}};
      return Error();
    });
    table.add("videoGet", [this](const RequestContext&, const Request& req, Response& res) {
      const std::string id = req.get("id");
      called.push_back("videoGet:" + id + "/" + req.get("title"));
      res.add("file", id + ".ogv");
      return id == "bad" ? Error("the server sent a bad download") : Error();
    });
    table.add("pcMediaCmd", [this](const RequestContext&, const Request&, Response&) {
      called.push_back("pcMedia");
      return Error();
    });
    table.addHubLink({[](std::string_view) { return true; },
                      [this](const RequestContext&, const Request& r, Response&) {
                        called.push_back("hub");
                        if (r.kind == "fooBar") return errUnknown(r.kind);
                        return hubErr;
                      }});
    table.setAfterHub([this](const std::string& k, bool others) {
      pokedSelf.push_back(k);
      if (others) pokedOthers.push_back(k);
    });
  }
};

const std::string kNoHub = "not connected to a Tillvale Hub server";

TEST(Dispatch, RoutesEachKindToItsHandler) {
  const std::string hubSet = "https://hub.example";
  struct Case {
    std::string kind;
    std::string hubURL;
    std::string handler;  // "" = none called
    std::string error;
  } cases[] = {
      {"bkOpen", hubSet, "books", ""},
      {"bkReviewDelete", hubSet, "books", ""},
      {"bkOpen", "", "", kNoHub},
      {"bkOpen", "  https://hub.example/  ", "books", ""},
      {"bkOpen", " // ", "", kNoHub},  // blank after trimming and dropping trailing slashes
      {"storeApp", hubSet, "store", ""},
      {"storeReviewDelete", "", "", kNoHub},
      {"modStoreCatalog", hubSet, "store", ""},
      {"modStoreDownload", "", "", kNoHub},
      {"modUpdateCheck", "", "updater", ""},
      {"modUpdateResetTrust", hubSet, "updater", ""},
      {"storageInfo", "", "updater", ""},
      {"storageClear", "", "updater", ""},
      {"videoSearch", "", "videoSearch:barn", ""},
      {"videoGet", "", "videoGet:a1/Barn Dance", ""},
      {"pcMediaCmd", "", "pcMedia", ""},
      {"friendAdd", hubSet, "hub", ""},
      {"friendAdd", "", "", kNoHub},
      {"blChat", hubSet, "hub", ""},
      {"BkOpen", hubSet, "hub", ""},  // kinds are case-sensitive
      {"fooBar", hubSet, "hub", "unknown request \"fooBar\""},
      {"fooBar", "", "", kNoHub},
      {"", hubSet, "hub", ""},
  };
  for (const auto& c : cases) {
    Fake f;
    Response res =
        f.dispatch(cfgHub(c.hubURL), makeReq(c.kind, {{"query", "barn"}, {"id", "a1"}, {"title", "Barn Dance"}}));
    std::string label = c.kind + " @ '" + c.hubURL + "'";
    EXPECT_EQ(f.called, c.handler.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.handler}) << label;
    EXPECT_EQ(res.error, c.error) << label;
    EXPECT_EQ(res.ok, c.error.empty()) << label;
    EXPECT_EQ(res.id, "r1");
    EXPECT_EQ(res.kind, c.kind);
  }
}

TEST(Dispatch, HandlersNotBuiltAnswerLikeUnknownKinds) {
  struct Case {
    std::string kind;
    bool hub;
  } cases[] = {{"bkOpen", true},      {"bkOpen", false},     {"storeApp", true},  {"modUpdateCheck", true},
               {"modUpdateCheck", false}, {"videoSearch", true}, {"videoGet", false}, {"pcMediaCmd", true},
               {"friendAdd", true},   {"friendAdd", false}};
  for (const auto& c : cases) {
    Fake none(Fake::Built::None);
    Response res = none.dispatch(cfgHub(c.hub ? "https://hub.example" : ""), makeReq(c.kind));
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, c.hub ? "unknown request " + quoteGo(c.kind) : kNoHub) << c.kind;
    EXPECT_TRUE(res.fields.empty()) << c.kind;
  }
}

TEST(Dispatch, ChoosesWhoAnswersTheAssistant) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    bool aiOn;
    std::string key;
    bool hubAI;
    std::string who;
    std::vector<std::string> fieldNames;
    std::string answer, left, via, error;
  } cases[] = {
      {"host with own key", {{"as", "host"}}, true, "sk-1", true, "askAI", {"answer"}, "from my key", "", "", ""},
      {"host, AI off, hub AI", {{"as", "host"}}, false, "sk-1", true, "hubAI", {"answer", "left"}, "from the hub", "7",
       "", ""},
      {"host, key of blanks, hub AI", {}, true, " \t ", true, "hubAI", {"answer", "left"}, "from the hub", "7", "", ""},
      {"host, AI off, no hub AI", {}, false, "", false, "askAI", {"answer"}, "from my key", "", "", ""},
      {"other player, no hub AI", {{"as", "p2"}}, true, "sk-1", false, "", {"answer"}, "", "", "",
       "the server has no AI switched on"},
      {"other player, hub AI", {{"as", "p2"}}, true, "sk-1", true, "hubAI", {"answer", "left"}, "from the hub", "7", "",
       ""},
      {"family for another player", {{"as", "p2"}, {"mode", "family"}}, false, "", false, "family",
       {"via", "answer", "left"}, "from the family", "3", "hub", ""},
      {"family for the host", {{"mode", "family"}}, true, "k", true, "family", {"via", "answer", "left"},
       "from the family", "3", "hub", ""},
      {"mode other than family", {{"mode", "Family"}}, true, "k", false, "askAI", {"answer"}, "from my key", "", "", ""},
  };
  for (const auto& c : cases) {
    Fake f;
    f.hubAI = c.hubAI;
    Config cfg;
    cfg.aiOn = c.aiOn;
    cfg.aiKey = c.key;
    Response res = f.dispatch(cfg, makeReq("ai", c.fields));
    EXPECT_EQ(f.called, c.who.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.who}) << c.name;
    EXPECT_EQ(fieldNames(res), c.fieldNames) << c.name;
    EXPECT_EQ(field(res, "answer").value_or("?"), c.answer) << c.name;
    EXPECT_EQ(field(res, "left").value_or(""), c.left) << c.name;
    EXPECT_EQ(field(res, "via").value_or(""), c.via) << c.name;
    EXPECT_EQ(res.error, c.error) << c.name;
    EXPECT_TRUE(f.pokedSelf.empty() && f.pokedOthers.empty()) << c.name;
  }
}

TEST(Dispatch, AssistantCountsAndFailures) {
  // A family answer without a count or service name adds neither field; a count of 0 is shown.
  Fake f;
  f.familyAnswer = "hi";
  f.familyLeft = -1;
  f.familyVia = "";
  Response res = f.dispatch(Config{}, makeReq("ai", {{"mode", "family"}}));
  EXPECT_EQ(fieldNames(res), std::vector<std::string>{"answer"});
  f.familyLeft = 0;
  f.familyVia = "own";
  res = f.dispatch(Config{}, makeReq("ai", {{"mode", "family"}}));
  EXPECT_EQ(field(res, "left"), "0");

  // A failure still carries an empty answer and no count.
  f.aiErr = Error("daily AI limit reached");
  f.hubAI = true;
  res = f.dispatch(Config{}, makeReq("ai"));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, "daily AI limit reached");
  EXPECT_EQ(fieldNames(res), std::vector<std::string>{"answer"});
  EXPECT_EQ(field(res, "answer"), "");

  // The program's own providers with neither a hub AI nor an own key fail with their reasons.
  test::TempDir world;
  Program prog(test::nowhereServices(), test::foldersUnder(world.path()), &f.clock);
  Config cfg;
  cfg.hubURL = "";
  RequestContext ctx{"/l", "/g", cfg, &f.clock};
  res = dispatch(prog.dispatchDeps(), ctx, makeReq("ai", {{"mode", "family"}}));
  EXPECT_EQ(res.error, "AI is off (no server AI and no own key in Tillvale Link)");
  res = dispatch(prog.dispatchDeps(), ctx, makeReq("ai", {{"mode", "family"}, {"as", "p2"}}));
  EXPECT_EQ(res.error, "the server has no AI switched on");
  res = dispatch(prog.dispatchDeps(), ctx, makeReq("ai", {{"as", "p2"}}));
  EXPECT_EQ(res.error, "the server has no AI switched on");
}

TEST(Dispatch, SuccessfulHubRequestsHurryTheSync) {
  struct Case {
    std::string kind;
    std::string as;
    bool fails;
    std::vector<std::string> self, others;
  } cases[] = {
      {"friendAdd", "A", false, {"A"}, {"A"}},
      {"gramPost", "", false, {"host"}, {"host"}},
      {"gramPost", "host", false, {"host"}, {"host"}},
      {"search", "A", false, {"A"}, {}},
      {"profile", "", false, {"host"}, {}},
      {"hello", "B", false, {"B"}, {}},
      {"blChat", "A", false, {}, {}},
      {"blanket", "A", false, {}, {}},  // any kind beginning with "bl"
      {"friendAdd", "A", true, {}, {}},
      {"bkOpen", "A", false, {}, {}},  // not a kind of the hub chain
  };
  for (const auto& c : cases) {
    Fake f;
    if (c.fails) f.hubErr = Error("no such player");
    std::vector<Field> fields;
    if (!c.as.empty()) fields.push_back({"as", c.as});
    f.dispatch(cfgHub("https://hub.example"), makeReq(c.kind, fields));
    EXPECT_EQ(f.pokedSelf, c.self) << c.kind << " as " << c.as;
    EXPECT_EQ(f.pokedOthers, c.others) << c.kind << " as " << c.as;
  }
}

TEST(Dispatch, FilmsFillItemsAndTheFileField) {
  Fake f;
  Response res = f.dispatch(Config{}, makeReq("videoSearch", {{"query", "barn"}}));
  ASSERT_TRUE(res.ok);
  ASSERT_EQ(res.items.size(), 2u);
  EXPECT_EQ(res.items[0].title, "Barn Dance");
  auto log = f.st.logCopy();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("video search \"barn\": 2 results"), std::string::npos) << log.back();

  res = f.dispatch(Config{}, makeReq("videoSearch", {{"query", "fail"}}));
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.items.empty());

  res = f.dispatch(Config{}, makeReq("videoGet", {{"id", "bad"}}));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(field(res, "file"), "bad.ogv");  // reported even though the call failed
}

TEST(Dispatch, LongErrorsAreCutForThePhoneButLoggedWhole) {
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {std::string(300, 'e'), std::string(300, 'e')},
      {std::string(400, 'e'), std::string(299, 'e') + "\xe2\x80\xa6"},
      // Counted in code points, not bytes: 301 two-byte letters.
      {[] {
         std::string s;
         for (int i = 0; i < 301; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 299; ++i) s += "\xc3\xa9";
         return s + "\xe2\x80\xa6";
       }()},
  };
  for (const auto& c : cases) {
    Fake f;
    f.hubErr = Error(c.err);
    Response res = f.dispatch(cfgHub("https://hub.example"), makeReq("stats"));
    EXPECT_EQ(res.error, c.want);
    auto log = f.st.logCopy();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(endsWith(log.back(), "  stats failed: " + c.err)) << log.back();
  }
}

TEST(Dispatch, AtMostTwoAICallsAreInFlightAcrossProviders) {
  Fake f(Fake::Built::None);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, peak = 0, done = 0;
  auto blocking = [&](const char* who) {
    return [&, who](const RequestContext&, const Request&, Response& res) {
      std::unique_lock l(mu);
      peak = std::max(peak, ++inFlight);
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(10), [&] { return open; });
      --inFlight;
      ++done;
      res.add("answer", who);
      return Error();
    };
  };
  f.table.setAI(AIProvider::Own, blocking("own"));
  f.table.setAI(AIProvider::Hub, blocking("hub"));
  f.table.setAI(AIProvider::Family, blocking("family"));
  f.table.setHubHasAI([] { return true; });

  Config cfg;
  cfg.aiOn = true;
  cfg.aiKey = "sk-1";
  const std::vector<std::vector<Field>> asks = {
      {{"as", "host"}}, {{"as", "p2"}}, {{"mode", "family"}}, {{"as", "host"}}, {{"as", "p3"}}, {{"mode", "family"}},
  };
  std::vector<Response> got(asks.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < asks.size(); ++i)
    callers.emplace_back([&, i] { got[i] = f.dispatch(cfg, makeReq("ai", asks[i], "a" + std::to_string(i))); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return inFlight == 2; }));
    // Give a third call time to slip past the gate if it could.
    cv.wait_for(l, std::chrono::milliseconds(100), [&] { return inFlight > 2; });
    EXPECT_EQ(inFlight, 2);
    open = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(done, int(asks.size()));
  const char* want[] = {"own", "hub", "family", "own", "hub", "family"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].error, "") << i;
    EXPECT_EQ(field(got[i], "answer").value_or("?"), want[i]) << i;
  }
}

TEST(Dispatch, HandleWritesTheAnswerFile) {
  test::TempDir tmp;
  fs::create_directories(tmp / "inbox");
  Fake f(Fake::Built::None);
  f.table.addHubLink({[](std::string_view) { return true; },
                      [](const RequestContext&, const Request&, Response& res) {
                        res.add("note", "line one\nline two\t<&>\"'");
                        res.add("code", "555");
                        return Error();
                      }});
  auto ctx = [&](std::string hub) { return RequestContext{tmp.path(), "/g", cfgHub(std::move(hub)), &f.clock}; };
  handle(f.deps(), ctx("https://hub.example"), makeReq("hello", {}, "ok1"));
  handle(f.deps(), ctx(""), makeReq("hello", {}, "bad1"));

  std::string raw = test::slurp(tmp / "inbox/ok1.xml");
  EXPECT_NE(raw.find("line one&#"), std::string::npos) << raw;  // the line feed as a character reference
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(raw.c_str()));
  auto r = doc.document_element();
  EXPECT_STREQ(r.name(), "res");
  EXPECT_STREQ(r.attribute("id").value(), "ok1");
  EXPECT_STREQ(r.attribute("kind").value(), "hello");
  EXPECT_STREQ(r.attribute("ok").value(), "true");
  EXPECT_TRUE(r.attribute("error").empty());
  EXPECT_EQ(std::string(r.child("f").text().get()), "line one\nline two\t<&>\"'");
  EXPECT_STREQ(r.child("f").next_sibling("f").attribute("name").value(), "code");

  ASSERT_TRUE(doc.load_file((tmp / "inbox/bad1.xml").c_str()));
  r = doc.document_element();
  EXPECT_STREQ(r.attribute("ok").value(), "false");
  EXPECT_EQ(std::string(r.attribute("error").value()), kNoHub);
  EXPECT_FALSE(r.child("f"));

  // No inbox folder: the answer is lost quietly.
  fs::remove_all(tmp / "inbox");
  handle(f.deps(), ctx(""), makeReq("hello", {}, "lost"));
  EXPECT_FALSE(fs::exists(tmp / "inbox/lost.xml"));
}

}  // namespace
}  // namespace tl
