// Release signatures and key trust: the signed release texts, Ed25519 checks, the pinned keys of
// the build, the hub's own signing key remembered on first use, and the updater's plain JSON GET
// against the hub with its handling of busy servers.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/digest.h"
#include "base/error.h"
#include "core/http.h"
#include "core/json.h"
#include "base/mutex.h"
#include "core/state.h"
#include "platform/clock.h"

namespace tl {

inline constexpr const char* kErrNoRelease = "the server has no mod release yet";
inline constexpr const char* kErrNeedServerTrust =
    "this update is signed by the server itself, not with the mod's release key - not installed. Only if "
    "your "
    "server owner asked you to: turn on \"Accept mod updates signed by this server\" in Tillvale Link";
inline constexpr const char* kErrNoSignature = "the update has no valid signature";
inline constexpr const char* kErrBadSignature = "the update's signature does not match - not installed";
inline constexpr const char* kErrBrokenKey = "the server sent a broken release key";
inline constexpr const char* kErrKeyType = "unknown release key type";
// A remembered key text that is not base64 (the file was edited by hand).
inline constexpr const char* kErrRememberedKeyUnreadable = "the remembered release key is not valid base64";
inline constexpr const char* kErrTrustDamaged =
    "release_trust.json is damaged - updates are refused until you press \"Reset update trust\" in Tillvale "
    "Link";

Error errNoRelease();
Error errNeedServerTrust();


// The signed texts. The SHA-256 is put in lower case; the other values are used unchanged.
std::string releaseMessage(std::string_view version, std::string_view sha, int64_t size);
std::string modStoreMessage(std::string_view name, std::string_view version, std::string_view sha,
                            int64_t size);

// The first 8 bytes of the SHA-256 of a raw public key, as 16 lower-case hex digits.
std::string keyID(std::string_view pub);
// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);

// Whether sig (64 bytes) is a pure Ed25519 signature of msg under pub (32 bytes).
bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);

// The release keys pinned into this build (both build settings are empty in the delivered build).
std::vector<std::string> builtInPinnedKeys();
// The usable keys of a key list followed by one more key: each entry trimmed and decoded as
// base64; only entries of exactly 32 bytes count, the rest are skipped.
std::vector<std::string> pinnedKeysFrom(const std::vector<std::string>& list, std::string_view one);

// The first pinned key under which sigB64 (which must decode to 64 bytes) verifies msg.
std::optional<std::string> verifyPinned(const std::vector<std::string>& pinned, std::string_view msg,
                                        std::string_view sigB64);
// Checks a release text under one key.
Error verifyRelease(std::string_view pub, std::string_view version, std::string_view sha, int64_t size,
                    std::string_view sigB64);

// Whether the hub's own key may sign releases: allowServerSigned; else not when a key is pinned;
// else only for the default hub.
bool serverSignedOK(const Config& c, const std::vector<std::string>& pinned,
                    const std::function<bool(std::string_view)>& isDefaultHub);

// How the updater reaches the hub and the release files.
struct UpdHTTP {
  std::string caFile;  // certificates to trust instead of the system's ("" = the system's)
};

// A busy answer's wait: a Retry-After of 1 to 86399 whole seconds, else def.
std::chrono::seconds retryAfter(const HttpResponse& resp, std::chrono::seconds def);

// Unauthenticated JSON GET of the hub (30 s for the whole exchange, 1 MiB of body): 404 is
// errNoRelease, 429 and 503 a RetryAfter error ("the server is busy (HTTP %d) - trying again
// later"), other statuses "HTTP %d".
Result<json> hubGetJSON(const UpdHTTP& http, const std::string& u);

// One remembered hub key.
struct TrustEntry {
  std::string key;    // exactly as the hub served it
  std::string keyId;  // keyID of the decoded key
  int64_t since = 0;  // Unix seconds when first remembered
};
using TrustMap = std::map<std::string, TrustEntry>;

// The trust file and the lock that keeps its readers and writers apart.
class TrustStore {
 public:
  TrustStore(std::filesystem::path file, State& state, const TimeSource& clock)
      : file_(std::move(file)), state_(state), clock_(clock) {}

  // Trust on first use: the key served by fetch (base64 text) for this hub, remembered the first
  // time and refused when it later changes. A remembered key is used when fetch fails.
  Result<std::string> trustedKey(const std::string& hub, const std::function<Result<std::string>()>& fetch)
      TL_EXCLUDES(mu_);
  // Forgets one hub's key (a damaged file is replaced by one without it).
  Error resetTrust(const std::string& hub) TL_EXCLUDES(mu_);

  // The map, or the damage or read error (a missing file is an empty map).
  Result<TrustMap> loadTrustErr() const;
  // The same with damage read as an empty map.
  TrustMap loadTrust() const;
  Error saveTrust(const TrustMap& m) const;
  const std::filesystem::path& trustFile() const { return file_; }

 private:
  // As loadTrustErr; damaged tells a file that was read but does not hold a trust map.
  Result<TrustMap> readTrust(bool& damaged) const;

  // Held across the trust file's read and write; the log (the State lock) is written under it.
  Mutex mu_ TL_ACQUIRED_BEFORE(State::mu);
  std::filesystem::path file_;
  State& state_;
  const TimeSource& clock_;
};

// The hub's signing key (base64 text) from GET <hub>/api/mod/pubkey.
Result<std::string> fetchHubKey(const UpdHTTP& http, const std::string& hub);

// What the release checks need to choose a key.
struct KeyChoice {
  const UpdHTTP& http;
  TrustStore& trust;
  std::vector<std::string> pinned;
  std::function<bool(std::string_view)> isDefaultHub;
};

// The hub's own key when it may sign (trust on first use), else errNeedServerTrust.
Result<std::string> hubSigningKey(const KeyChoice& k, const Config& c);

}  // namespace tl
