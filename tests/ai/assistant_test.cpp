/*
 * Checks how a player's question becomes a provider request and how the provider's answer, or its
 * refusal, becomes text for the phone. The pure steps (model choice, history parsing, system
 * prompt, text cleaning) are called directly with tables of inputs. The rest goes over HTTP to a
 * local fake server that stands in for both providers, because the fixture puts its URL in both
 * provider slots of the dependencies. A networked test first registers a reply, then asks, then
 * reads the server's request log and the count of questions sent. That log grows across asks, so a
 * test that asks repeatedly and inspects single requests must clear it in between.
 */
#include "ai/assistant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/text.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using test::FakeServer;
using test::Received;
using test::Reply;

// Serves both as the credential sent and as the text that must not turn up in an error message, so
// it has to be distinctive enough not to occur there by chance.
constexpr const char* kKey = "sk-test-0123456789abcdef";

// An empty body is reported under the fixture's name, but EXPECT does not stop the test: the empty
// text is still returned, so later checks in the same test may fail as a consequence.
std::string aiFixture(const std::string& name) {
  std::string body = test::slurp(test::fixtures() / "ai" / name);
  EXPECT_FALSE(body.empty()) << "missing fixture " << name;
  return body;
}

// Switches the assistant on and sets a key, so a test changes just the setting it is about. The
// model stays unset, which is why tests using this config see the provider's default model.
Config keyConfig(const std::string& provider, const std::string& key = kKey) {
  Config c;
  c.aiOn = true;
  c.aiProvider = provider;
  c.aiKey = key;
  return c;
}

// The fields are an ordered list in which a name may repeat: each history line becomes its own
// "history" entry, in the order given. The context is sent even when empty, whereas the persona
// field is left out when empty.
Request aiRequest(const std::string& question, const std::vector<std::string>& history = {},
                  const std::string& context = "", const std::string& persona = "") {
  Request r;
  r.id = "q1";
  r.kind = "ai";
  r.fields.push_back({"question", question});
  for (const auto& h : history) r.fields.push_back({"history", h});
  r.fields.push_back({"context", context});
  if (!persona.empty()) r.fields.push_back({"persona", persona});
  return r;
}

Reply reply(int status, std::string body, std::string contentType = "application/json",
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  r.delay = delay;
  return r;
}

// Text that does not parse is a non-fatal failure and yields a null value, so the caller's
// comparisons go on and fail with their own messages instead of reading a missing result.
json bodyOf(const Received& r) {
  auto j = parseJSON(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : json();
}

// Here n counts copies of s, not bytes: 3500 copies of "é" are 3500 characters but 7000 bytes in
// UTF-8. The clipping checks depend on that difference.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Both providers pointed at one fake server.
class AssistantTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so no ask may still be running when the test ends. The
  // concurrent test joins its threads for this reason.
  void SetUp() override { ai_ = AIDeps{srv.url(), srv.url(), [this] { ++asked_; }}; }

  // Questions that went out to a provider.
  int64_t aiCount() const { return asked_.load(); }

  // Answers both provider paths with the same reply.
  void answerBoth(const Reply& r) {
    // Registering both paths lets a test switch provider without caring which one is called. Table
    // tests call this again for each case and count on the newest reply being the one served.
    srv.on("POST", "/v1/messages", r);
    srv.on("POST", "/v1/chat/completions", r);
  }

  // Expects exactly one request since the log was last cleared. On a wrong count the test is
  // marked failed but continues with the last request, or with a blank one if nothing arrived.
  Received only() {
    auto got = srv.received();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Received{} : got.back();
  }

  FakeServer srv;
  AIDeps ai_;
  // Atomic because the concurrent test has several asks in flight, each of which may run the
  // callback at the same moment.
  std::atomic<int64_t> asked_{0};
};

