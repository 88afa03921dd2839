#include "panel/access.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "panel/guard.h"

namespace tl {

namespace {

constexpr size_t kSecretBytes = 32;

// The index of the first entry whose value equals secret, or -1. Every entry is compared in
// constant time, so the time taken tells nothing of how close a guess came.
template <class List>
ptrdiff_t findSecret(const List& list, std::string_view secret) {
  ptrdiff_t found = -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (keyMatches(secret, list[i].value) && found < 0) found = ptrdiff_t(i);
  return found;
}

}  // namespace

PanelAccess::PanelAccess(std::string key, const TimeSource& clock) : key_(std::move(key)), clock_(clock) {}

std::string PanelAccess::newLogin() {
  std::string login = randomHex(kSecretBytes);
  if (login.empty()) return {};
  const SteadyTime now = clock_.steadyNow();
  Lock l(mu_);
  dropLapsed(now);
  if (logins_.size() >= kMaxLogins) {
    release(logins_.front());
    logins_.erase(logins_.begin());
  }
  logins_.push_back({login, now + kLoginLifetime, {}});
  return login;
}

void PanelAccess::tiePage(std::string_view login, std::filesystem::path page) {
  Lock l(mu_);
  dropLapsed(clock_.steadyNow());
  ptrdiff_t i = findSecret(logins_, login);
  if (i < 0) released_.push_back(std::move(page));
  else logins_[size_t(i)].page = std::move(page);
}

std::vector<std::filesystem::path> PanelAccess::takeReleasedPages() {
  const SteadyTime now = clock_.steadyNow();
  Lock l(mu_);
  dropLapsed(now);
  return std::exchange(released_, {});
}

void PanelAccess::release(Secret& login) {
  if (!login.page.empty()) released_.push_back(std::move(login.page));
  login.page.clear();
}

void PanelAccess::dropLapsed(SteadyTime now) {
  // A loop rather than erase_if: the thread-safety analysis sees no lock held inside a lambda.
  for (Secret& s : logins_)
    if (s.at <= now) release(s);
  std::erase_if(logins_, [now](const Secret& s) { return s.at <= now; });
}

std::optional<std::string> PanelAccess::redeem(std::string_view login) {
  if (login.empty()) return std::nullopt;
  std::string session = randomHex(kSecretBytes);
  if (session.empty()) return std::nullopt;
  const SteadyTime now = clock_.steadyNow();
  Lock l(mu_);
  dropLapsed(now);
  ptrdiff_t i = findSecret(logins_, login);
  if (i < 0) return std::nullopt;
  release(logins_[size_t(i)]);
  logins_.erase(logins_.begin() + i);
  std::erase_if(sessions_, [now](const Secret& s) { return now - s.at >= kSessionIdle; });
  if (sessions_.size() >= kMaxSessions)
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const Secret& a, const Secret& b) { return a.at < b.at; }));
  sessions_.push_back({session, now});
  return session;
}

bool PanelAccess::allows(std::string_view authorization) {
  std::string secret = bearerOf(authorization);
  if (secret.empty()) return false;
  if (keyMatches(secret, key_)) return true;
  const SteadyTime now = clock_.steadyNow();
  Lock l(mu_);
  std::erase_if(sessions_, [now](const Secret& s) { return now - s.at >= kSessionIdle; });
  ptrdiff_t i = findSecret(sessions_, secret);
  if (i < 0) return false;
  sessions_[size_t(i)].at = now;
  return true;
}

std::string bearerOf(std::string_view authorization) {
  std::string h = trimSpace(authorization);
  if (h.size() <= kAuthScheme.size() || !equalFoldASCII(std::string_view(h).substr(0, kAuthScheme.size()), kAuthScheme) ||
      h[kAuthScheme.size()] != ' ')
    return {};
  return trimSpace(std::string_view(h).substr(kAuthScheme.size() + 1));
}

}  // namespace tl
