#include "ai/family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/text.h"
#include "hub/hub_world.h"
#include "support/fake_server.h"

namespace tl {
namespace {

using test::FakeServer;
using test::HubWorld;
using test::Received;
using test::Reply;
using test::reply;

constexpr const char* kKey = "sk-family-0123456789abcdef";

json bodyOf(const Received& r) {
  auto j = parseJSON(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : json();
}

Request familyRequest(std::vector<Field> extra) {
  Request r{"f1",
            "ai",
            {{"mode", "family"}, {"persona", "You are Grandma Rose, who bakes pies."}, {"question", "hi!"}}};
  // A field given replaces the default of its name; repeated fields (history) all stay.
  for (const auto& f : extra) std::erase_if(r.fields, [&](const Field& g) { return g.name == f.name; });
  for (auto& f : extra) r.fields.push_back(std::move(f));
  return r;
}

std::vector<Field> historyFields(const std::vector<std::string>& lines) {
  std::vector<Field> out;
  for (const auto& l : lines) out.push_back({"history", l});
  return out;
}

std::string claudeText(const std::string& text) {
  return json{{"content", json::array({{{"type", "text"}, {"text", text}}})}}.dump();
}
std::string openAIText(const std::string& text) {
  return json{{"choices", json::array({{{"message", {{"content", text}}}}})}}.dump();
}

TEST(FamKindLink, TrimsLowerCasesAndFallsBackToChat) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"call", "call"},           {" Group ", "group"}, {"MEMORY", "memory"}, {"Proactive", "proactive"},
      {"proactive", "proactive"}, {"chat", "chat"},     {"", "chat"},         {"poke", "chat"},
      {"call me", "chat"}};
  for (const auto& c : cases) EXPECT_STREQ(famKindName(famKindLink(c.in)), c.want) << quoteGo(c.in);
}

TEST(FamSystemPrompt, MemoryTaskHasNoNotesAndChatCarriesThemOnOneLine) {
  std::string memory = "dog is Rex;\nlikes\twheat";
  std::string mem = famSystemPrompt(FamKind::Memory, "Grandma", memory, "Money: 5\nDay 3");
  EXPECT_TRUE(startsWith(mem, "Grandma\n\nTask: you keep short private notes")) << mem;
  EXPECT_TRUE(containsText(mem, "Never store passwords")) << mem;
  EXPECT_FALSE(containsText(mem, "What you remember")) << mem;
  EXPECT_FALSE(containsText(mem, "Rules (always):")) << mem;
  EXPECT_TRUE(endsWith(mem, "\nGame facts now: Money: 5 Day 3")) << mem;

  std::string chat = famSystemPrompt(FamKind::Chat, "Grandma", memory, "");
  auto lines = splitText(chat, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Rules (always):");
  EXPECT_EQ(lines.back(), "What you remember about the player from earlier chats: dog is Rex; likes wheat");
  EXPECT_FALSE(containsText(chat, "Game facts")) << "no facts given";
  EXPECT_TRUE(containsText(chat, "never invent game numbers"));

  // Everything from the mod is clipped: persona, notes and facts.
  std::string big(5000, 'x');
  std::string clipped = famSystemPrompt(FamKind::Call, big, big, big);
  EXPECT_LT(runeCount(clipped), 1800 + 600 + 900 + 2000u);
  EXPECT_TRUE(
      containsText(clipped, "earlier chats: " + std::string(599, 'x') + "\xE2\x80\xA6\nGame facts now: "));
  EXPECT_TRUE(endsWith(clipped, std::string(899, 'x') + "\xE2\x80\xA6"));
}

TEST(FamHistory, KeepsTheLastTwentyTurnsClipped) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 25; ++i) lines.push_back((i % 2 ? "me: q" : "ai: a") + std::to_string(i));
  lines.push_back("narrator: ignored");
  lines.push_back("me:   " + std::string(400, 'y') + "  ");
  auto turns = famHistory(lines);
  ASSERT_EQ(turns.size(), 20u);
  EXPECT_EQ(turns.front(), (Turn{true, "q7"}));
  EXPECT_EQ(turns.back().text, std::string(299, 'y') + "\xE2\x80\xA6");
}

// The family characters against a fake hub and both providers on one fake server.
class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps = AIDeps{ai.url(), ai.url(), [this] { ++asked; }, &w.deps()};
    host = w.withHost();
    ai.on("POST", "/v1/messages", reply(200, claudeText("Pie is in the oven, dear.")));
    ai.on("POST", "/v1/chat/completions", reply(200, openAIText("Pie is in the oven, dear.")));
    w.fake.server().on("POST", "/api/aiFamily", reply(200, R"({"answer": "Hello from the hub", "left": 4})"));
  }
  void hubAI(bool on) {
    Lock l(w.hub().mu);
    w.hub().features["ai"] = on;
    w.hub().lastSync = TimePoint{} + std::chrono::seconds(1);
  }
  Config withKey(std::string provider = "anthropic") {
    Config c = host;
    c.aiOn = true;
    c.aiProvider = std::move(provider);
    c.aiKey = kKey;
    return c;
  }
  std::vector<Received> hubCalls() { return w.fake.to("/api/aiFamily"); }

  HubWorld w;
  FakeServer ai;
  AIDeps deps;
  Config host;
  std::atomic<int> asked{0};
};