// An unknown or empty provider falls back to Anthropic rather than failing. Whitespace matters
// only for deciding whether a model is set: " \t" gives the default, while " gpt-4.1 " keeps its
// blanks.
TEST(AIModel, ChoosesSettingOrProviderDefault) {
  struct Case {
    std::string provider, model, want;
  } cases[] = {
      {"openai", "", "gpt-4o-mini"},
      {"anthropic", "", "claude-haiku-4-5-20251001"},
      {"claude", "", "claude-haiku-4-5-20251001"},
      {"", "", "claude-haiku-4-5-20251001"},
      {"OpenAI", "", "claude-haiku-4-5-20251001"},  // only the exact word selects OpenAI
      {"openai", " \t", "gpt-4o-mini"},
      {"openai", " gpt-4.1 ", " gpt-4.1 "},  // a set model is used unchanged
      {"anthropic", "claude-sonnet-4-5", "claude-sonnet-4-5"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.aiProvider = c.provider;
    cfg.aiModel = c.model;
    EXPECT_EQ(aiModel(cfg), c.want) << "provider " << quoteGo(c.provider) << " model " << quoteGo(c.model);
  }
}

TEST(ParseHistory, KeepsExactPrefixesAndTheLastTenTurns) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 12; ++i) lines.push_back((i % 2 ? "me: q" : "ai: a") + std::to_string(i));
  // Lines of other shapes are ignored and do not count towards the ten.
  lines.insert(lines.begin() + 11, {"you: ignored", "Me: wrong case", " me: leading blank", "assistant: no"});
  // The four odd lines sit between q11 and a12. If the limit were applied before filtering, the
  // last ten of the 16 lines would be q7 to q11, those four and a12, leaving six turns. Filtering
  // first leaves twelve turns, of which q1 and a2 are dropped as the oldest.
  auto turns = parseHistory(lines);
  ASSERT_EQ(turns.size(), 10u);
  EXPECT_EQ(turns.front(), (Turn{true, "q3"}));
  EXPECT_EQ(turns[8], (Turn{true, "q11"}));
  EXPECT_EQ(turns.back(), (Turn{false, "a12"}));

  // Whitespace around the text after the prefix is trimmed, line breaks included.
  EXPECT_EQ(parseHistory({"me:\t  spaced out \n"}), (std::vector<Turn>{{true, "spaced out"}}));
  // A bare prefix still counts as a turn with empty text; it is not dropped.
  EXPECT_EQ(parseHistory({"ai:"}), (std::vector<Turn>{{false, ""}}));
  // The prefix must be lower case, include the colon and stand at the very start of the line.
  EXPECT_TRUE(parseHistory({"hello", "", "me", "ME: hi"}).empty());
}

TEST(SystemPrompt, BuiltInPromptHoldsItsSixPartsAndTheClippedFacts) {
  std::string facts = "Money: 12500\nField 3: wheat, ready to harvest";
  std::string p = systemPrompt("", facts);
  auto lines = splitText(p, '\n');
  // Seven lines come from the prompt itself, including the blank one and the heading, and two from
  // the facts, so facts with another number of line breaks would change this count.
  ASSERT_EQ(lines.size(), 9u) << p;
  EXPECT_EQ(
      lines[0],
      "You are Yelt AI, the assistant app on a phone inside the video game Farming Simulator 25 (the Yelt "
      "Tillvale mod).");
  EXPECT_TRUE(
      containsText(lines[1], "friendly, casual and helpful, like a farmer buddy who knows the game well"));
  EXPECT_EQ(lines[2],
            "Keep answers short: 1-4 sentences, under 80 words, plain text only (no markdown, no lists, no "
            "emoji).");
  EXPECT_TRUE(containsText(lines[3], "the truth about the player's farm right now"));
  EXPECT_TRUE(containsText(lines[3], "Don't invent game numbers you weren't given."));
  EXPECT_TRUE(containsText(lines[4], "(real world, jokes, advice)"));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Game facts right now:");
  EXPECT_TRUE(endsWith(p, "\n\nGame facts right now:\n" + facts));

  // The limit is 3000 characters with the ellipsis included: 3500 become 2999 plus "…". A two-byte
  // letter shows that characters are counted, since a byte limit would keep about half as many.
  // The persona of blanks passed here counts as none and selects the built-in prompt.
  std::string longFacts = repeat("é", 3500);
  EXPECT_TRUE(endsWith(systemPrompt(" \n ", longFacts), "Game facts right now:\n" + repeat("é", 2999) + "…"));
}

