#include "ai/assistant.h"

#include <mutex>
#include <utility>

#include "core/env.h"
#include "core/text.h"
#include "ai/family.h"
#include "core/numfmt.h"

namespace tl {

namespace {

constexpr const char* kClaudeModel = "claude-haiku-4-5-20251001";
constexpr const char* kOpenAIModel = "gpt-4o-mini";
constexpr const char* kAnthropicVersion = "2023-06-01";

// Keys shorter than this are not real provider keys; scrubbing them would mangle ordinary text.
constexpr size_t kMinScrubbedKey = 8;

// The runs of markdown markers that plain() deletes: * _ ` # >.
bool isMarkdownMarker(char c) { return c == '*' || c == '_' || c == '`' || c == '#' || c == '>'; }

bool isOpenAI(const Config& cfg) { return cfg.aiProvider == "openai"; }

Error badShape() { return Error("the AI service sent an answer in an unexpected form"); }

// Every occurrence of from replaced by to, in one linear pass (answers may be megabytes long).
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s.substr(at));
  return out;
}

// A provider may echo what it was sent; the key must never reach the log, the phone or an error.
std::string withoutKey(std::string text, const std::string& key) {
  if (runeCount(key) < kMinScrubbedKey) return text;
  return replaceAll(text, key, "***");
}

Result<std::string> scrubbed(Result<std::string> r, const std::string& key) {
  if (r) return withoutKey(std::move(*r), key);
  Error e(withoutKey(r.error().message(), key), r.error().kind());
  return fail(std::move(e));
}

ojson message(std::string_view role, std::string_view content) {
  ojson m = ojson::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

// A member that may be absent or null (both read as missing); present members must have the
// expected type, as a typed decoder would insist.
const json* member(const json& obj, std::string_view key) {
  const json* v = jfind(obj, key);
  return (v && !v->is_null()) ? v : nullptr;
}

// The text of a string member: "" when missing, an error when of another type.
Result<std::string> textMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return fail(badShape());
  return v->get<std::string>();
}

}  // namespace

std::string aiModel(const Config& cfg) {
  if (!trimSpace(cfg.aiModel).empty()) return cfg.aiModel;
  return isOpenAI(cfg) ? kOpenAIModel : kClaudeModel;
}

std::vector<Turn> parseHistory(const std::vector<std::string>& lines) {
  std::vector<Turn> turns;
  for (const auto& line : lines) {
    if (startsWith(line, "me:")) {
      turns.push_back({true, trimSpace(std::string_view(line).substr(3))});
    } else if (startsWith(line, "ai:")) {
      turns.push_back({false, trimSpace(std::string_view(line).substr(3))});
    }
  }
  if (turns.size() > kAIHistoryTurns) turns.erase(turns.begin(), turns.end() - kAIHistoryTurns);
  return turns;
}

std::string systemPrompt(std::string_view persona, std::string_view context) {
  if (!trimSpace(persona).empty()) return clip(persona, kAIPersonaChars) + "\n" + kPersonaRules;
  static constexpr const char* kParts[] = {
      "You are Yelt AI, the assistant app on a phone inside the video game Farming Simulator 25 (the Yelt "
      "Tillvale mod).",
      "The player is chatting with you from inside the game. Be friendly, casual and helpful, like a farmer "
      "buddy who knows the game well.",
      "Keep answers short: 1-4 sentences, under 80 words, plain text only (no markdown, no lists, no emoji).",
      "Use the live game facts below when they matter: they are the truth about the player's farm right now. "
      "Don't invent game numbers you weren't given.",
      "General questions (real world, jokes, advice) are fine too: answer them briefly.",
  };
  std::string out;
  for (const char* part : kParts) {
    out += part;
    out += '\n';
  }
  out += "\nGame facts right now:\n";
  out += clip(context, kAIContextChars);
  return out;
}

Result<std::string> askAI(const AIDeps& deps, const Config& cfg, const Request& req) {
  if (!cfg.aiOn || trimSpace(cfg.aiKey).empty()) return fail(kAIOff);
  std::string question = trimSpace(req.get("question"));
  if (question.empty()) return fail("empty question");
  std::vector<Turn> turns = parseHistory(req.all("history"));
  std::string system = systemPrompt(req.get("persona"), req.get("context"));
  if (deps.asked) deps.asked();
  if (isOpenAI(cfg)) return askOpenAI(deps.openaiBase, cfg, system, turns, question);
  return askClaude(deps.claudeBase, cfg, system, turns, question);
}

