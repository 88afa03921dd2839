#include "panel/signin.h"

#include <initializer_list>
#include <optional>

#include "core/config.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/client.h"
#include "hub/status.h"
#include "panel/api.h"

namespace tl {

namespace {

constexpr const char* kNoServer = "type the server address first";
constexpr const char* kAnswerWrong = "the server didn't answer right";
constexpr const char* kStartAgain = "start again";
constexpr const char* kStrangeAddress = "the server sent a strange address";
constexpr const char* kTooLong = "that took too long - press Sign in again";

// The members of a request body or a hub answer, read by name. Keys of hub answers have no fixed
// letter case. A member of the wrong type makes the whole object unreadable; null counts as absent.
class Members {
 public:
  explicit Members(const json& obj) : obj_(obj), ok_(obj.is_object()) {}
  bool ok() const { return ok_; }
  std::string text(std::string_view key) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return ok_ = false, std::string();
    return v->get<std::string>();
  }
  bool flag(std::string_view key) {
    const json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) return ok_ = false;
    return v->get<bool>();
  }

 private:
  const json* find(std::string_view key) const {
    if (!ok_) return nullptr;
    const json* v = jfind(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  const json& obj_;
  bool ok_;
};

SignInAnswer ok(json body) { return {200, std::move(body), {}}; }
SignInAnswer failed(std::string_view error) { return ok({{"state", "failed"}, {"error", error}}); }
SignInAnswer refused(int status, std::string text) { return {status, nullptr, std::move(text)}; }

// The posted body as an object; nullopt when it does not decode.
std::optional<json> requestBody(std::string_view body) {
  if (body.size() > kMaxSignInBody) return std::nullopt;
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A settings record holding only the hub address: calls made with it carry no Authorization.
Config bareConfig(const std::string& server) {
  Config c = emptyConfig();
  c.hubURL = server;
  return c;
}

// One hub call whose answer must be a JSON object.
Result<json> callHub(const PanelDeps& d, const Config& c, std::string_view method, const std::string& path,
                     HubBody body = HubBody::none()) {
  json out;
  if (auto err = hubDo(d.services.hubCAFile, c, method, path, body, &out)) return fail(err);
  if (out.is_null()) out = json::object();
  if (!out.is_object()) return fail(kErrBadAnswer);
  return out;
}

// The account of a login, link-poll or Discord answer; nullopt when a member has the wrong type.
std::optional<HubAccount> accountOf(const json& answer) {
  Members m(answer);
  HubAccount a{m.text("token"), m.text("id"), m.text("code"), m.text("name"), m.text("farm"), m.text("discord")};
  if (!m.ok()) return std::nullopt;
  return a;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

void openIfBrowsable(const PanelDeps& d, const std::string& url) {
  if (browsableAddress(url)) d.actions.openBrowser(url);
}

}  // namespace

bool browsableAddress(std::string_view url) {
  size_t scheme = startsWithFold(url, "http://") ? 7 : startsWithFold(url, "https://") ? 8 : 0;
  if (scheme == 0 || url.size() == scheme) return false;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f || ch == '"' || ch == '\'') return false;
  return true;
}

void signIn(const PanelDeps& d, const HubAccount& a, const std::string& server) {
  (void)d.state.editConfig([&](Config& c) {
    c.hubToken = a.token;
    c.hubID = a.id;
    c.hubCode = a.code;
    c.hubFor = server;
    c.hubName = a.name;
    c.playerName = a.name;
    c.hubDiscord = a.discord;
    if (!a.farm.empty()) c.farmName = a.farm;
  });
  d.actions.hostAccountChanged();
  {
    Lock l(d.signin.mu);
    d.signin.webPoll.clear();
    d.signin.discordPoll.clear();
    d.signin.discord.clear();
  }
  d.state.logf("signed in to the Hub as {} ({})", a.name, a.code);
  d.hub.wake.post();
}

SignInAnswer passwordSignIn(const PanelDeps& d, std::string_view body) {
  auto req = requestBody(body);
  if (!req) return refused(400, "bad request");
  Members m(*req);
  std::string login = m.text("login"), password = m.text("password");
  if (!m.ok()) return refused(400, "bad request");

  const std::string server = hubURL(d.state.config());
  if (server.empty()) return ok({{"ok", false}, {"error", kNoServer}});
  auto ans = callHub(d, bareConfig(server), "POST", "/api/login",
                     HubBody::fromJSON({{"login", login}, {"password", password}}));
  if (!ans) return ok({{"ok", false}, {"error", ans.error().message()}});
  auto acc = accountOf(*ans);
  if (!acc) return ok({{"ok", false}, {"error", kErrBadAnswer}});
  if (acc->token.empty()) return ok({{"ok", false}, {"error", kAnswerWrong}});
  signIn(d, *acc, server);
  return ok({{"ok", true}, {"name", acc->name}});
}

SignInAnswer webSignIn(const PanelDeps& d, std::string_view body) {
  auto req = requestBody(body);
  if (!req) return refused(400, "bad request");
  Members m(*req);
  std::string step = m.text("step");
  if (!m.ok()) return refused(400, "bad request");

  const std::string server = hubURL(d.state.config());
  if (server.empty()) return failed(kNoServer);
  if (step != "start" && step != "poll") return refused(400, "bad step");
  const Config bare = bareConfig(server);

  if (step == "start") {
    auto ans = callHub(d, bare, "POST", "/api/link/start", HubBody::fromJSON(json::object()));
    if (!ans) return failed(ans.error().message());
    Members a(*ans);
    std::string code = a.text("code"), poll = a.text("poll"), url = a.text("url");
    if (!a.ok()) return failed(kErrBadAnswer);
    // Only the hub's own pages: anything else becomes its page for the code.
    if (!url.starts_with(server + "/") || !browsableAddress(url))
      url = server + "/app#/link/" + pathEscape(code);
    {
      // An answer without a poll id leaves none: the next poll asks to start again.
      Lock l(d.signin.mu);
      d.signin.webPoll = poll;
    }
    openIfBrowsable(d, url);
    return ok({{"state", "waiting"}, {"url", url}, {"code", code}});
  }

  std::string poll;
  {
    Lock l(d.signin.mu);
    poll = d.signin.webPoll;
  }
  if (poll.empty()) return failed(kStartAgain);
  auto ans = callHub(d, bare, "GET", "/api/link/poll?id=" + queryEscape(poll));
  if (!ans) return failed(ans.error().message());
  Members a(*ans);
  std::string state = a.text("state");
  auto acc = accountOf(*ans);
  if (!a.ok() || !acc) return failed(kErrBadAnswer);
  if (state == "ready") {
    if (acc->token.empty()) {
      Lock l(d.signin.mu);
      if (d.signin.webPoll == poll) d.signin.webPoll.clear();
      return failed(kAnswerWrong);
    }
    signIn(d, *acc, server);  // clears the poll id
    return ok({{"state", "done"}, {"name", acc->name}});
  }
  if (state == "expired") return failed(kTooLong);
  return ok({{"state", "waiting"}});
}

namespace {

// The Discord sign-in's first step: the hub's address for the browser, opened here.
SignInAnswer discordStart(const PanelDeps& d, const Config& cfg, const Config& bare, bool connect) {
  // Linking Discord to the account signed in here: the call carries its Authorization.
  const bool linking = connect && !hubToken(cfg).empty();
  auto ans = callHub(d, linking ? cfg : bare, "POST", "/api/discord/start", HubBody::fromJSON(json::object()));
  if (!ans) return failed(ans.error().message());
  Members a(*ans);
  std::string url = a.text("url"), poll = a.text("poll"), code = a.text("code");
  if (!a.ok()) return failed(kErrBadAnswer);
  if (!browsableAddress(url)) return failed(kStrangeAddress);
  {
    // As for the website: without a poll id the next poll asks to start again.
    Lock l(d.signin.mu);
    d.signin.discordPoll = poll;
    d.signin.discord.clear();
  }
  d.actions.openBrowser(url);
  return ok({{"state", "waiting"}, {"url", url}, {"code", code}});
}

// The Discord sign-in's poll id and the Discord name a "choose" answer left.
struct DiscordWait {
  std::string poll, discord;
};

// The last step after "choose": an account made with the user name and farm the player chose.
SignInAnswer discordFinish(const PanelDeps& d, const Config& bare, const std::string& server, const DiscordWait& w,
                           const std::string& name, const std::string& farm) {
  auto ans = callHub(d, bare, "POST", "/api/discord/finish",
                     HubBody::fromJSON({{"id", w.poll}, {"name", name}, {"farm", farm}}));
  if (!ans) return failed(ans.error().message());
  auto acc = accountOf(*ans);
  if (!acc) return failed(kErrBadAnswer);
  if (acc->token.empty()) return failed(kAnswerWrong);
  acc->farm = farm;
  acc->discord = w.discord;
  signIn(d, *acc, server);
  return ok({{"state", "done"}, {"name", acc->name}});
}

// A poll: still waiting, Discord linked to the account here, signed in to the Discord name's
// account, or a Discord name that needs a user name and farm first.
SignInAnswer discordPoll(const PanelDeps& d, const Config& bare, const std::string& server, const DiscordWait& w) {
  auto ans = callHub(d, bare, "GET", "/api/discord/poll?id=" + queryEscape(w.poll));
  if (!ans) return failed(ans.error().message());
  Members a(*ans);
  std::string state = a.text("state"), error = a.text("error"), suggest = a.text("suggest");
  bool connected = a.flag("connected"), account = a.flag("account");
  auto acc = accountOf(*ans);
  if (!a.ok() || !acc) return failed(kErrBadAnswer);
  if (state != "ready") return ok({{"state", state}, {"error", error}});

  if (connected) {
    (void)d.state.editConfig([&](Config& c) { c.hubDiscord = acc->discord; });
    {
      Lock l(d.signin.mu);
      d.signin.discordPoll.clear();
      d.signin.discord.clear();
    }
    d.state.logf("Discord {} connected to your Hub account", acc->discord);
    return ok({{"state", "done"}, {"discord", acc->discord}});
  }
  if (account && !acc->token.empty()) {
    signIn(d, *acc, server);
    return ok({{"state", "done"}, {"name", acc->name}, {"discord", acc->discord}});
  }
  // A Discord name without an account here yet (or an account answered without its token): the
  // panel asks for a user name and farm.
  {
    Lock l(d.signin.mu);
    d.signin.discord = acc->discord;
  }
  return ok({{"state", "choose"}, {"discord", acc->discord}, {"suggest", suggest}});
}

}  // namespace

SignInAnswer discordSignIn(const PanelDeps& d, std::string_view body) {
  auto req = requestBody(body);
  if (!req) return refused(400, "bad request");
  Members m(*req);
  std::string step = m.text("step"), name = m.text("name"), farm = m.text("farm");
  bool connect = m.flag("connect");
  if (!m.ok()) return refused(400, "bad request");

  const Config cfg = d.state.config();
  const std::string server = hubURL(cfg);
  if (server.empty()) return failed(kNoServer);
  if (step != "start" && step != "poll" && step != "finish") return refused(400, "bad step");
  const Config bare = bareConfig(server);
  if (step == "start") return discordStart(d, cfg, bare, connect);

  DiscordWait w;
  {
    Lock l(d.signin.mu);
    w.poll = d.signin.discordPoll;
    w.discord = d.signin.discord;
  }
  if (w.poll.empty()) return failed(kStartAgain);
  if (step == "finish") return discordFinish(d, bare, server, w, name, farm);
  return discordPoll(d, bare, server, w);
}

}  // namespace tl
