// Shared set-up of the updater tests: an Ed25519 signer, mod zips, a game folder, and a fake hub
// that offers a signed release and serves its file with ranges.
#pragma once
#include <openssl/evp.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/state.h"
#include "platform/clock.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/deps.h"
#include "updater/trust.h"

namespace tl::test {

// An Ed25519 key made for the test.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string pub() const {
    unsigned char buf[32];
    size_t len = sizeof buf;
    EVP_PKEY_get_raw_public_key(key_.get(), buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  std::string pubB64() const { return encodeBase64(pub()); }
  std::string sign(const std::string& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return encodeBase64(std::string(reinterpret_cast<char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::string modDesc(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<modDesc descVersion=\"92\">\n  <version>" + version +
         "</version>\n</modDesc>\n";
}

// A zip holding the given files (name, content), in this order.
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir tmp;
  auto path = tmp / "z.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : files) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);  // sizes as given
  }
  zip_close(z);
  return slurp(path);
}

// A mod zip of a version, with some padding so transfers take several pieces.
inline std::string modZip(const std::string& version, size_t padding = 0) {
  std::string pad(padding, '\0');
  for (size_t i = 0; i < padding; ++i) pad[i] = char((i * 2654435761u) >> 13);
  return makeZip({{"modDesc.xml", modDesc(version)}, {"data.bin", pad}});
}

// A game folder with the mod's zip, a trust file, the updater record and a fake hub.
struct UpdWorld {
  TempDir tmp;
  ManualTime clock;
  State state;
  UpdRecord upd;
  TrustStore trust{tmp / "settings" / "release_trust.json", state, clock};
  FakeServer hub;
  Signer signer;
  bool gameRuns = false;
  std::vector<std::chrono::seconds> waits;
  UpdaterDeps d{state,
                upd,
                trust,
                clock,
                UpdHTTP{},
                {},
                [](std::string_view) { return false; },
                [this] { return gameRuns; }};
  std::filesystem::path game = tmp / "game";
  std::filesystem::path mods = game / "mods";
  std::filesystem::path link = game / "modSettings" / "QZ25_Tillvale_Mod" / "link";
  Config cfg;

  UpdWorld() {
    d.wait = [this](std::chrono::seconds s) {
      waits.push_back(s);
      return true;
    };
    d.limits.stall = std::chrono::milliseconds(1500);
    d.limits.headers = std::chrono::milliseconds(1500);
    cfg.hubURL = hub.url();
    cfg.allowServerSigned = true;
    ignore(makeDirs(mods));
    ignore(makeDirs(link));
    {
      Lock l(upd.mu);
      upd.linkDir = link;
    }
  }

  ~UpdWorld() {
    upd.stop.stop();
    upd.task.join();  // a download task uses the members above
  }

  std::filesystem::path installedZip() const { return mods / kModZipName; }
  std::filesystem::path updates() const { return game / kUpdateFolderName; }
  void install(const std::string& version) { tmp.write("game/mods/QZ25_Tillvale_Mod.zip", modZip(version)); }

  // The hub offers this zip as a release signed by `by` (the world's signer unless given), with
  // its key at /api/mod/pubkey and the file at /files/mod.zip.
  void offer(const std::string& version, const std::string& zip, const Signer* by = nullptr) {
    std::string sha = sha256Hex(zip);
    std::string sig = (by ? *by : signer).sign(releaseMessage(version, sha, int64_t(zip.size())));
    json rel = {{"version", version}, {"size", zip.size()},      {"sha256", sha}, {"notes", "new fields"},
                {"date", 1735689600}, {"url", "/files/mod.zip"}, {"sig", sig},    {"keyId", "ignored"}};
    hub.on("GET", "/api/mod/latest", Reply{200, rel.dump()});
    serveKey(signer.pubB64());
    hub.on("GET", "/files/mod.zip", [zip](const Received& r) { return rangeReply(r, zip); });
  }
  void serveKey(const std::string& b64) {
    hub.on("GET", "/api/mod/pubkey", Reply{200, json{{"alg", "ed25519"}, {"key", b64}}.dump()});
  }
  UpdStatus status() { return updStatus(upd); }
  std::string statusFile() const { return slurp(link / "modupdate.xml"); }
};

}  // namespace tl::test