TEST_F(FamilyTest, HubAnswersWithItsCountAndSeesTheNormalisedKind) {
  hubAI(true);
  auto r = askFamilyAI(deps, withKey(),
                       familyRequest({{"kind", " Proactive "},
                                      {"memory", "likes pie"},
                                      {"context", "Day 2"},
                                      {"history", "me: hi"},
                                      {"history", "x"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->answer, "Hello from the hub");
  EXPECT_EQ(r->left, 4);
  EXPECT_EQ(r->via, "hub");
  EXPECT_TRUE(ai.received().empty()) << "the own key is not asked when the hub answers";
  auto calls = hubCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer " + host.hubToken);
  json b = bodyOf(calls[0]);
  EXPECT_EQ(b["kind"], "proactive");
  EXPECT_EQ(b["memory"], "likes pie");
  EXPECT_EQ(b["context"], "Day 2");
  EXPECT_EQ(b["history"], json::array({"me: hi", "x"}));  // all lines, unchanged
  EXPECT_EQ(b["persona"], "You are Grandma Rose, who bakes pies.");
}

TEST_F(FamilyTest, HubCountMissingOrOddIsNotReported) {
  hubAI(true);
  for (const char* body : {R"({"answer": "hi"})", R"({"answer": "hi", "left": "3"})",
                           R"({"answer": "hi", "left": 2.5})", R"({"answer": "hi", "left": -1})"}) {
    w.fake.server().on("POST", "/api/aiFamily", reply(200, body));
    auto r = askFamilyAI(deps, host, familyRequest({}));
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->left, -1) << body;
  }
}

TEST_F(FamilyTest, BlankOrFailingHubFallsBackToTheOwnKey) {
  hubAI(true);
  for (Reply hub :
       {reply(200, R"({"answer": "  ", "left": 3})"), reply(500, R"({"error": "quota used up"})")}) {
    w.fake.server().on("POST", "/api/aiFamily", hub);
    auto r = askFamilyAI(deps, withKey(), familyRequest({}));
    ASSERT_TRUE(r) << hub.body << ": " << r.error().message();
    EXPECT_EQ(r->answer, "Pie is in the oven, dear.");
    EXPECT_EQ(r->via, "own");
    EXPECT_EQ(r->left, -1);
  }
  EXPECT_EQ(asked.load(), 2);

  // Without a key the hub's failure is what the phone sees.
  w.fake.server().on("POST", "/api/aiFamily", reply(200, R"({"answer": ""})"));
  auto blank = askFamilyAI(deps, host, familyRequest({}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "the server's AI gave no answer");
  w.fake.server().on("POST", "/api/aiFamily", reply(429, R"({"error": "daily AI limit reached"})"));
  auto quota = askFamilyAI(deps, host, familyRequest({}));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().message(), "daily AI limit reached");
}

TEST_F(FamilyTest, RemotePlayerNeverUsesTheOwnKey) {
  Request friendReq = familyRequest({{"as", "pal_2"}, {"asName", "Pal"}, {"asFarm", "Pal Acres"}});
  // Hub AI off: the key is not used even though it is set.
  hubAI(false);
  auto off = askFamilyAI(deps, withKey(), friendReq);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "the server has no AI switched on");
  // Hub AI on but failing: still not the key.
  hubAI(true);
  w.fake.server().on("POST", "/api/aiFamily", reply(200, R"({"answer": ""})"));
  auto blank = askFamilyAI(deps, withKey(), friendReq);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "the server's AI gave no answer");
  EXPECT_TRUE(ai.received().empty());
  EXPECT_EQ(asked.load(), 0);

  // Answered by the hub with the friend's own account, registered on first use.
  w.fake.server().on("POST", "/api/aiFamily", reply(200, R"({"answer": "Hi Pal", "left": 9})"));
  auto ok = askFamilyAI(deps, withKey(), friendReq);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->via, "hub");
  std::string palToken;
  for (const auto& a : w.fake.accounts())
    if (a.name == "Pal") palToken = a.token;
  ASSERT_FALSE(palToken.empty());
  EXPECT_EQ(hubCalls().back().header("authorization"), "Bearer " + palToken);
}