// The persona is clipped to 2500 characters, here 2499 plus "…", before the rules are appended, so
// a long persona cannot push the rules out.
TEST(SystemPrompt, PersonaReplacesThePromptAndLeavesOutTheFacts) {
  std::string persona = repeat("p", 3000);
  std::string p = systemPrompt(persona, "Money: 12500");
  EXPECT_EQ(p, repeat("p", 2499) + "…\n" + kPersonaRules);
  EXPECT_EQ(
      kPersonaRules,
      std::string(
          "Stay in character. Plain text only, no markdown. Never produce sexual or explicit content."));
  // A short persona is kept as written, blanks included.
  EXPECT_EQ(systemPrompt("  You are Grandma Ida.  ", "facts"),
            std::string("  You are Grandma Ida.  \n") + kPersonaRules);
}

// Markdown marks are dropped, typographic quotes, dashes and ellipses become ASCII, and runs of
// whitespace shrink to one blank, while emoji stay. Removing a leading "#" or ">" leaves no stray
// blank behind. Underscores go even inside a word, hence "snakecase".
TEST(Plain, CleansProviderTextForThePhone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"**Bold** move — “sure” it’s ‘fine’…", "Bold move - \"sure\" it's 'fine'..."},
      {"# Hi there! 👋\n\nHow can I help you today?", "Hi there! 👋 How can I help you today?"},
      {"> quoted\n> reply", "quoted reply"},
      {"`code` and __under__ and snake_case", "code and under and snakecase"},
      {"2020–2024 \t\r\n  yields", "2020-2024 yields"},
      {"  **  ", ""},
      {"", ""},
      {"Plain text stays.", "Plain text stays."},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.in), c.want) << quoteGo(c.in);
}

TEST_F(AssistantTest, RefusesWithoutKeyOrQuestionAndSendsNothing) {
  struct Case {
    Config cfg;
    std::string question, want;
  } cases[] = {
      {[] {
         auto c = keyConfig("anthropic");
         c.aiOn = false;
         return c;
       }(),
       "hi", kAIOff},
      {keyConfig("openai", " \n\t"), "hi", kAIOff},
      {keyConfig("anthropic", ""), "hi", kAIOff},
      {keyConfig("anthropic"), " \n ", "empty question"},
      {keyConfig("openai"), "", "empty question"},
  };
  // A usable answer is registered on purpose: if a refused question were sent after all, the
  // server would log it and the OpenAI cases would succeed, so the mistake could not pass for a
  // refusal.
  answerBoth(reply(200, aiFixture("openai__test_openai_instructions.response.json")));
  int64_t before = aiCount();
  for (const auto& c : cases) {
    auto r = askAI(ai_, c.cfg, aiRequest(c.question));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The log shows that nothing reached the server, and the counter that the refusal came before
  // the question was counted.
  EXPECT_TRUE(srv.received().empty());
  EXPECT_EQ(aiCount(), before);
}

// How the kept turns and the question become each provider's message list.
TEST_F(AssistantTest, BuildsEachProvidersMessageList) {
  // The two lists differ by provider. For Anthropic, leading assistant turns are dropped and
  // neighbours of the same role are joined with a line break, the question included: "one", "two"
  // and Q become the single user message "one\ntwo\nQ". OpenAI gets each kept turn as its own
  // message, so the same input gives three.
  struct Case {
    std::string name;
    std::vector<std::string> history;
    json claude;  // messages sent to Anthropic
    json openai;  // messages sent to OpenAI after the system message
  } cases[] = {
      {"no history",
       {},
       json::parse(R"([{"role":"user","content":"Q"}])"),
       json::parse(R"([{"role":"user","content":"Q"}])")},
      {"leading assistant line",
       {"ai: Howdy!", "me: hello", "ai: hi there"},
       json::parse(R"([{"role":"user","content":"hello"},{"role":"assistant","content":"hi there"},
                       {"role":"user","content":"Q"}])"),
       json::parse(R"([{"role":"assistant","content":"Howdy!"},{"role":"user","content":"hello"},
                       {"role":"assistant","content":"hi there"},{"role":"user","content":"Q"}])")},
      {"two player lines then the question",
       {"me: one", "me: two"},
       json::parse(R"([{"role":"user","content":"one\ntwo\nQ"}])"),
       json::parse(R"([{"role":"user","content":"one"},{"role":"user","content":"two"},
                       {"role":"user","content":"Q"}])")},
      {"assistant lines in a row",
       {"me: a", "ai: b", "ai: c", "you: skipped"},
       json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b\nc"},
                       {"role":"user","content":"Q"}])"),
       json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"},
                       {"role":"assistant","content":"c"},{"role":"user","content":"Q"}])")},
      {"only assistant lines",
       {"ai: x", "ai: y"},
       json::parse(R"([{"role":"user","content":"Q"}])"),
       json::parse(R"([{"role":"assistant","content":"x"},{"role":"assistant","content":"y"},
                       {"role":"user","content":"Q"}])")},
  };
  // One body carries both answer shapes, "content" for Anthropic and "choices" for OpenAI, so the
  // same reply works on either path.
  answerBoth(
      reply(200, R"({"content":[{"type":"text","text":"ok"}],"choices":[{"message":{"content":"ok"}}]})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearLog();
    // The blanks around the question are there to be trimmed: the expected message holds a bare
    // "Q".
    ASSERT_TRUE(askAI(ai_, keyConfig("anthropic"), aiRequest("  Q  ", c.history)).has_value());
    EXPECT_EQ(bodyOf(only())["messages"], c.claude);

    srv.clearLog();
    ASSERT_TRUE(askAI(ai_, keyConfig("openai"), aiRequest("Q", c.history)).has_value());
    json msgs = bodyOf(only())["messages"];
    // This has to stop the test on failure, because reading the first element and erasing it below
    // need a non-empty array.
    ASSERT_TRUE(msgs.is_array() && !msgs.empty());
    EXPECT_EQ(msgs[0]["role"], "system");
    // The system message is removed so that the table can describe just the turns and the
    // question; its wording is checked elsewhere.
    msgs.erase(msgs.begin());
    EXPECT_EQ(msgs, c.openai);
  }
}

