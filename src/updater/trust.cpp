#include "updater/trust.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/files.h"

#ifndef TL_PINNED_RELEASE_KEYS
#define TL_PINNED_RELEASE_KEYS ""
#endif
#ifndef TL_PINNED_RELEASE_KEY
#define TL_PINNED_RELEASE_KEY ""
#endif

namespace tl {

namespace {

constexpr uint64_t kMaxHubJSON = 1 << 20;
constexpr auto kHubGetTimeout = std::chrono::seconds(30);
constexpr auto kBusyDefault = std::chrono::minutes(15);

std::array<unsigned char, 32> sha256Raw(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

// "version=..." lines: the texts are fixed formats, so they are put together by hand.
std::string sizeText(int64_t size) { return std::to_string(size); }

ojson trustToJSON(const TrustMap& m) {
  ojson j = ojson::object();
  for (const auto& [hub, e] : m) j[hub] = ojson{{"key", e.key}, {"keyId", e.keyId}, {"since", e.since}};
  return j;
}

Error trustDamaged() { return Error(kErrTrustDamaged); }

}  // namespace

Error errNoRelease() { return Error(kErrNoRelease, ErrKind::NoRelease); }
Error errNeedServerTrust() { return Error(kErrNeedServerTrust, ErrKind::NeedServerTrust); }

std::string releaseMessage(std::string_view version, std::string_view sha, int64_t size) {
  return "YELT-TILLVALE-RELEASE v1\nversion=" + std::string(version) + "\nsha256=" + asciiLower(sha) +
         "\nsize=" + sizeText(size) + "\n";
}

std::string modStoreMessage(std::string_view name, std::string_view version, std::string_view sha,
                            int64_t size) {
  return "YELT-TILLVALE-MODSTORE v1\nname=" + std::string(name) + "\nversion=" + std::string(version) +
         "\nsha256=" + asciiLower(sha) + "\nsize=" + sizeText(size) + "\n";
}

std::string keyID(std::string_view pub) {
  auto md = sha256Raw(pub);
  return hexLower(md.data(), 8);
}

std::string sha256Hex(std::string_view bytes) {
  auto md = sha256Raw(bytes);
  return hexLower(md.data(), md.size());
}

bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::vector<std::string> builtInPinnedKeys() {
  // The build settings hold the key list separated by commas (base64 has none).
  return pinnedKeysFrom(splitText(TL_PINNED_RELEASE_KEYS, ','), TL_PINNED_RELEASE_KEY);
}

std::vector<std::string> pinnedKeysFrom(const std::vector<std::string>& list, std::string_view one) {
  std::vector<std::string> out;
  auto take = [&](std::string_view text) {
    auto raw = decodeBase64(trimSpace(text));
    if (raw && raw->size() == 32) out.push_back(*raw);
  };
  for (const auto& k : list) take(k);
  take(one);
  return out;
}

std::optional<std::string> verifyPinned(const std::vector<std::string>& pinned, std::string_view msg,
                                        std::string_view sigB64) {
  auto sig = decodeBase64(sigB64);
  if (!sig || sig->size() != 64) return std::nullopt;
  for (const auto& k : pinned)
    if (ed25519Verify(k, msg, *sig)) return k;
  return std::nullopt;
}

Error verifyRelease(std::string_view pub, std::string_view version, std::string_view sha, int64_t size,
                    std::string_view sigB64) {
  auto sig = decodeBase64(sigB64);
  if (!sig || sig->size() != 64 || pub.size() != 32) return Error(kErrNoSignature);
  if (!ed25519Verify(pub, releaseMessage(version, sha, size), *sig)) return Error(kErrBadSignature);
  return {};
}

bool serverSignedOK(const Config& c, const std::vector<std::string>& pinned,
                    const std::function<bool(std::string_view)>& isDefaultHub) {
  if (c.allowServerSigned) return true;
  if (!pinned.empty()) return false;
  return isDefaultHub && isDefaultHub(hubURL(c));
}

std::chrono::seconds retryAfter(const HttpResponse& resp, std::chrono::seconds def) {
  int64_t s = 0;
  if (!parseInt(trimSpace(resp.header("Retry-After")), s) || s < 1 || s > 86399) return def;
  return std::chrono::seconds(s);
}

Result<json> hubGetJSON(const UpdHTTP& http, const std::string& u) {
  HttpRequest req;
  req.url = u;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kHubGetTimeout;
  req.maxBody = kMaxHubJSON;
  req.truncateAtCap = true;
  req.caFile = http.caFile;
  auto resp = httpDo(req);
  if (!resp) return fail(resp.error());
  switch (resp->status) {
    case 200:
      return parseJSON(resp->body);
    case 404:
      return fail(errNoRelease());
    case 429:
    case 503: {
      Error busy(fmt::format("the server is busy (HTTP {}) - trying again later", resp->status),
                 ErrKind::RetryAfter);
      busy.withRetryAfter(retryAfter(*resp, kBusyDefault).count());
      return fail(busy);
    }
    default:
      return fail(errorf("HTTP {}", resp->status));
  }
}

Result<TrustMap> TrustStore::loadTrustErr() const {
  bool damaged = false;
  return readTrust(damaged);
}

Result<TrustMap> TrustStore::readTrust(bool& damaged) const {
  damaged = false;
  auto text = platform::readWholeFile(file_, 16 << 20);
  if (!text) {
    if (text.error().is(ErrKind::NotFound)) return TrustMap{};
    return fail(text.error());
  }
  damaged = true;
  auto j = parseJSON(*text);
  if (!j) return fail(trustDamaged());
  TrustMap m;
  if (j->is_null()) return m;
  if (!j->is_object()) return fail(trustDamaged());
  for (const auto& [hub, v] : j->items()) {
    if (v.is_null()) continue;
    if (!v.is_object()) return fail(trustDamaged());
    TrustEntry e;
    for (const auto& [name, field] : v.items()) {
      std::string k = asciiLower(name);
      if (field.is_null()) continue;
      if (k == "key" || k == "keyid") {
        if (!field.is_string()) return fail(trustDamaged());
        (k == "key" ? e.key : e.keyId) = field.get<std::string>();
      } else if (k == "since") {
        if (!field.is_number_integer()) return fail(trustDamaged());
        e.since = field.get<int64_t>();
      }
    }
    m[hub] = e;
  }
  damaged = false;
  return m;
}

TrustMap TrustStore::loadTrust() const {
  auto m = loadTrustErr();
  return m ? *m : TrustMap{};
}

Error TrustStore::saveTrust(const TrustMap& m) const {
  if (auto err = makeDirs(file_.parent_path())) return err;
  return platform::replaceFile(file_, pathFromUTF8(pathToUTF8(file_) + ".tmp"),
                               dumpJSON(trustToJSON(m), 2) + "\n", std::filesystem::perms(0600),
                               WriteKind::Durable);
}

Result<std::string> TrustStore::trustedKey(const std::string& hub,
                                           const std::function<Result<std::string>()>& fetch) {
  // A file that cannot be used stops everything before the hub is asked.
  if (auto early = loadTrustErr(); !early) return fail(early.error());
  // The hub is asked before the lock is taken, so a reset or another check never waits out its
  // time; the file is read again under the lock, as a reset may have changed it meanwhile.
  auto served = fetch();
  Lock l(mu_);
  auto m = loadTrustErr();
  if (!m) return fail(m.error());
  auto known = m->find(hub);
  if (!served) {
    if (known == m->end()) return fail(served.error());
    auto raw = decodeBase64(known->second.key);
    if (!raw) return fail(kErrRememberedKeyUnreadable);
    return *raw;
  }
  auto raw = decodeBase64(*served);
  if (!raw || raw->size() != 32) return fail(kErrBrokenKey);
  if (known != m->end()) {
    if (known->second.key != *served)
      return fail(
          errorf("the server's update signing key changed (was {}, now {}) - updates are refused. If the "
                 "server owner announced a new key, press \"Reset update trust\" in Tillvale Link",
                 known->second.keyId, keyID(*raw)));
    return *raw;
  }
  std::string id = keyID(*raw);
  (*m)[hub] = TrustEntry{*served, id, unixSeconds(clock_.wallNow())};
  if (auto err = saveTrust(*m)) return fail(err);
  state_.logf("remembered the update signing key {} of {}", id, hub);
  return *raw;
}

Error TrustStore::resetTrust(const std::string& hub) {
  Lock l(mu_);
  bool damaged = false;
  auto m = readTrust(damaged);
  // Damage is repaired by the reset; a file that cannot be read now is left alone, so a passing
  // read failure does not forget the keys of every other hub.
  if (!m && !damaged) return m.error();
  TrustMap map = m ? *m : TrustMap{};
  map.erase(hub);
  return saveTrust(map);
}

Result<std::string> fetchHubKey(const UpdHTTP& http, const std::string& hub) {
  auto j = hubGetJSON(http, hub + "/api/mod/pubkey");
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("the server's release key answer is not a JSON object");
  if (jstrOr(*j, "alg") != "ed25519") return fail(kErrKeyType);
  // An answer without a key text serves an empty key: it is judged as broken, never mistaken for
  // an unreachable server (which would let the remembered key stand in for it).
  return jstrOr(*j, "key");
}

Result<std::string> hubSigningKey(const KeyChoice& k, const Config& c) {
  if (!serverSignedOK(c, k.pinned, k.isDefaultHub)) return fail(errNeedServerTrust());
  std::string hub = hubURL(c);
  return k.trust.trustedKey(hub, [&] { return fetchHubKey(k.http, hub); });
}

}  // namespace tl
