// Opening the control panel in the user's browser with nothing worth stealing in sight. The
// browser is started on an owner-only page in the settings folder, so a command line shows only
// that file's name. The page forwards the browser to the panel with a one-time login in the
// address's fragment (which browsers never send to a server); the panel's script spends it at
// once for a session of its own, and an unused login lapses after two minutes.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"

namespace tl {

// The fragment that hands a login to the panel's page: "login=<login>", or "<page>&login=<login>"
// to show one of its pages (such as "call").
std::string loginFragment(std::string_view login, std::string_view page);
// The forwarding page for the panel at panelURL (such as "http://127.0.0.1:47321/").
std::string loginPageHTML(std::string_view panelURL, std::string_view login, std::string_view page);
// Whether name is one of the forwarding pages' files ("panel-login-<hex>.html").
bool isLoginPageName(std::string_view name);
// Writes the forwarding page into a new owner-only file of that name in dir and returns its
// path: created exclusively, never through a link, so a name planted by someone else is refused.
// The older ones, whose logins have lapsed, are removed first.
Result<std::filesystem::path> writeLoginPage(const std::filesystem::path& dir, std::string_view panelURL,
                                             std::string_view login, std::string_view page, const TimeSource& clock);
// Removes forwarding pages whose logins were spent or lapsed (PanelAccess::takeReleasedPages).
void removeLoginPages(const std::vector<std::filesystem::path>& pages);
// Removes the forwarding pages in dir whose logins have lapsed, also those of earlier runs.
void sweepLoginPages(const std::filesystem::path& dir, const TimeSource& clock);
// What a running panel answers a second start: a one-time login, and its forwarding page when
// that program could write one ("" otherwise).
struct AskedLogin {
  std::string login;
  std::filesystem::path file;
};
// Asks the panel running at addr for a one-time login, sending the panel key in the header. Only
// for a panel that proved it knows the key (panelKnowsKey), so the key never reaches another.
Result<AskedLogin> askPanelLogin(const std::string& addr, const std::string& key);

}  // namespace tl
