// The phone's assistant seen from the mod's side: an `ai` request in the outbox is answered with
// the player's own provider (a fake one here), and status.xml tells the phone which one it is.
#include <gtest/gtest.h>

#include <string>

#include "support/app_runner.h"
#include "support/fake_server.h"

namespace tl::test {
namespace {

constexpr const char* kSecretKey = "sk-e2e-secret-0123456789";
constexpr const char* kAIOff = "AI is off in Tillvale Link (add your API key in Settings)";

std::string aiFixture(const std::string& name) { return slurp(fixtures() / "ai" / name); }

Reply jsonReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string statusAttr(const AppRunner& app, const char* name) {
  XmlDoc d = app.readXML("status.xml");
  return d ? d->document_element().attribute(name).value() : "";
}

TEST(AIE2E, AnswersWithTheOwnKeyOfEitherProvider) {
  struct Case {
    std::string provider, envVar, path, answerFixture, want, errorFixture, wantError, aiName, keyHeader,
        keyValue;
  } cases[] = {
      {"anthropic", "TILLVALELINK_CLAUDE", "/v1/messages",
       "anthropic__test_anthropic_model_retrying_after_empty_response.response.json",
       "Hi there! 👋 How can I help you today?",
       "anthropic__test_anthropic_explicit_effort_xhigh_unsupported_model_errors.response.json",
       "HTTP 400: This model does not support effort level 'xhigh'. Supported levels: high, low, max, "
       "medium.",
       "Claude", "x-api-key", kSecretKey},
      {"openai", "TILLVALELINK_OPENAI", "/v1/chat/completions",
       "openai__test_openai_model_without_system_prompt.response.json",
       "That's right - I am a potato! A spud of many talents, here to help you out. How can this humble "
       "potato be "
       "of service today?",
       "openai__test_openai_web_search_tool_model_not_supported.response.json",
       "HTTP 400: Web search options not supported with this model.", "ChatGPT", "authorization",
       std::string("Bearer ") + kSecretKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeServer provider;
    provider.on("POST", c.path, jsonReply(200, aiFixture(c.answerFixture)));
    AppOptions o;
    o.config = {{"aiOn", true}, {"aiProvider", c.provider}, {"aiKey", std::string(kSecretKey) + "\n"}};
    o.env[c.envVar] = provider.url();
    AppRunner app(o);
    ASSERT_TRUE(app.start()) << app.childOutput();

    app.writeRequest("ask1", "ai",
                     {{"question", "  Hello?  "},
                      {"history", "me: hi"},
                      {"history", "ai: howdy"},
                      {"context", "Money: 12500"},
                      {"as", "host"}});
    auto ans = app.waitAnswer("ask1", std::chrono::seconds(30));
    ASSERT_TRUE(ans) << app.logText();
    EXPECT_TRUE(ans->ok) << ans->raw;
    EXPECT_EQ(ans->field("answer"), c.want);
    EXPECT_FALSE(ans->field("left").has_value()) << ans->raw;

    auto got = provider.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].header(c.keyHeader), c.keyValue);
    EXPECT_NE(got[0].body.find("Money: 12500"), std::string::npos);
    EXPECT_NE(got[0].body.find("Hello?"), std::string::npos);

    // The provider's refusal reaches the phone with its own words and an empty answer.
    provider.on("POST", c.path, jsonReply(400, aiFixture(c.errorFixture)));
    app.writeRequest("ask2", "ai", {{"question", "Again?"}});
    ans = app.waitAnswer("ask2", std::chrono::seconds(30));
    ASSERT_TRUE(ans) << app.logText();
    EXPECT_FALSE(ans->ok);
    EXPECT_EQ(ans->error, c.wantError);
    EXPECT_EQ(ans->field("answer"), "");

    EXPECT_TRUE(app.waitLog("AI answered a question from the phone"));
    EXPECT_TRUE(app.waitLog("ai failed: " + c.wantError));
    EXPECT_EQ(statusAttr(app, "ai"), "true");
    EXPECT_EQ(statusAttr(app, "aiName"), c.aiName);
    EXPECT_EQ(app.logText().find(kSecretKey), std::string::npos);
    EXPECT_EQ(ans->raw.find(kSecretKey), std::string::npos);
  }
}

TEST(AIE2E, WithoutAKeyTheAssistantIsOff) {
  FakeServer provider;  // must never be asked
  AppOptions o;
  o.config = {{"aiOn", true}, {"aiProvider", "anthropic"}, {"aiKey", "  "}};
  o.env["TILLVALELINK_CLAUDE"] = provider.url();
  o.env["TILLVALELINK_OPENAI"] = provider.url();
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();

  app.writeRequest("ask1", "ai", {{"question", "Will it rain?"}});
  auto ans = app.waitAnswer("ask1");
  ASSERT_TRUE(ans) << app.logText();
  EXPECT_FALSE(ans->ok);
  EXPECT_EQ(ans->error, kAIOff);
  ASSERT_TRUE(ans->field("answer").has_value()) << ans->raw;
  EXPECT_EQ(*ans->field("answer"), "");
  EXPECT_FALSE(ans->field("left").has_value());
  EXPECT_TRUE(app.waitLog(std::string("ai failed: ") + kAIOff));
  EXPECT_TRUE(provider.received().empty());

  ASSERT_TRUE(app.waitXML("status.xml"));
  EXPECT_EQ(statusAttr(app, "ai"), "false");
  EXPECT_EQ(statusAttr(app, "aiName"), "Claude");
}

}  // namespace
}  // namespace tl::test
