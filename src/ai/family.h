// The phone's AI family characters: family members and friends with a persona written by the mod,
// answered by the hub's AI when it offers one, else by the user's own provider (for the host only).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant.h"
#include "core/config.h"
#include "base/error.h"
#include "request/documents.h"

namespace tl {

// Limits of a question answered with the user's own key.
inline constexpr size_t kFamPersonaChars = 1800;
inline constexpr size_t kFamMemoryChars = 600;
inline constexpr size_t kFamContextChars = 900;
inline constexpr size_t kFamHistoryTurns = 20;
inline constexpr size_t kFamTurnChars = 300;
inline constexpr size_t kFamQuestionChars = 600;
inline constexpr int kFamMaxTokens = 150;
inline constexpr int kFamMemoryMaxTokens = 180;

inline constexpr const char* kErrFamNoAI = "AI is off (no server AI and no own key in Tillvale Link)";

// An answer of the family characters: the text, the answers left (negative: none to report) and
// the name of the service that answered.
struct FamilyAnswer {
  std::string answer;
  int64_t left = -1;
  std::string via;
};

// The interaction kinds; anything else counts as chat.
enum class FamKind { Call, Chat, Group, Memory, Proactive };

// The kind of a request's `kind` field, trimmed and lower-cased first.
FamKind famKindLink(std::string_view text);
// Its name as the hub and the prompt see it.
const char* famKindName(FamKind k);

// Answers an `ai` request in family mode: the hub's AI when the hub offers it, else the user's
// own key for the host; another player is never answered with the user's key.
Result<FamilyAnswer> askFamilyAI(const AIDeps& deps, const Config& cfg, const Request& req);

// The hub's family AI for the request's player; the answer may be blank.
Result<FamilyAnswer> famHubAsk(const HubDeps& hub, const Config& cfg, const Request& req);

// The user's own provider with the character rules (or the note-keeping task).
Result<std::string> famOwnAsk(const AIDeps& deps, const Config& cfg, const Request& req);

// The system text famOwnAsk sends for a kind: the clipped persona, then the note-keeping task or
// the character rules with the remembered notes, then the game facts.
std::string famSystemPrompt(FamKind kind, std::string_view persona, std::string_view memory,
                            std::string_view context);

// The `history` lines as turns for famOwnAsk: the last kFamHistoryTurns "me:"/"ai:" lines, each
// text trimmed and clipped.
std::vector<Turn> famHistory(const std::vector<std::string>& lines);

// One question to the user's provider with the given system text, turns and token limit; a blank
// answer fails with "no answer".
Result<std::string> famProviderAsk(const AIDeps& deps, const Config& cfg, const std::string& system,
                                   const std::vector<Turn>& history, const std::string& question, int maxTok);

}  // namespace tl