TEST_F(AssistantTest, SendsAnthropicRequest) {
  srv.on("POST", "/v1/messages",
         reply(200, aiFixture("anthropic__test_anthropic_model_instructions.response.json")));
  int64_t before = aiCount();
  // The provider word "claude" takes the Anthropic route. The key ends in a line break, as a
  // pasted one may, and must be trimmed, since a line break cannot be part of a header value.
  auto r = askAI(ai_, keyConfig("claude", std::string(kKey) + "\r\n"),
                 aiRequest("What is the capital of France?", {}, "Money: 5"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "The capital of France is Paris.");
  EXPECT_EQ(aiCount(), before + 1);

  Received got = only();
  EXPECT_EQ(got.path, "/v1/messages");
  EXPECT_EQ(got.header("x-api-key"), kKey);
  EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("user-agent"), "TillvaleLink/3.0 (FS25 Yelt Tillvale mod companion)");
  EXPECT_EQ(got.header("authorization"), "");
  json body = bodyOf(got);
  EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ(body["max_tokens"], 350);
  // Anthropic takes the system prompt as a field of its own, not as a message in the list.
  EXPECT_EQ(body["system"], systemPrompt("", "Money: 5"));
  // The four fields are the model, the token limit, the system prompt and the messages; the count
  // fails as soon as another one is sent.
  EXPECT_EQ(body.size(), 4u) << got.body;
}

