// Hub identities: the host account in the settings, the other players of a hosted game, the
// start-up handshake and the per-identity document folders.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.h"
#include "base/error.h"
#include "hub/deps.h"

namespace tl {

// An empty key or "host" is the PC's own player.
bool isHostKey(std::string_view key);
// Keys of other players: ^[a-zA-Z0-9_\-]{1,40}$.
bool validPlayerKey(std::string_view key);

// The handshake with the hub (server info, registration, profile); run by the sync loop. `used`
// (when given) receives the settings it was made with, with its own changes (a registration,
// the code and name the hub answered) applied.
Error hubConnect(const HubDeps& deps, Config* used = nullptr);
// Players of a hosted game kept on the hub for this PC at most (the game's own limit).
inline constexpr size_t kMaxPlayerIdentities = 16;
// Registrations of players at most this many per kRegistrationWindow: a full game joining at the
// start of a session registers at once, while a hub that keeps forgetting its players cannot
// make the program register them again without end.
inline constexpr size_t kMaxRegistrations = kMaxPlayerIdentities;
inline constexpr std::chrono::seconds kRegistrationWindow{60};

// The settings copy to use for one request of player `key`; registers a new player on first
// contact when a name is given, up to kMaxPlayerIdentities players and kMaxRegistrations per
// kRegistrationWindow.
Result<Config> identCfg(const HubDeps& deps, const Config& c, const std::string& key, const std::string& name, const std::string& farm);
// After the hub address changed: parks the current host account under its hub and restores one
// parked for the new hub, if any.
void switchHubAccount(Config& c);
// Forgets the signed-in account of the settings (token, id, code, hub, name, Discord link); the
// remembered accounts of other hubs stay.
void clearHubAccount(Config& c);
// Host documents go to the link folder, another player's to p/<key> inside it.
std::filesystem::path idFolder(const std::filesystem::path& game, const std::string& key);

}  // namespace tl