Result<std::string> askClaude(const std::string& base, const Config& cfg, const std::string& system, const std::vector<Turn>& history,
                              const std::string& question) {
  // Anthropic wants alternating roles starting with the player: a leading assistant line is
  // dropped and lines of the same role in a row are joined.
  struct Msg {
    std::string role, content;
  };
  std::vector<Msg> msgs;
  for (const auto& t : history) {
    std::string role = t.me ? "user" : "assistant";
    if (msgs.empty() && !t.me) continue;
    if (!msgs.empty() && msgs.back().role == role) {
      msgs.back().content += "\n" + t.text;
    } else {
      msgs.push_back({std::move(role), t.text});
    }
  }
  if (!msgs.empty() && msgs.back().role == "user") {
    msgs.back().content += "\n" + question;
  } else {
    msgs.push_back({"user", question});
  }

  ojson list = ojson::array();
  for (const auto& m : msgs) list.push_back(message(m.role, m.content));
  ojson body = ojson::object();
  body["model"] = aiModel(cfg);
  body["max_tokens"] = kAIMaxTokens;
  body["system"] = system;
  body["messages"] = std::move(list);

  const std::string key = trimSpace(cfg.aiKey);
  json out;
  Error err = postJSON(base + "/v1/messages",
                       {{"anthropic-version", kAnthropicVersion}, {"x-api-key", key}}, body, out);
  auto read = [&]() -> Result<std::string> {
    if (err) return fail(err);
    if (out.is_null()) return std::string();
    if (!out.is_object()) return fail(badShape());
    const json* content = member(out, "content");
    if (!content) return std::string();
    if (!content->is_array()) return fail(badShape());
    std::string text;
    for (const auto& entry : *content) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) return fail(badShape());
      auto type = textMember(entry, "type");
      auto part = textMember(entry, "text");
      if (!type || !part) return fail(badShape());
      if (*type == "text") text += *part;
    }
    return plain(text);
  };
  return scrubbed(read(), key);
}

Result<std::string> askOpenAI(const std::string& base, const Config& cfg, const std::string& system, const std::vector<Turn>& history,
                              const std::string& question) {
  ojson list = ojson::array();
  list.push_back(message("system", system));
  for (const auto& t : history) list.push_back(message(t.me ? "user" : "assistant", t.text));
  list.push_back(message("user", question));
  ojson body = ojson::object();
  body["model"] = aiModel(cfg);
  body["max_tokens"] = kAIMaxTokens;
  body["messages"] = std::move(list);

  const std::string key = trimSpace(cfg.aiKey);
  json out;
  Error err = postJSON(base + "/v1/chat/completions", {{"Authorization", "Bearer " + key}}, body, out);
  auto read = [&]() -> Result<std::string> {
    if (err) return fail(err);
    if (out.is_null()) return fail("no answer");
    if (!out.is_object()) return fail(badShape());
    const json* choices = member(out, "choices");
    if (choices && !choices->is_array()) return fail(badShape());
    if (!choices || choices->empty()) return fail("no answer");
    const json& first = (*choices)[0];
    if (first.is_null()) return std::string();
    if (!first.is_object()) return fail(badShape());
    const json* msg = member(first, "message");
    if (!msg) return std::string();
    if (!msg->is_object()) return fail(badShape());
    auto content = textMember(*msg, "content");
    if (!content) return fail(content.error());
    return plain(*content);
  };
  return scrubbed(read(), key);
}

Error postJSON(const std::string& url, const Headers& headers, const ojson& body, json& out,
               std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = timeout;
  req.maxBody = kAIMaxAnswer;
  req.body = dumpJSON(body);
  auto set = [&](const std::string& name, const std::string& value) {
    std::erase_if(req.headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
    req.headers.emplace_back(name, value);
  };
  set("Content-Type", "application/json");
  set("User-Agent", kUserAgent);
  for (const auto& [name, value] : headers) set(name, value);

  auto res = httpDo(req);
  if (!res) return res.error();
  if (res->status == 200) {
    auto parsed = parseJSON(res->body);
    if (!parsed) return parsed.error();
    out = std::move(*parsed);
    return {};
  }
  std::string msg;
  if (auto parsed = parseJSON(res->body); parsed && parsed->is_object()) {
    if (const json* e = jfind(*parsed, "error"); e && e->is_object()) msg = jstrOr(*e, "message");
  }
  if (!msg.empty()) return errorf("HTTP {}: {}", res->status, outsideText(msg));
  return errorf("HTTP {}", res->status);
}

std::string plain(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (!isMarkdownMarker(c)) s += c;
  }
  // The typographic characters are all U+20xx, encoded as E2 80 xx.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80') {
      const char* to = nullptr;
      switch (static_cast<unsigned char>(s[i + 2])) {
        case 0x98:  // ‘
        case 0x99:  // ’
          to = "'";
          break;
        case 0x9C:  // “
        case 0x9D:  // ”
          to = "\"";
          break;
        case 0x94:  // —
          to = " - ";
          break;
        case 0x93:  // –
          to = "-";
          break;
        case 0xA6:  // …
          to = "...";
          break;
      }
      if (to) {
        out += to;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return trimSpace(oneLine(out));
}

void registerAIRequests(RequestTable& table, const AIDeps& deps) {
  table.setAI(AIProvider::Own, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
    auto r = askAI(deps, ctx.cfg, req);
    if (!r) return r.error();
    res.add("answer", *r);
    return Error();
  });
  table.setAI(AIProvider::Family, [](const RequestContext& ctx, const Request& req, Response& res) {
    auto r = askFamilyAI(ctx.cfg, req);
    if (!r) return r.error();
    if (!r->via.empty()) res.add("via", r->via);
    res.add("answer", r->answer);
    if (r->left >= 0) res.add("left", formatInt(r->left));
    return Error();
  });
}

}  // namespace tl