TEST_F(AssistantTest, SendsOpenAIRequestWithPersona) {
  srv.on("POST", "/v1/chat/completions",
         reply(200, aiFixture("openai__test_openai_model_without_system_prompt.response.json")));
  // Blanks in front of the key and a line break after it must both be gone from the Authorization
  // header, which is compared exactly below.
  Config cfg = keyConfig("openai", std::string("  ") + kKey + "\n");
  cfg.aiModel = "gpt-4.1-nano";
  int64_t before = aiCount();
  auto r = askAI(ai_, cfg, aiRequest("Are you a potato?", {"me: hi"}, "Money: 5", "You are a potato."));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r,
            "That's right - I am a potato! A spud of many talents, here to help you out. How can this humble "
            "potato be of service today?");
  EXPECT_EQ(aiCount(), before + 1);

  Received got = only();
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(got.header("x-api-key"), "");
  EXPECT_EQ(got.header("content-type"), "application/json");
  json body = bodyOf(got);
  EXPECT_EQ(body["model"], "gpt-4.1-nano");
  EXPECT_EQ(body["max_tokens"], 350);
  EXPECT_FALSE(body.contains("system"));
  // Comparing the whole list also shows that "Money: 5" is sent nowhere: with a persona set, the
  // context is left out of the system message.
  json want = json::array({
      {{"role", "system"}, {"content", std::string("You are a potato.\n") + kPersonaRules}},
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "user"}, {"content", "Are you a potato?"}},
  });
  EXPECT_EQ(body["messages"], want);
}

// The recorded answers go through the complete ask, so the expected texts are in cleaned form,
// with line breaks and markdown already removed.
TEST_F(AssistantTest, ReadsRecordedAnswers) {
  struct Case {
    std::string provider, fixture, want;
  } cases[] = {
      {"anthropic", "anthropic__test_anthropic_model_instructions.response.json",
       "The capital of France is Paris."},
      {"anthropic", "anthropic__test_anthropic_model_retrying_after_empty_response.response.json",
       "Hi there! 👋 How can I help you today?"},
      {"anthropic", "anthropic__test_anthropic_model_usage_limit_not_exceeded.response.json",
       "I noticed a small typo in that famous pangram! It should be: \"The quick brown fox jumps over the "
       "lazy "
       "dog.\" (There should be a space between \"lazy\" and \"dog\") This sentence is often used for "
       "testing "
       "typewriters, fonts, and keyboards because it contains every letter of the English alphabet at least "
       "once."},
      {"openai", "openai__test_openai_instructions.response.json", "The capital of France is Paris."},
  };
  for (const auto& c : cases) {
    answerBoth(reply(200, aiFixture(c.fixture)));
    auto r = askAI(ai_, keyConfig(c.provider), aiRequest("q"));
    ASSERT_TRUE(r.has_value()) << c.fixture << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.fixture;
  }
}

