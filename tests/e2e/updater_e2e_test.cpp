// The real program against a fake hub that offers a newer signed mod release: the phone's check,
// the download with its progress, and the zip replaced in the mods folder with the old one kept.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <memory>

#include "core/http.h"
#include "core/json.h"
#include "support/app_runner.h"
#include "support/fake_server.h"

namespace tl::test {
namespace {

using nlohmann::json;

// The buffer holds four characters for each started group of three bytes, plus one for the NUL
// that EVP_EncodeBlock writes; the resize then drops that NUL. A 32-byte key gets 4 * 11 + 1 = 45
// bytes and comes out as 44 characters.
std::string b64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

// Writes the digest as lower-case hex, high half of each byte first, so 0xa7 becomes "a7" and the
// 32 bytes become 64 characters.
std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Builds the zip on disk and hands back its bytes. The sources only point at desc and pad, and
// libzip reads them in zip_close, so both must live until then; the finished file can be read back
// only after that call.
std::string modZip(const std::filesystem::path& dir, const std::string& version, size_t padding) {
  auto path = dir / ("mod-" + version + ".zip");
  std::string desc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<modDesc><version>" + version + "</version></modDesc>\n";
  std::string pad(padding, 'p');
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_file_add(z, "modDesc.xml", zip_source_buffer(z, desc.data(), desc.size(), 0), 0);
  zip_file_add(z, "pad.bin", zip_source_buffer(z, pad.data(), pad.size(), 0), ZIP_FL_OVERWRITE);
  // Entry 1 is pad.bin. A run of one letter would deflate to almost nothing, so it is stored to
  // keep the archive at least as long as the padding.
  zip_set_file_compression(z, 1, ZIP_CM_STORE, 0);
  zip_close(z);
  return slurp(path);
}

TEST(UpdaterE2E, ANewerSignedReleaseIsCheckedDownloadedAndInstalled) {
  FakeServer hub;
  TempDir work;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  unsigned char pub[32];
  size_t pubLen = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen);

  std::string zip = modZip(work.path(), "1.1", 3 << 20);
  std::string sha = sha256(zip);
  // The signature covers exactly these bytes, last newline included, so version, hash and size
  // here must be the values put in the release record below.
  std::string msg =
      "YELT-TILLVALE-RELEASE v1\nversion=1.1\nsha256=" + sha + "\nsize=" + std::to_string(zip.size()) + "\n";
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null and the message is signed in
  // one call.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());

  json rel = {{"version", "1.1"},        {"size", zip.size()},      {"sha256", sha},
              {"notes", "Better phone"}, {"url", "/files/mod.zip"}, {"sig", b64(sig, sigLen)}};
  hub.on("GET", "/api/mod/latest", Reply{200, rel.dump()});
  hub.on("GET", "/api/mod/pubkey", Reply{200, json{{"alg", "ed25519"}, {"key", b64(pub, pubLen)}}.dump()});
  // Slow enough for the progress to show: a 3 MiB file in about 1.5 s.
  hub.on("GET", "/files/mod.zip", [zip](const Received& r) {
    Reply rep = rangeReply(r, zip);
    std::string body = rep.body;
    rep.body.clear();
    // For a request of the whole file, 3 MiB of padding fills 12 pieces of 256 KiB and the zip's
    // own records spill into a 13th, so 13 delays of 120 ms give about 1.56 s.
    for (size_t i = 0; i < body.size(); i += 256 << 10) rep.chunks.push_back(body.substr(i, 256 << 10));
    rep.chunkDelay = std::chrono::milliseconds(120);
    rep.contentLength = int64_t(body.size());
    return rep;
  });

  AppOptions o;
  o.config = json{{"hubURL", hub.url()}, {"allowServerSigned", true}};
  AppRunner app(o);
  std::filesystem::create_directories(app.gameFolder() / "mods");
  std::string old = modZip(work.path(), "1.0", 100);
  { std::ofstream(app.gameFolder() / "mods" / "QZ25_Tillvale_Mod.zip", std::ios::binary) << old; }
  ASSERT_TRUE(app.start()) << app.childOutput();

  app.writeRequest("c1", "modUpdateCheck");
  auto checked = app.waitAnswer("c1", 30s);
  ASSERT_TRUE(checked) << app.logText();
  EXPECT_TRUE(checked->ok) << checked->error;
  EXPECT_EQ(checked->field("state"), "available");
  EXPECT_EQ(checked->field("installed"), "1.0");
  EXPECT_EQ(checked->field("latest"), "1.1");
  EXPECT_TRUE(app.waitLog("remembered the update signing key"));

  app.writeRequest("d1", "modUpdateDownload");
  auto started = app.waitAnswer("d1", 30s);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->ok) << started->error;
  // Progress in modupdate.xml and on the panel while it runs.
  auto partway = app.waitXML("modupdate.xml", 30s, [](const pugi::xml_document& d) {
    // A missing attribute reads as 0, so p > 0 rules out a document with no progress and p < 1 one
    // that has finished.
    double p = d.child("modUpdate").attribute("progress").as_double();
    return std::string(d.child("modUpdate").attribute("state").value()) == "downloading" && p > 0 && p < 1;
  });
  EXPECT_TRUE(partway) << app.logText();
  HttpRequest panel;
  panel.url = app.panelURL() + "/api/status";
  panel.headers.emplace_back("Authorization", app.panelAuth());
  auto snap = httpDo(panel);
  ASSERT_TRUE(snap);
  auto j = parseJSON(snap->body);
  ASSERT_TRUE(j);
  // The download goes on while the panel is asked, so a later state is as good as downloading.
  std::string shown = (*j)["update"].value("state", "");
  EXPECT_TRUE(shown == "downloading" || shown == "verifying" || shown == "ready" || shown == "applied")
      << shown;
  EXPECT_EQ((*j)["update"].value("latest", ""), "1.1");

  auto applied = app.waitXML("modupdate.xml", 60s, [](const pugi::xml_document& d) {
    return std::string(d.child("modUpdate").attribute("state").value()) == "applied";
  });
  ASSERT_TRUE(applied) << app.logText();
  EXPECT_EQ(slurp(app.gameFolder() / "mods" / "QZ25_Tillvale_Mod.zip"), zip);
  auto backupDir = app.gameFolder() / "YeltTillvaleUpdate" / "backup";
  int backups = 0;
  // Only the start of the backup's name is known here, so the folder is listed; the count also
  // catches an empty folder, where the loop would check nothing.
  for (const auto& e : std::filesystem::directory_iterator(backupDir)) {
    ++backups;
    EXPECT_EQ(slurp(e.path()), old);
    EXPECT_TRUE(e.path().filename().string().starts_with("QZ25_Tillvale_Mod_v1.0_"));
  }
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(app.waitLog("Yelt Tillvale 1.1 installed"));
}

}  // namespace
}  // namespace tl::test
