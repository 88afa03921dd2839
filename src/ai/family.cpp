#include "ai/family.h"

#include <utility>

#include "core/text.h"
#include "social/extras.h"
#include "hub/identity.h"
#include "hub/status.h"

namespace tl {

namespace {

constexpr const char* kErrEmptyQuestion = "empty question";
constexpr const char* kErrNoAnswer = "no answer";
constexpr const char* kErrNoServerAI = "the server has no AI switched on";

// The note-keeping task of the memory kind, one line each.
constexpr const char* kMemoryTask[] = {
    "Task: you keep short private notes for this character about the player.",
    "Plain text, at most 6 short facts separated by '; ', under 60 words in total.",
    "Only keep what the player said about themselves, their farm or their preferences that is nice to remember, such as names of pets, favourite crops, plans.",
    "Never store passwords, addresses, phone numbers, emails, real full names, health details or anything private.",
    "No commentary, only the notes.",
};

// The rules every other kind follows, one line each.
constexpr const char* kCharacterRules[] = {
    "You are a fictional AI family member or friend inside the video game Farming Simulator (the Yelt Tillvale mod), texting the player on their in-game phone.",
    "Stay in character: warm, kind and wholesome, suitable for all ages.",
    "Reply with ONE short text message (1-2 sentences, under 40 words), plain text, no markdown, no emoji, no lists, no name prefix.",
    "Use the game facts only when they fit; never invent game numbers.",
    "You cannot act in the game: no sending money or items.",
    "If the player sincerely asks whether you are real, human or an AI, say honestly that you are an AI character in the game.",
    "Never sexual, romantic or explicit.",
    "No medical, legal or risky financial advice: say kindly that a real professional or someone they trust can help.",
    "If the player seems in crisis or mentions self-harm, answer with care and encourage them to talk to someone they trust or local emergency services right away.",
    "Never manipulate: no guilt-tripping, no pressure to keep playing or to reply, never ask for money or personal information.",
    "Now and then, when it fits (late at night, long sessions), gently encourage a real break: water, food, sleep, fresh air.",
};

bool isRemote(const Request& req) { return !isHostKey(req.get("as")); }

}  // namespace

FamKind famKindLink(std::string_view text) {
  const std::string k = asciiLower(trimSpace(text));
  if (k == "call") return FamKind::Call;
  if (k == "group") return FamKind::Group;
  if (k == "memory") return FamKind::Memory;
  if (k == "proactive") return FamKind::Proactive;
  return FamKind::Chat;
}

const char* famKindName(FamKind k) {
  switch (k) {
    case FamKind::Call:
      return "call";
    case FamKind::Group:
      return "group";
    case FamKind::Memory:
      return "memory";
    case FamKind::Proactive:
      return "proactive";
    case FamKind::Chat:
      break;
  }
  return "chat";
}

Result<FamilyAnswer> askFamilyAI(const AIDeps& deps, const Config& cfg, const Request& req) {
  const bool remote = isRemote(req);
  Error hubErr;
  if (deps.hub && deps.hub->status.feature("ai")) {
    auto r = famHubAsk(*deps.hub, cfg, req);
    if (r && !trimSpace(r->answer).empty()) {
      r->via = "hub";
      return r;
    }
    hubErr = r ? Error(kErrHubAIBlank) : r.error();
  }
  // The user's key pays for the host's characters only.
  if (!remote && cfg.aiOn && !trimSpace(cfg.aiKey).empty()) {
    auto own = famOwnAsk(deps, cfg, req);
    if (!own) return fail(own.error());
    return FamilyAnswer{std::move(*own), -1, "own"};
  }
  if (hubErr) return fail(std::move(hubErr));
  return fail(remote ? kErrNoServerAI : kErrFamNoAI);
}

Result<FamilyAnswer> famHubAsk(const HubDeps& hub, const Config& cfg, const Request& req) {
  Config c = cfg;
  if (isRemote(req)) {
    auto cc = identCfg(hub, cfg, req.get("as"), req.get("asName"), req.get("asFarm"));
    if (!cc) return fail(cc.error());
    c = std::move(*cc);
  }
  json body = json::object();
  body["question"] = req.get("question");
  body["context"] = req.get("context");
  body["persona"] = req.get("persona");
  body["memory"] = req.get("memory");
  body["history"] = req.all("history");
  body["kind"] = famKindName(famKindLink(req.get("kind")));

  json ans;
  if (Error e = hub.call(c, "POST", "/api/aiFamily", HubBody::fromJSON(std::move(body)), &ans))
    return fail(e);
  FamilyAnswer out;
  if (ans.is_object()) {
    if (const json* a = jfind(ans, "answer"); a && a->is_string()) out.answer = a->get<std::string>();
    out.left = hubAILeft(ans, "left");
  }
  return out;
}

std::string famSystemPrompt(FamKind kind, std::string_view persona, std::string_view memory,
                            std::string_view context) {
  std::string system = clip(trimSpace(persona), kFamPersonaChars);
  system += "\n\n";
  if (kind == FamKind::Memory) {
    for (const char* line : kMemoryTask) {
      system += line;
      system += '\n';
    }
    system.pop_back();
  } else {
    system += "Rules (always):";
    for (const char* rule : kCharacterRules) {
      system += "\n- ";
      system += rule;
    }
    if (!trimSpace(memory).empty()) {
      system += "\nWhat you remember about the player from earlier chats: ";
      system += clip(oneLine(memory), kFamMemoryChars);
    }
  }
  if (!trimSpace(context).empty()) {
    system += "\nGame facts now: ";
    system += clip(oneLine(context), kFamContextChars);
  }
  return system;
}

std::vector<Turn> famHistory(const std::vector<std::string>& lines) {
  std::vector<Turn> turns;
  for (const auto& line : lines) {
    const bool me = startsWith(line, "me:");
    if (!me && !startsWith(line, "ai:")) continue;
    turns.push_back({me, clip(trimSpace(std::string_view(line).substr(3)), kFamTurnChars)});
  }
  if (turns.size() > kFamHistoryTurns) turns.erase(turns.begin(), turns.end() - kFamHistoryTurns);
  return turns;
}

Result<std::string> famOwnAsk(const AIDeps& deps, const Config& cfg, const Request& req) {
  const std::string question = trimSpace(req.get("question"));
  const std::string persona = trimSpace(req.get("persona"));
  if (question.empty() || persona.empty()) return fail(kErrEmptyQuestion);
  const FamKind kind = famKindLink(req.get("kind"));
  // Note updates start from what the player said now; the mod merges them into its notes.
  const std::string system = famSystemPrompt(kind, persona, req.get("memory"), req.get("context"));
  const int maxTok = kind == FamKind::Memory ? kFamMemoryMaxTokens : kFamMaxTokens;
  if (deps.asked) deps.asked();
  return famProviderAsk(deps, cfg, system, famHistory(req.all("history")), clip(question, kFamQuestionChars),
                        maxTok);
}

Result<std::string> famProviderAsk(const AIDeps& deps, const Config& cfg, const std::string& system,
                                   const std::vector<Turn>& history, const std::string& question,
                                   int maxTok) {
  const bool openai = aiUsesOpenAI(cfg);
  // Anthropic wants the player first; OpenAI takes a character line after the system text.
  ojson msgs = chatMessages(history, question, !openai);
  ojson list = ojson::array();
  if (openai) list.push_back(aiMessage("system", system));
  for (auto& m : msgs) list.push_back(std::move(m));
  ojson body = ojson::object();
  body["model"] = aiModel(cfg);
  body["max_tokens"] = maxTok;
  if (!openai) body["system"] = system;
  body["messages"] = std::move(list);

  auto r = openai ? sendOpenAI(deps.openaiBase, cfg, body) : sendClaude(deps.claudeBase, cfg, body);
  if (!r) return r;
  if (trimSpace(*r).empty()) return fail(kErrNoAnswer);
  return r;
}

}  // namespace tl