TEST_F(AssistantTest, UsesOnlyTheTextEntriesOfAnAnthropicAnswer) {
  srv.on("POST", "/v1/messages",
         reply(200, aiFixture("anthropic__test_anthropic_model_thinking_part.response.json")));
  auto r = askAI(ai_, keyConfig("anthropic"), aiRequest("How do I cross a river?"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(
      startsWith(*r,
                 "How to Cross a River (Using the Street-Crossing Analogy) Find a Safe Crossing Point "
                 "Like using crosswalks, look for: - Bridges (the safest \"crosswalk\")"))
      << *r;
  EXPECT_FALSE(containsText(*r, "interesting analogy"));  // the thinking entry is not read
  // Paragraph breaks of the recorded answer must have been collapsed into blanks.
  EXPECT_FALSE(containsText(*r, "\n"));

  // Text entries are joined without separators; other entries are skipped.
  srv.on(
      "POST", "/v1/messages",
      reply(200, R"({"content":[{"type":"text","text":"**Plant**"},{"type":"tool_use","id":"t1","input":{}},
                                  {"type":"text","text":" wheat"},null]})"));
  // Cleaning has to follow the joining. The blank before "wheat" belongs to the second text entry,
  // so trimming each entry by itself would give "Plantwheat".
  r = askAI(ai_, keyConfig("anthropic"), aiRequest("q"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "Plant wheat");
}

// What comes back when the provider refuses or answers oddly. An empty `want` accepts any error.
TEST_F(AssistantTest, ReportsProviderErrorsAndOddAnswers) {
  // A provider's message is added after the status only if it is a non-empty string at
  // error.message; a plain string under "error", an HTML page or an empty body leaves just "HTTP
  // 529" and the like. With status 200 the providers differ: an Anthropic answer without content
  // is a valid empty answer, while an OpenAI answer without choices is an error.
  struct Case {
    std::string provider;
    Reply reply;
    bool ok;
    std::string want;
  } cases[] = {
      {"anthropic",
       reply(400,
             aiFixture(
                 "anthropic__test_anthropic_explicit_effort_xhigh_unsupported_model_errors.response.json")),
       false,
       "HTTP 400: This model does not support effort level 'xhigh'. Supported levels: high, low, max, "
       "medium."},
      {"openai", reply(400, aiFixture("openai__test_openai_o1_mini_system_role_system.response.json")), false,
       "HTTP 400: Unsupported value: 'messages[0].role' does not support 'system' with this model."},
      {"openai",
       reply(400, aiFixture("openai__test_openai_web_search_tool_model_not_supported.response.json")), false,
       "HTTP 400: Web search options not supported with this model."},
      {"anthropic",
       reply(401,
             R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       false, "HTTP 401: invalid x-api-key"},
      {"openai", reply(500, "<html><body>Internal Server Error</body></html>", "text/html"), false,
       "HTTP 500"},
      {"anthropic", reply(529, R"({"error":"overloaded"})"), false, "HTTP 529"},
      {"openai", reply(429, R"({"error":{"message":""}})"), false, "HTTP 429"},
      {"anthropic", reply(404, ""), false, "HTTP 404"},
      // A provider that echoes the key never gets it into the error text.
      {"openai",
       reply(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + "\"}}"), false,
       "HTTP 401: Incorrect API key provided: ***"},
      // 200 answers of the wrong shape.
      {"openai", reply(200, R"({"choices":[]})"), false, "no answer"},
      {"openai", reply(200, R"({"id":"x"})"), false, "no answer"},
      {"openai", reply(200, R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})"), true, ""},
      {"openai", reply(200, R"({"choices":[{"message":{"content":42}}]})"), false,
       "the AI service sent an answer in an unexpected form"},
      {"openai", reply(200, R"({"choices":{"message":"hi"}})"), false,
       "the AI service sent an answer in an unexpected form"},
      {"anthropic", reply(200, R"({"content":[]})"), true, ""},
      {"anthropic", reply(200, R"({"type":"message"})"), true, ""},
      {"anthropic", reply(200, R"({"content":"hello"})"), false,
       "the AI service sent an answer in an unexpected form"},
      {"anthropic", reply(200, R"(["hello"])"), false, "the AI service sent an answer in an unexpected form"},
      {"anthropic", reply(200, "Hello, I am not JSON"), false, ""},
      {"openai", reply(200, R"({"choices":[{"message":{"content":"cut off)"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.reply.status) + " " + c.reply.body.substr(0, 80));
    answerBoth(c.reply);
    auto r = askAI(ai_, keyConfig(c.provider), aiRequest("q"));
    // Stops at the first wrong outcome, because the code below reads either the answer or the
    // error according to this result.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    if (r) {
      // On this branch an empty want is compared literally: the answer must really be empty.
      EXPECT_EQ(*r, c.want);
    } else {
      if (!c.want.empty()) {
        EXPECT_EQ(r.error().message(), c.want);
      }
      EXPECT_FALSE(r.error().message().empty());
      // Checked for each failing case, not just the one whose reply repeats the key.
      EXPECT_FALSE(containsText(r.error().message(), kKey));
    }
  }
}

TEST_F(AssistantTest, PostJSONReplacesDefaultHeaders) {
  srv.on("POST", "/echo", reply(200, R"({"ok":true})"));
  json out;
  // The ordered JSON type keeps insertion order, so "b" must leave before "a"; the sorting type
  // would swap them. The umlaut checks that text is sent as UTF-8 and not as an escape.
  ojson body = {{"b", 1}, {"a", "ü"}};
  Error err = postJSON(srv.url() + "/echo",
                       {{"user-agent", "Other/1"},
                        {"X-Two", "first"},
                        {"x-two", "second"},
                        {"Content-Type", "application/json; charset=utf-8"}},
                       body, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, json::parse(R"({"ok":true})"));
  Received got = only();
  // Header names are matched without regard to case and the last value given wins. The counts are
  // needed because a lookup by name alone might not reveal a default or an earlier value sent
  // alongside the replacement.
  EXPECT_EQ(got.headers.count("user-agent"), 1u);
  EXPECT_EQ(got.header("user-agent"), "Other/1");
  EXPECT_EQ(got.headers.count("x-two"), 1u);
  EXPECT_EQ(got.header("x-two"), "second");
  EXPECT_EQ(got.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.body, R"({"b":1,"a":"ü"})");
}

TEST_F(AssistantTest, PostJSONCapsTheAnswerAndTimesOut) {
  // An answer just under 4 MiB is read; a larger one fails instead of filling memory.
  std::string fits = R"({"text":")" + std::string(kAIMaxAnswer - 20, 'x') + "\"}";
  // The JSON around the text adds 11 bytes, so the first body is 9 bytes below kAIMaxAnswer and
  // this one 1035 bytes above it.
  std::string huge = R"({"text":")" + std::string(kAIMaxAnswer + 1024, 'x') + "\"}";
  srv.on("POST", "/fits", reply(200, fits));
  srv.on("POST", "/huge", reply(200, huge));
  srv.on("POST", "/huge-error", reply(500, huge));
  json out;
  Error err = postJSON(srv.url() + "/fits", {}, ojson::object(), out);
  ASSERT_FALSE(err) << err.message();
  // The full length shows that a body near the limit is delivered whole and not cut.
  EXPECT_EQ(out["text"].get<std::string>().size(), size_t(kAIMaxAnswer - 20));
  // The second path answers 500, so the cap is also exercised while a refusal's body is being
  // read.
  for (const char* path : {"/huge", "/huge-error"}) {
    json ignored;
    EXPECT_TRUE(postJSON(srv.url() + path, {}, ojson::object(), ignored)) << path;
  }

  // A provider that does not answer in time: the transport's time-out comes back as it is.
  srv.on("POST", "/slow", reply(200, R"({"ok":true})", "application/json", std::chrono::milliseconds(3000)));
  // The server holds its reply for 3000 ms and the call allows 300, a tenfold gap that keeps the
  // outcome steady on a slow machine.
  err = postJSON(srv.url() + "/slow", {}, ojson::object(), out, std::chrono::milliseconds(300));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrKind::Timeout)) << err.message();

  // Nobody listening.
  err = postJSON("http://127.0.0.1:1/v1/messages", {}, ojson::object(), out);
  ASSERT_TRUE(err);
  // A refused connection keeps its own kind, so a caller can tell it from a time-out.
  EXPECT_TRUE(err.is(ErrKind::Refused)) << err.message();
}

