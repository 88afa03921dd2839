#include "hub/runs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "social/chain.h"
#include "hub/messages.h"
#include "hub/status.h"
#include "hub_world.h"
#include "support/eventually.h"

namespace tl {
namespace {

using test::HubWorld;
using test::slurp;

bool poked(HubWorld& w, const std::string& key) {
  auto r = w.runs().runFor(key);
  Lock l(r->mu);
  return r->poked;
}

TEST(Pokes, OwnRunAndOtherRuns) {
  struct Case {
    const char* key;
    bool others;   // pokeOtherRuns too, as after a request that changes something
    bool a, b, c;  // poked afterwards: host, bob, cat
  } cases[] = {
      {"host", true, true, true, true},  {"", true, true, true, true},    {"bob", true, true, true, true},
      {"bob", false, false, true, false}, {"", false, true, false, false}, {"dan", true, true, true, true},
  };
  for (const auto& tc : cases) {
    HubWorld w;
    for (const char* k : {"host", "bob", "cat"}) w.runs().runFor(k);
    w.runs().poke(tc.key);
    EXPECT_TRUE(w.hub().wake.take()) << tc.key;
    if (tc.others) w.runs().pokeOthers(tc.key);
    EXPECT_FALSE(w.hub().wake.take()) << tc.key;  // only the own poke wakes the loop
    EXPECT_EQ(poked(w, "host"), tc.a) << tc.key << " " << tc.others;
    EXPECT_EQ(poked(w, "bob"), tc.b) << tc.key << " " << tc.others;
    EXPECT_EQ(poked(w, "cat"), tc.c) << tc.key << " " << tc.others;
  }
}

// A store that takes long to read (here a pipe nobody writes yet) holds up only the callers for
// that same player: other identities' records, the keys and the pokes go on meanwhile, and the
// slow player's record comes back with its messages once they are read.
TEST(MessageStore, ASlowStoreHoldsUpOnlyItsOwnPlayer) {
  HubWorld w;
  std::filesystem::create_directories(w.configFolder());
  const auto pipe = w.configFolder() / "messages_slow.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> reading{false}, send{false};
  // The writer's open returns once the store is being read; the messages follow on `send`.
  auto writer = std::async(std::launch::async, [&] {
    std::ofstream out(pipe);
    reading = true;
    test::eventually([&] { return send.load(); }, std::chrono::seconds(30));
    out << R"([{"id":"m1","from":"a","to":"b","text":"t","time":7}])";
  });
  auto slow = std::async(std::launch::async, [&] { return w.runs().runFor("slow"); });
  ASSERT_TRUE(test::eventually([&] { return reading.load(); }));

  auto others = std::async(std::launch::async, [&] {
    w.runs().runFor("host");
    w.runs().poke("bob");
    w.runs().pokeOthers("bob");
    return w.runs().keys().size();
  });
  const bool othersWent = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(othersWent) << "other players waited for the slow store";
  EXPECT_NE(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // The store arrives: the slow player's record holds it.
  send = true;
  writer.get();
  auto r = slow.get();
  {
    Lock l(r->mu);
    EXPECT_EQ(r->msgs.size(), 1u);
    EXPECT_EQ(r->lastMsg, 7);
  }
  EXPECT_EQ(others.get(), 3u);
}

TEST(MessageStore, FileNames) {
  HubWorld w;
  EXPECT_EQ(messagesFile(w.configFolder(), "host"), w.configFolder() / "messages.json");
  EXPECT_EQ(messagesFile(w.configFolder(), ""), w.configFolder() / "messages.json");
  EXPECT_EQ(messagesFile(w.configFolder(), "bob"), w.configFolder() / "messages_bob.json");
  EXPECT_TRUE(messagesFile(w.configFolder(), "../x").empty());
  EXPECT_TRUE(messagesFile({}, "host").empty()) << "no settings folder, no store";
}

TEST(MessageStore, NewProcessFindsStoredMessagesAndSaveKeepsNewest2000) {
  HubWorld w;
  json arr = json::array();
  for (int i = 0; i < 2100; ++i)
    arr.push_back(json{{"id", "m" + std::to_string(i)}, {"from", "a"}, {"to", "b"}, {"text", "t"}, {"time", 100 + i}});
  std::filesystem::create_directories(w.configFolder());
  std::ofstream(w.configFolder() / "messages_bob.json") << arr.dump();

  auto r = w.runs().runFor("bob");
  {
    Lock l(r->mu);
    EXPECT_EQ(r->msgs.size(), 2100u);
    EXPECT_EQ(r->lastMsg, 2199);
  }
  saveMessages(*r);
  std::string text = slurp(w.configFolder() / "messages_bob.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);  // one line
  auto saved = json::parse(text);
  ASSERT_EQ(saved.size(), 2000u);
  EXPECT_EQ(saved[0]["id"], "m100");
  EXPECT_EQ(saved[1999]["id"], "m2099");
  EXPECT_FALSE(saved[0].contains("img"));
}

TEST(MessageStore, UnreadableFilesChangeNothing) {
  for (const char* content : {"", "{}", "[1,2]", "[{\"id\":\"a\",\"time\":5}, 3]", "not json"}) {
    HubWorld w;
    std::filesystem::create_directories(w.configFolder());
    std::ofstream(w.configFolder() / "messages.json") << content;
    auto r = w.runs().runFor("host");
    {
      Lock l(r->mu);
      EXPECT_TRUE(r->msgs.empty()) << content;
      EXPECT_EQ(r->lastMsg, 0) << content;
      r->msgs["n1"] = hubMessage{"n1", "a", "b", "new", "", 7};
    }
    // The unreadable file is put aside before the next save writes the store, so nothing of it
    // is lost (an empty file holds nothing to keep).
    saveMessages(*r);
    EXPECT_NE(slurp(w.configFolder() / "messages.json").find("\"n1\""), std::string::npos) << content;
    if (*content) {
      EXPECT_EQ(slurp(w.configFolder() / "messages.json.bad"), content);
    }
  }
}

TEST(MessageStore, UnreadableFileThatCannotBePutAsideIsNeverOverwritten) {
  HubWorld w;
  std::filesystem::create_directories(w.configFolder() / "messages.json.bad" / "x");
  std::ofstream(w.configFolder() / "messages.json") << "[{\"id\":\"m1\",\"time\":5},";
  auto r = w.runs().runFor("host");
  {
    Lock l(r->mu);
    r->msgs["n1"] = hubMessage{"n1", "a", "b", "new", "", 7};
  }
  saveMessages(*r);
  resetMessages(*r);
  EXPECT_EQ(slurp(w.configFolder() / "messages.json"), "[{\"id\":\"m1\",\"time\":5},");
}

TEST(HandleHub, HelloAnswersTheAskingPlayersCode) {
  HubWorld w;
  Config c = w.withHost();
  auto ask = [&](std::vector<Field> fields) {
    Request req{"r1", "hello", std::move(fields)};
    Response res;
    Error err = w.prog->table().runHubChain(RequestContext{w.link(), w.game, c, &w.clock}, req, res);
    return std::make_pair(err, res);
  };
  auto [e1, host] = ask({});
  ASSERT_FALSE(e1);
  ASSERT_EQ(host.fields.size(), 1u);
  EXPECT_EQ(host.fields[0].name, "code");
  EXPECT_EQ(host.fields[0].value, c.hubCode);

  auto [e2, bob] = ask({{"as", "bob"}, {"asName", "Bob"}, {"asFarm", "B"}});
  ASSERT_FALSE(e2) << e2.message();
  auto acc = w.fake.accounts().back();
  EXPECT_EQ(acc.name, "Bob");
  EXPECT_EQ(acc.registeredWith, "Bearer " + c.hubToken);
  EXPECT_EQ(bob.fields.at(0).value, acc.code);
  {
    auto r = w.runs().runFor("bob");
    Lock l(r->mu);
    EXPECT_EQ(r->lastUse, w.clock.wallNow());
    EXPECT_EQ(r->lastUseAt, w.clock.steadyNow());
  }

  auto [e3, nobody] = ask({{"as", "eve"}});
  EXPECT_EQ(e3.message(), "unknown player");
  auto [e4, longKey] = ask({{"as", std::string(41, 'x')}, {"asName", "X"}});
  EXPECT_EQ(e4.message(), "bad player key");
  Request odd{"r2", "noSuchKind", {}};
  Response res;
  EXPECT_EQ(w.prog->table().runHubChain(RequestContext{w.link(), w.game, c, &w.clock}, odd, res).message(),
            "unknown request \"noSuchKind\"");
}

}  // namespace
}  // namespace tl
