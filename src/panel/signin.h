// Signing in to an existing hub account from the control panel: user name and password, a code
// confirmed on the hub's website, and Discord. Every way ends in signIn, which makes the account
// the host account of this PC.
#pragma once
#include <string>
#include <string_view>

#include "core/json.h"
#include "base/mutex.h"

namespace tl {

struct PanelDeps;

// The flows in progress; the panel drives them by polling, nothing here runs on its own.
struct SignInFlows {
  Mutex mu;
  std::string webPoll TL_GUARDED_BY(mu);     // poll id of a website sign-in in progress
  std::string discordPoll TL_GUARDED_BY(mu); // poll id of a Discord flow in progress
  std::string discord TL_GUARDED_BY(mu);     // Discord name waiting for the player's choice
};

// The account a sign-in ends with.
struct HubAccount {
  std::string token, id, code, name, farm, discord;
};

// Makes the account the host account for the hub address `server`: saves it in the settings,
// empties the host's message store, clears every flow in progress, logs and wakes the hub loop.
void signIn(const PanelDeps& d, const HubAccount& a, const std::string& server);

// An answer of a sign-in route: a JSON body with status 200, or an HTTP error with a plain text.
struct SignInAnswer {
  int status = 200;
  json body;
  std::string text;  // for status != 200
};

// Largest body of a sign-in request; a longer one is refused as a bad request.
inline constexpr size_t kMaxSignInBody = 16 << 10;

// POST /api/hub/signin {login, password}.
SignInAnswer passwordSignIn(const PanelDeps& d, std::string_view body);
// POST /api/hub/weblink {step}: "start" or "poll".
SignInAnswer webSignIn(const PanelDeps& d, std::string_view body);
// POST /api/hub/discord {step, name, farm, connect}: "start", "poll" or "finish".
SignInAnswer discordSignIn(const PanelDeps& d, std::string_view body);

// Whether an address may be handed to the browser: http or https, with no blanks, quotes or
// control characters (the address goes to another program's command line).
bool browsableAddress(std::string_view url);

}  // namespace tl