TEST_F(AssistantTest, CountsEveryQuestionOfConcurrentAsks) {
  answerBoth(
      reply(200, R"({"content":[{"type":"text","text":"yes"}],"choices":[{"message":{"content":"yes"}}]})"));
  int64_t before = aiCount();
  constexpr int kAsks = 6;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> answers;
  for (int i = 0; i < kAsks; ++i) {
    // The loop counter is captured by value because it changes while the threads run; the rest is
    // shared by reference and stays alive until the join. Even numbers ask Anthropic and odd ones
    // OpenAI, three each.
    threads.emplace_back([&, i] {
      auto r = askAI(ai_, keyConfig(i % 2 ? "openai" : "anthropic"), aiRequest("q" + std::to_string(i)));
      // The lock is taken after the ask returns. Holding it during the ask would run the questions
      // one after another and the test would no longer cover overlapping calls.
      std::lock_guard lk(mu);
      answers.push_back(r ? *r : "error: " + r.error().message());
    });
  }
  // The answers are read without the lock below, which is sound only once all threads have
  // finished.
  for (auto& t : threads) t.join();
  // The threads finish in no fixed order, so both providers answer with the same word; a failed
  // ask would show its error text here.
  EXPECT_EQ(answers, std::vector<std::string>(kAsks, "yes"));
  EXPECT_EQ(aiCount(), before + kAsks);
  EXPECT_EQ(srv.received().size(), size_t(kAsks));
}

}  // namespace
}  // namespace tl
