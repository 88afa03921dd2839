// The phone's assistant (Yelt AI) answered with the player's own Anthropic or OpenAI key, and the
// pieces the family characters reuse: the model choice, the providers' JSON POST and the cleaning
// of provider text for the phone.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/http.h"
#include "core/json.h"
#include "hub/deps.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

// Limits of one question.
inline constexpr size_t kAIHistoryTurns = 10;
inline constexpr size_t kAIContextChars = 3000;
inline constexpr size_t kAIPersonaChars = 2500;
inline constexpr int kAIMaxTokens = 350;
inline constexpr std::chrono::milliseconds kAITimeout{60000};
inline constexpr int64_t kAIMaxAnswer = 4ll << 20;

inline constexpr const char* kAIOff = "AI is off in Tillvale Link (add your API key in Settings)";
inline constexpr const char* kPersonaRules =
    "Stay in character. Plain text only, no markdown. Never produce sexual or explicit content.";

// One earlier chat line: the player's (me) or the assistant's.
struct Turn {
  bool me = false;
  std::string text;
  bool operator==(const Turn&) const = default;
};

// What the assistant is given: the providers' addresses and what to do when a question goes
// out to the user's own provider (the panel counts them).
struct AIDeps {
  std::string claudeBase;
  std::string openaiBase;
  std::function<void()> asked;
  // The hub, for the family characters' hub AI and other players' identities; none: no hub AI.
  const HubDeps* hub = nullptr;
};

// Answers an `ai` request of the host with the user's own provider; the answer is cleaned for
// the phone. Fails with the setting's, the provider's or the transport's error; the key never
// appears in an error text.
Result<std::string> askAI(const AIDeps& deps, const Config& cfg, const Request& req);

// Registers the user's own provider and the family characters as the "ai" kind's providers.
// deps must outlive the table.
void registerAIRequests(RequestTable& table, const AIDeps& deps);

// The model asked for: the setting when it is not blank, else the provider's small default.
std::string aiModel(const Config& cfg);

// The `history` lines of a request as turns: "me:" and "ai:" lines (exact, lower case), the
// last kAIHistoryTurns of them; other lines are ignored.
std::vector<Turn> parseHistory(const std::vector<std::string>& lines);

// The system prompt: the persona with the stay-in-character rules when one is given (the game
// facts are then left out), else the built-in assistant prompt holding the clipped facts.
std::string systemPrompt(std::string_view persona, std::string_view context);

// One question to each provider; the answer is already cleaned with plain().
Result<std::string> askClaude(const std::string& base, const Config& cfg, const std::string& system,
                              const std::vector<Turn>& history, const std::string& question);
Result<std::string> askOpenAI(const std::string& base, const Config& cfg, const std::string& system,
                              const std::vector<Turn>& history, const std::string& question);

// A body already built, sent to Anthropic's messages or OpenAI's chat completions with the user's
// trimmed key; the answer text comes back cleaned with plain(), the key scrubbed from answers and
// errors alike.
Result<std::string> sendClaude(const std::string& base, const Config& cfg, const ojson& body);
Result<std::string> sendOpenAI(const std::string& base, const Config& cfg, const ojson& body);

// A chat as a provider's message list: the turns in order (user for the player, assistant for the
// other side), a turn of the same role as the one before joined to it with a line break, and the
// question joined to a final user message or appended as one. dropLeadingAI drops assistant turns
// while the list is empty (Anthropic wants the player first).
ojson chatMessages(const std::vector<Turn>& history, const std::string& question, bool dropLeadingAI);
// One entry of a provider's message list.
ojson aiMessage(std::string_view role, std::string_view content);
// Whether the user's provider is OpenAI (else Anthropic).
bool aiUsesOpenAI(const Config& cfg);

// The JSON POST of the AI providers: sends body, decodes a 200 answer into out. Other statuses
// fail with "HTTP <status>: <provider message>" or "HTTP <status>"; transport errors (time-out
// included) come back as they are. Headers given replace the defaults of the same name.
Error postJSON(const std::string& url, const Headers& headers, const ojson& body, json& out,
               std::chrono::milliseconds timeout = kAITimeout);

// Provider text made fit for the phone: markdown markers removed, typographic quotes, dashes
// and ellipses made plain, all on one trimmed line.
std::string plain(std::string_view text);

}  // namespace tl
