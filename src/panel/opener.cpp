#include "panel/opener.h"

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "panel/access.h"
#include "panel/guard.h"
#include "panel/server.h"
#include "platform/private_file.h"

namespace tl {

namespace {

constexpr std::string_view kPrefix = "panel-login-", kSuffix = ".html";
// Forwarding pages older than this hold only lapsed logins.
constexpr auto kPageMaxAge = std::chrono::duration_cast<std::chrono::seconds>(kLoginLifetime) + std::chrono::seconds(60);
constexpr auto kAskTimeout = std::chrono::seconds(3);

std::string attrEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string loginFragment(std::string_view login, std::string_view page) {
  std::string f = page.empty() ? std::string() : std::string(page) + "&";
  return f + "login=" + std::string(login);
}

std::string loginPageHTML(std::string_view panelURL, std::string_view login, std::string_view page) {
  const std::string url = attrEscape(std::string(panelURL) + "#" + loginFragment(login, page));
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tillvale Link</title>\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n"
         "</head><body><p>Opening the Tillvale Link control panel... If it does not open, <a href=\"" + url +
         "\">open it here</a> within two minutes.</p></body></html>\n";
}

bool isLoginPageName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void removeLoginPages(const std::vector<std::filesystem::path>& pages) {
  for (const auto& p : pages) {
    std::error_code ec;
    std::filesystem::remove(p, ec);  // gone already (the player removed it) is fine
  }
}

void sweepLoginPages(const std::filesystem::path& dir, const TimeSource& clock) {
  ignore(sweepOwnFiles(dir, isLoginPageName, kPageMaxAge, clock));
}

Result<std::filesystem::path> writeLoginPage(const std::filesystem::path& dir, std::string_view panelURL,
                                             std::string_view login, std::string_view page, const TimeSource& clock) {
  // Left over by earlier openings (also of runs that were killed): their logins have lapsed.
  sweepLoginPages(dir, clock);
  std::string id = randomHex(8);
  if (id.empty()) return fail("no random numbers for the panel's login page");
  auto file = dir / (std::string(kPrefix) + id + std::string(kSuffix));
  if (auto err = platform::createPrivateFile(file, loginPageHTML(panelURL, login, page)))
    return fail(wrap(err, "the panel's login page"));
  return file;
}

Result<AskedLogin> askPanelLogin(const std::string& addr, const std::string& key) {
  HttpRequest r;
  r.method = "POST";
  r.url = "http://" + panelAddress(addr) + "/api/login/new";
  r.headers.emplace_back(std::string(kAuthHeader), std::string(kAuthScheme) + " " + key);
  r.timeout = kAskTimeout;
  r.maxBody = 4096;
  r.followRedirects = false;
  auto res = httpDo(r);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail("the running panel answered " + std::to_string(res->status));
  auto j = parseJSON(res->body);
  AskedLogin out;
  out.login = j && j->is_object() ? jstrOr(*j, "login") : std::string();
  if (out.login.empty()) return fail("the running panel sent no login");
  if (std::string file = jstrOr(*j, "file"); !file.empty()) out.file = pathFromUTF8(file);
  return out;
}

}  // namespace tl
