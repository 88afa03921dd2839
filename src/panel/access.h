// Who may use the control panel. Two credentials open it, both sent in the Authorization header
// as "Bearer <secret>" and never in an address or a cookie (a cookie reaches every port of
// 127.0.0.1, an address lands in command lines and the browser's history):
// - the panel key of panel.key, for tools and for a second start of the program;
// - a session secret, which a browser gets in exchange for a one-time login that the program
//   hands it when it opens the panel. The page keeps it in its own origin's storage.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "platform/clock.h"

namespace tl {

// The header that carries a credential, and its scheme.
inline constexpr std::string_view kAuthHeader = "Authorization";
inline constexpr std::string_view kAuthScheme = "Bearer";

// A one-time login is spent by its first use and lapses after this time unused.
inline constexpr auto kLoginLifetime = std::chrono::minutes(2);
// Logins waiting to be used at most; a newer one pushes out the oldest.
inline constexpr size_t kMaxLogins = 8;
// A session ends after this long unused (the panel's page asks every few seconds while open)...
inline constexpr auto kSessionIdle = std::chrono::hours(24 * 7);
// ...and at most this many live at once; a new one pushes out the one unused for longest.
inline constexpr size_t kMaxSessions = 16;

class PanelAccess {
 public:
  // key: the panel key ("" opens nothing with a key). clock must outlive this object.
  PanelAccess(std::string key, const TimeSource& clock);

  // A fresh one-time login (64 hex digits); "" when no random numbers are at hand.
  std::string newLogin();
  // Ties the forwarding page that hands login to a browser to that login: from the moment the
  // login is spent, lapses or is pushed out, takeReleasedPages hands the file back for removal.
  // A login no longer waiting gets its page released at once.
  void tiePage(std::string_view login, std::filesystem::path page);
  // The pages of logins that were spent, lapsed or pushed out since the last call (lapsed ones
  // are looked for now). The caller removes them, outside this object's lock.
  std::vector<std::filesystem::path> takeReleasedPages();
  // Spends a one-time login for a new session secret; nullopt when the login is unknown,
  // already used or lapsed.
  std::optional<std::string> redeem(std::string_view login);
  // Whether a request's Authorization header carries the panel key or a live session; a session
  // used stays alive.
  bool allows(std::string_view authorization);

 private:
  struct Secret {
    std::string value;
    SteadyTime at;                // a login's expiry, a session's last use
    std::filesystem::path page;  // a login's forwarding page, if any
  };
  // Drops the lapsed logins, keeping their pages for release.
  void dropLapsed(SteadyTime now) TL_REQUIRES(mu_);
  void release(Secret& login) TL_REQUIRES(mu_);
  const std::string key_;
  const TimeSource& clock_;
  Mutex mu_;
  std::vector<Secret> logins_ TL_GUARDED_BY(mu_);
  std::vector<Secret> sessions_ TL_GUARDED_BY(mu_);
  std::vector<std::filesystem::path> released_ TL_GUARDED_BY(mu_);
};

// The secret of an Authorization header "Bearer <secret>" (the scheme in any case); "" for any
// other form.
std::string bearerOf(std::string_view authorization);

}  // namespace tl