TEST_F(FamilyTest, NothingToAnswerWith) {
  hubAI(false);
  Config keyOff = withKey();
  keyOff.aiOn = false;
  Config blankKey = withKey();
  blankKey.aiKey = "  ";
  for (const Config& c : {host, keyOff, blankKey}) {
    auto r = askFamilyAI(deps, c, familyRequest({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrFamNoAI);
  }
  EXPECT_TRUE(ai.received().empty());
  EXPECT_TRUE(hubCalls().empty());
}

TEST_F(FamilyTest, OwnKeyRefusesEmptyQuestionOrPersona) {
  hubAI(false);
  for (auto extra : {std::vector<Field>{{"question", "  "}}, std::vector<Field>{{"persona", "\t"}}}) {
    auto r = askFamilyAI(deps, withKey(), familyRequest(extra));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty question");
  }
  EXPECT_TRUE(ai.received().empty());
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(FamilyTest, AnthropicBodyForMemoryAndChat) {
  hubAI(false);
  auto fields =
      historyFields({"ai: Hello dear", "ai: How is the farm?", "me: good", "me: busy", "ai: lovely"});
  fields.push_back({"kind", "memory"});
  fields.push_back({"memory", "has a dog"});
  fields.push_back({"question", std::string(700, 'q')});
  auto r = askFamilyAI(deps, withKey(), familyRequest(fields));
  ASSERT_TRUE(r) << r.error().message();
  json b = bodyOf(ai.received().back());
  EXPECT_EQ(b["max_tokens"], 180);
  EXPECT_FALSE(containsText(b["system"].get<std::string>(), "has a dog"));
  // The character's opening lines are dropped, the player's two joined, the question last.
  ASSERT_EQ(b["messages"].size(), 3u);
  EXPECT_EQ(b["messages"][0]["role"], "user");
  EXPECT_EQ(b["messages"][0]["content"], "good\nbusy");
  EXPECT_EQ(b["messages"][1]["content"], "lovely");
  EXPECT_EQ(b["messages"][2]["content"], std::string(599, 'q') + "\xE2\x80\xA6");
  EXPECT_EQ(ai.received().back().header("x-api-key"), kKey);

  auto chat =
      askFamilyAI(deps, withKey(), familyRequest({{"memory", "has a dog"}, {"history", "me: hello"}}));
  ASSERT_TRUE(chat);
  b = bodyOf(ai.received().back());
  EXPECT_EQ(b["max_tokens"], 150);
  EXPECT_TRUE(endsWith(b["system"].get<std::string>(), "earlier chats: has a dog"));
  ASSERT_EQ(b["messages"].size(), 1u);
  EXPECT_EQ(b["messages"][0]["content"], "hello\nhi!");
}

TEST_F(FamilyTest, OpenAIKeepsALeadingCharacterLine) {
  hubAI(false);
  auto r = askFamilyAI(deps, withKey("openai"), familyRequest(historyFields({"ai: Hello dear", "ai: Pie?"})));
  ASSERT_TRUE(r) << r.error().message();
  const Received got = ai.received().back();
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.header("authorization"), std::string("Bearer ") + kKey);
  json b = bodyOf(got);
  ASSERT_EQ(b["messages"].size(), 3u);
  EXPECT_EQ(b["messages"][0]["role"], "system");
  EXPECT_EQ(b["messages"][1]["role"], "assistant");
  EXPECT_EQ(b["messages"][1]["content"], "Hello dear\nPie?");
  EXPECT_EQ(b["messages"][2]["role"], "user");
  EXPECT_EQ(b["max_tokens"], 150);
}

TEST_F(FamilyTest, BlankProviderAnswerIsNoAnswer) {
  hubAI(false);
  ai.on("POST", "/v1/messages", reply(200, claudeText(" \n ")));
  ai.on("POST", "/v1/chat/completions", reply(200, openAIText("   ")));
  for (const char* provider : {"anthropic", "openai"}) {
    auto r = askFamilyAI(deps, withKey(provider), familyRequest({}));
    ASSERT_FALSE(r) << provider;
    EXPECT_EQ(r.error().message(), "no answer") << provider;
  }
  ai.on("POST", "/v1/messages", reply(401, R"({"error": {"message": "bad key"}})"));
  auto refused = askFamilyAI(deps, withKey(), familyRequest({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP 401: bad key");
}

TEST_F(FamilyTest, HugeMemoryNotesAreClippedForTheProviderAndSentAsTheyAreToTheHub) {
  const std::string huge(200000, 'm');
  hubAI(false);
  auto own = askFamilyAI(deps, withKey(), familyRequest({{"memory", huge}}));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_LT(bodyOf(ai.received().back())["system"].get<std::string>().size(), 6000u);

  hubAI(true);
  auto hub = askFamilyAI(deps, host, familyRequest({{"memory", huge}}));
  ASSERT_TRUE(hub) << hub.error().message();
  EXPECT_EQ(bodyOf(hubCalls().back())["memory"], huge);
}

}  // namespace
}  // namespace tl
