/*
 * Checks how release signatures are verified and how the signing key of each hub is fetched,
 * remembered and compared. The ReleaseSignature tests call plain functions with tables of input
 * and expected result. The HubGetJSON tests send requests to a local fake server and look at the
 * error kinds and request headers. The TrustCase tests run a trust store on a temporary folder
 * with a manual clock: a lookup reads the trust file, asks the given fetch for the hub's key text,
 * then remembers, accepts or refuses it. They steer that path through the text the fetch returns
 * and through what they write into the trust file beforehand.
 */
#include "updater/trust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "core/text.h"
#include "support/eventually.h"
#include "updater_world.h"

namespace tl {
namespace {

using test::FakeServer;
using test::Received;
using test::Reply;
using test::Signer;
using test::TempDir;
using test::UpdWorld;

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char above 127 can have.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads two hex digits per byte, so "0aff" gives the bytes 10 and 255. An empty string gives an
// empty result, a lone last digit is dropped, and std::stoi throws on a pair that does not start
// like a number.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ReleaseSignature, Rfc8032VectorsVerifyAndAnyChangedByteFails) {
  auto text = test::slurp(test::fixtures() / "crypto" / "rfc8032_ed25519_vectors.json");
  auto j = parseJSON(text);
  ASSERT_TRUE(j);
  // Without a fixed count, an empty vector list would let the loop below pass without checking
  // anything.
  ASSERT_EQ((*j)["vectors"].size(), 5u);
  for (const auto& v : (*j)["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::string pub = unhex(v["public_key"]), msg = unhex(v["message"]), sig = unhex(v["signature"]);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig));
    std::string badSig = sig;
    // Flips the lowest bit of one byte, so the signature keeps its length and must fail in the
    // verification itself, not in a size check.
    badSig[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(pub, msg, badSig));
    // Appending works for an empty message too, where there would be no byte to flip.
    std::string badMsg = msg + "x";
    EXPECT_FALSE(ed25519Verify(pub, badMsg, sig));
    // The same check through the release path: a 64-byte base64 signature under a 32-byte key.
    EXPECT_EQ(verifyPinned({pub}, msg, encodeBase64(sig)), pub);
    EXPECT_EQ(keyID(pub).size(), 16u);
  }
}

// Line breaks are skipped, even after the padding. Missing or surplus padding, data after padding,
// blanks and the URL-safe letters are refused with nullopt, never decoded in part.
TEST(ReleaseSignature, Base64DecoderMatchesTheStandardForm) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\nYmFy", "foobar"},
      {"Zm9v\r\nYmE=\n", "fooba"},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v!A==", std::nullopt},
      {"Zm9v YmFy", std::nullopt},
      {"Zm-_", std::nullopt},
      {"Zg=A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeBase64(c.in), c.out);
  }
  // Each byte value occurs once, zero included. 256 is 85 groups of three plus one byte, so the
  // round trip also goes through a padded last group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
}

// A signature covers exact bytes, so the field order, the line feed at the end and the lower-cased
// hash are all part of the format. Changing any of them would invalidate signatures made over the
// present text.
TEST(ReleaseSignature, SignedTextsAreByteExact) {
  EXPECT_EQ(releaseMessage("1.2.0", std::string(64, 'A'), 5),
            "YELT-TILLVALE-RELEASE v1\nversion=1.2.0\nsha256=" + std::string(64, 'a') + "\nsize=5\n");
  EXPECT_EQ(modStoreMessage("FS25_X.zip", "2", "AbC", 1234567),
            "YELT-TILLVALE-MODSTORE v1\nname=FS25_X.zip\nversion=2\nsha256=abc\nsize=1234567\n");
}

// The list comes first and the extra text last, and the result keeps that order. Surrounding white
// space is trimmed. Entries that decode to 31 or 33 bytes, or do not decode at all, are dropped
// without spoiling the others.
TEST(ReleaseSignature, PinnedKeyListKeepsOnlyWholeKeys) {
  std::string k1(32, '\1'), k2(32, '\2');
  auto keys = pinnedKeysFrom({"  " + encodeBase64(k1) + "\n", encodeBase64(std::string(31, 'x')),
                              encodeBase64(std::string(33, 'x')), "not base64!"},
                             " " + encodeBase64(k2));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], k1);
  EXPECT_EQ(keys[1], k2);
  EXPECT_TRUE(pinnedKeysFrom({}, "").empty());
  EXPECT_TRUE(builtInPinnedKeys().empty());  // the delivered build pins nothing
}

TEST(ReleaseSignature, VerifyReleaseRefusesEveryAttack) {
  Signer s, other;
  std::string sha = sha256Hex("zip bytes");
  std::string good = s.sign(releaseMessage("1.2.0", sha, 9));
  std::string tampered = sha;
  // Swaps the first hex digit for a different one, so the hash stays well formed and only its
  // value is wrong.
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  // A genuine signature by the right key, but over the same fields in another order. It must fail
  // because the verifier builds the text itself from version, hash and size.
  std::string swapped = s.sign("YELT-TILLVALE-RELEASE v1\nsha256=" + sha + "\nversion=1.2.0\nsize=9\n");
  struct Case {
    const char* what;
    std::string pub, version, sha;
    int64_t size;
    std::string sig;
    const char* want;
  };
  // An empty expected text means success. Input of the wrong shape (not base64, 63 bytes, empty, a
  // 31-byte key) gives kErrNoSignature, while well-formed input that does not match gives
  // kErrBadSignature.
  const Case cases[] = {
      {"good", s.pub(), "1.2.0", sha, 9, good, ""},
      {"sha in upper case is the same text", s.pub(), "1.2.0", upper(sha), 9, good, ""},
      {"wrong key", other.pub(), "1.2.0", sha, 9, good, kErrBadSignature},
      {"tampered bytes of the same size", s.pub(), "1.2.0", tampered, 9, good, kErrBadSignature},
      {"older version offered", s.pub(), "1.1.0", sha, 9, good, kErrBadSignature},
      {"other size", s.pub(), "1.2.0", sha, 10, good, kErrBadSignature},
      {"fields swapped in the text", s.pub(), "1.2.0", sha, 9, swapped, kErrBadSignature},
      {"signature not base64", s.pub(), "1.2.0", sha, 9, "***", kErrNoSignature},
      {"signature of 63 bytes", s.pub(), "1.2.0", sha, 9, encodeBase64(std::string(63, 'x')),
       kErrNoSignature},
      {"empty signature", s.pub(), "1.2.0", sha, 9, "", kErrNoSignature},
      {"key of 31 bytes", s.pub().substr(1), "1.2.0", sha, 9, good, kErrNoSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verifyRelease(c.pub, c.version, c.sha, c.size, c.sig).message(), c.want);
  }
  // The result is the key that matched, so a caller learns which pinned key signed. A key that
  // does not match earlier in the list does not end the search.
  EXPECT_EQ(verifyPinned({other.pub(), s.pub()}, releaseMessage("1.2.0", sha, 9), good), s.pub());
  EXPECT_EQ(verifyPinned({other.pub()}, releaseMessage("1.2.0", sha, 9), good), std::nullopt);
}

TEST(ReleaseSignature, ServerSignedOnlyWhereAllowed) {
  // Matches only the form without a trailing slash. The case with "/" passes because the URL is
  // normalised before this is asked.
  auto isDefault = [](std::string_view u) { return u == "https://hub.example"; };
  struct Case {
    bool allow;
    bool pinned;
    std::string hub;
    bool want;
  };
  // The setting wins whenever it is on, even with a pinned key. With it off, only the default hub
  // may sign, and only while no key is pinned.
  const Case cases[] = {
      {false, false, "https://hub.example", true},  {false, false, "https://hub.example/", true},
      {false, false, "https://own.example", false}, {true, false, "https://own.example", true},
      {false, true, "https://hub.example", false},  {true, true, "https://own.example", true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.allowServerSigned = c.allow;
    cfg.hubURL = c.hub;
    std::vector<std::string> pinned;
    if (c.pinned) pinned.push_back(std::string(32, 'k'));
    EXPECT_EQ(serverSignedOK(cfg, pinned, isDefault), c.want) << c.hub << " allow=" << c.allow;
  }
}

// Accepted values run from 1 to 86399. Everything else, such as a full day, zero, a date or a
// fraction, falls back to the given 15 minutes, which is 900 seconds.
TEST(ReleaseSignature, RetryAfterReadsWholeSecondsUnderADay) {
  const std::pair<std::string, int64_t> cases[] = {
      {"120", 120}, {" 30 ", 30}, {"86399", 86399}, {"86400", 900},
      {"0", 900},   {"-5", 900},  {"", 900},        {"Wed, 21 Oct 2015 07:28:00 GMT", 900},
      {"1.5", 900},
  };
  for (const auto& [h, want] : cases) {
    HttpResponse r;
    // The empty case stands for a response that lacks the header, not for one with an empty value.
    if (!h.empty()) r.headers.push_back({"Retry-After", h});
    EXPECT_EQ(retryAfter(r, std::chrono::minutes(15)).count(), want) << h;
  }
}

TEST(HubGetJSON, StatusesBecomeTheirErrors) {
  FakeServer srv;
  srv.on("GET", "/ok", Reply{200, R"({"a":1})"});
  srv.on("GET", "/busy", Reply{503, "", "text/plain", {{"Retry-After", "120"}}});
  srv.on("GET", "/limit", Reply{429, ""});
  srv.on("GET", "/broken", Reply{500, "oops"});
  UpdHTTP http;
  auto ok = hubGetJSON(http, srv.url() + "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"], 1);
  // No reply is registered for this path, and the outcome is the NoRelease error, not a plain HTTP
  // status text.
  auto missing = hubGetJSON(http, srv.url() + "/nothing");
  EXPECT_TRUE(missing.error().is(ErrKind::NoRelease));
  EXPECT_EQ(missing.error().message(), "the server has no mod release yet");
  auto busy = hubGetJSON(http, srv.url() + "/busy");
  EXPECT_TRUE(busy.error().is(ErrKind::RetryAfter));
  EXPECT_EQ(busy.error().retryAfter(), 120);
  EXPECT_EQ(busy.error().message(), "the server is busy (HTTP 503) - trying again later");
  // The 429 reply carries no Retry-After header, so the wait is the default 900 seconds.
  EXPECT_EQ(hubGetJSON(http, srv.url() + "/limit").error().retryAfter(), 900);
  EXPECT_EQ(hubGetJSON(http, srv.url() + "/broken").error().message(), "HTTP 500");
  auto sent = srv.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "");
  EXPECT_EQ(sent[0].header("user-agent"), kUserAgent);
}

TEST(HubGetJSON, KeyOfAnotherTypeIsRefused) {
  FakeServer srv;
  // The field names differ in case between the two replies, yet both are found. The key type is
  // judged before the key text is used.
  srv.on("GET", "/api/mod/pubkey", Reply{200, R"({"ALG":"rsa","key":"AAAA"})"});
  EXPECT_EQ(fetchHubKey(UpdHTTP{}, srv.url()).error().message(), kErrKeyType);
  // Registering the path again replaces the earlier reply. The key comes back as the text the hub
  // sent, not decoded.
  srv.on("GET", "/api/mod/pubkey", Reply{200, R"({"Alg":"ed25519","KEY":"abcd"})"});
  EXPECT_EQ(fetchHubKey(UpdHTTP{}, srv.url()), "abcd");
}

// The trust store with a fetch that counts its calls.
struct TrustCase : ::testing::Test {
  UpdWorld w;
  int fetches = 0;
  Result<std::string> served = std::string();
  // Reads the served value at call time, so a test can change the hub's answer between two
  // lookups.
  std::function<Result<std::string>()> fetch = [this]() -> Result<std::string> {
    ++fetches;
    return served;
  };
  std::string file() const { return test::slurp(w.trust.trustFile()); }
  // Counts log lines, not occurrences: a line adds one however often it holds the text.
  size_t logCount(const std::string& part) {
    size_t n = 0;
    for (const auto& l : w.state.logCopy()) n += containsText(l, part);
    return n;
  }
};

TEST_F(TrustCase, FirstUseIsRememberedAndLoggedOnce) {
  served = w.signer.pubB64();
  auto k = w.trust.trustedKey("https://hub.example", fetch);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, w.signer.pub());
  auto m = w.trust.loadTrustErr();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->count("https://hub.example"), 1u);
  EXPECT_EQ(m->at("https://hub.example").key, w.signer.pubB64());
  EXPECT_EQ(m->at("https://hub.example").keyId, keyID(w.signer.pub()));
  EXPECT_EQ(m->at("https://hub.example").since, unixSeconds(w.clock.wallNow()));
  EXPECT_EQ(
      logCount("remembered the update signing key " + keyID(w.signer.pub()) + " of https://hub.example"), 1u);
  // The mask leaves only the permission bits, which must be read and write for the owner alone.
  EXPECT_EQ(std::filesystem::status(w.trust.trustFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  std::string before = file();
  // With the clock moved on, an unchanged file proves that a repeated lookup does not rewrite the
  // entry or refresh its time.
  w.clock.advance(std::chrono::hours(5));
  ASSERT_TRUE(w.trust.trustedKey("https://hub.example", fetch));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(logCount("remembered"), 1u);
}

TEST_F(TrustCase, AChangedKeyIsRefusedAndNeverReplaced) {
  served = w.signer.pubB64();
  ASSERT_TRUE(w.trust.trustedKey("https://hub.example", fetch));
  std::string before = file();
  Signer other;
  struct Case {
    std::string text;
    std::string newId;
  };
  // Texts are compared: an added line feed is a change even though it decodes to the same key.
  const Case cases[] = {{other.pubB64(), keyID(other.pub())},
                        {w.signer.pubB64() + "\n", keyID(w.signer.pub())}};
  for (const auto& c : cases) {
    served = c.text;
    auto k = w.trust.trustedKey("https://hub.example", fetch);
    ASSERT_FALSE(k);
    // For the added line feed both IDs in the message are equal, since the ID comes from the
    // decoded bytes while the comparison is on the text.
    EXPECT_EQ(k.error().message(),
              "the server's update signing key changed (was " + keyID(w.signer.pub()) + ", now " + c.newId +
                  ") - updates are refused. If the server owner announced a new key, press "
                  "\"Reset update trust\" in Tillvale Link");
    EXPECT_EQ(file(), before);
  }
  // Another hub is a separate entry.
  served = other.pubB64();
  EXPECT_TRUE(w.trust.trustedKey("https://other.example", fetch));
}

TEST_F(TrustCase, AnUnreachableHubFallsBackToTheRememberedKeyOnly) {
  // With nothing remembered, the fetch error is passed on as it is and no trust file is created.
  served = fail(Error("connection refused", ErrKind::Refused));
  auto none = w.trust.trustedKey("https://hub.example", fetch);
  EXPECT_TRUE(none.error().is(ErrKind::Refused));
  EXPECT_FALSE(std::filesystem::exists(w.trust.trustFile()));
  served = w.signer.pubB64();
  ASSERT_TRUE(w.trust.trustedKey("https://hub.example", fetch));
  // A hub that answers but has no release falls back to the remembered key just as a refused
  // connection does.
  served = fail(errNoRelease());
  auto k = w.trust.trustedKey("https://hub.example", fetch);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, w.signer.pub());
  // A remembered text that does not decode says so.
  w.tmp.write("settings/release_trust.json", R"({"https://hub.example":{"key":"***","keyId":"x","since":1}})");
  EXPECT_EQ(w.trust.trustedKey("https://hub.example", fetch).error().message(), kErrRememberedKeyUnreadable);
}

TEST_F(TrustCase, AKeyAnswerWithoutAKeyTextIsABrokenKeyNotAnUnreachableHub) {
  FakeServer srv;
  served = w.signer.pubB64();
  ASSERT_TRUE(w.trust.trustedKey(srv.url(), fetch));  // remembered
  // A key is already remembered, so treating these answers as a failed fetch would return it and
  // succeed. A broken answer must reach the caller instead.
  for (const char* body : {R"({"alg":"ed25519"})", R"({"alg":"ed25519","key":5})", R"({"alg":"ed25519","key":null})"}) {
    srv.on("GET", "/api/mod/pubkey", Reply{200, body});
    auto k = w.trust.trustedKey(srv.url(), [&] { return fetchHubKey(UpdHTTP{}, srv.url()); });
    ASSERT_FALSE(k) << body;
    EXPECT_EQ(k.error().message(), kErrBrokenKey) << body;
  }
}

TEST_F(TrustCase, BrokenServedKeysAreRefused) {
  for (std::string bad :
       {std::string("***"), encodeBase64(std::string(31, 'k')), encodeBase64(std::string(33, 'k'))}) {
    served = bad;
    EXPECT_EQ(w.trust.trustedKey("https://hub.example", fetch).error().message(), kErrBrokenKey);
  }
  // A refused key leaves no trace, so a later valid one still counts as first use.
  EXPECT_FALSE(std::filesystem::exists(w.trust.trustFile()));
}

TEST_F(TrustCase, ADamagedOrUnreadableFileStopsEverything) {
  served = w.signer.pubB64();
  w.tmp.write("settings/release_trust.json", "{\"https://hub.example\": ");
  auto k = w.trust.trustedKey("https://hub.example", fetch);
  EXPECT_EQ(k.error().message(), kErrTrustDamaged);
  // Zero fetches show that the file is read before the hub is asked. Taking damage for an empty
  // store would let whatever key the hub serves next be accepted as a first use.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(file(), "{\"https://hub.example\": ");
  // Valid JSON that is not an object counts as damaged too.
  w.tmp.write("settings/release_trust.json", "[1,2]");
  EXPECT_EQ(w.trust.trustedKey("https://hub.example", fetch).error().message(), kErrTrustDamaged);
  // A file that cannot be read (here a folder in its place) is not an empty map either.
  std::filesystem::remove(w.trust.trustFile());
  std::filesystem::create_directories(w.trust.trustFile());
  EXPECT_FALSE(w.trust.trustedKey("https://hub.example", fetch));
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(std::filesystem::is_directory(w.trust.trustFile()));
  // JSON null is an empty map.
  std::filesystem::remove(w.trust.trustFile());
  w.tmp.write("settings/release_trust.json", "null");
  EXPECT_TRUE(w.trust.trustedKey("https://hub.example", fetch));
}

// The hub's key is fetched outside the trust lock: a reset, and another hub's check, go on while
// one hub takes its time to answer, and the slow answer is then judged against the file as it is.
TEST_F(TrustCase, ASlowHubHoldsUpNoResetNorOtherCheck) {
  served = w.signer.pubB64();
  ASSERT_TRUE(w.trust.trustedKey("https://slow.example", fetch));
  // The two flags form a handshake: the first says the slow lookup is inside its fetch, the second
  // lets that fetch return.
  std::atomic<bool> asking{false}, answer{false};
  auto slowFetch = [&]() -> Result<std::string> {
    asking = true;
    // The wait is bounded, so the fetch returns in the end even if the flag is never set.
    test::eventually([&] { return answer.load(); }, std::chrono::seconds(30));
    return w.signer.pubB64();
  };
  auto slow = std::async(std::launch::async, [&] { return w.trust.trustedKey("https://slow.example", slowFetch); });
  // Without this wait the reset could run before the slow lookup has started, and the test would
  // prove nothing.
  ASSERT_TRUE(test::eventually([&] { return asking.load(); }));

  auto others = std::async(std::launch::async, [&] {
    Error reset = w.trust.resetTrust("https://slow.example");
    return !reset && w.trust.trustedKey("https://other.example", fetch).has_value();
  });
  // Ten seconds is well under the 30 the slow fetch may wait, so a lock held across the fetch
  // shows up as a timeout here. The check after it does not stop the test, so the slow fetch is
  // still released below.
  const bool wentOn = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(wentOn) << "the reset waited for the slow hub";
  answer = true;
  EXPECT_TRUE(others.get());
  // The reset forgot the slow hub's key, so its answer is remembered afresh.
  auto k = slow.get();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, w.signer.pub());
  auto m = w.trust.loadTrustErr();
  ASSERT_TRUE(m);
  // One entry for each of the two hubs: the slow one stored again and the other one stored
  // meanwhile.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(logCount("remembered the update signing key " + keyID(w.signer.pub()) + " of https://slow.example"), 2u);
}

TEST_F(TrustCase, ResetForgetsOneHubAndRepairsDamage) {
  served = w.signer.pubB64();
  ASSERT_TRUE(w.trust.trustedKey("https://a.example", fetch));
  ASSERT_TRUE(w.trust.trustedKey("https://b.example", fetch));
  std::string before = file();
  // The returned Error is false on success, so forgetting an unknown hub succeeds and leaves the
  // file untouched.
  EXPECT_FALSE(w.trust.resetTrust("https://none.example"));
  EXPECT_EQ(file(), before);
  EXPECT_FALSE(w.trust.resetTrust("https://a.example"));
  auto m = w.trust.loadTrustErr();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->count("https://b.example"), 1u);
  w.tmp.write("settings/release_trust.json", "garbage");
  // A reset is the way out of a damaged file: it writes an empty object, so every hub starts again
  // from first use.
  EXPECT_FALSE(w.trust.resetTrust("https://a.example"));
  EXPECT_EQ(parseJSON(file()).value(), json::object());
}

TEST_F(TrustCase, HubSigningKeyAsksOnlyWhenTheServerMaySign) {
  w.serveKey(w.signer.pubB64());
  // The world's settings allow server signing, so a copy is changed to test the refusal first.
  Config c = w.cfg;
  c.allowServerSigned = false;
  KeyChoice keys = w.d.keys();
  EXPECT_TRUE(hubSigningKey(keys, c).error().is(ErrKind::NeedServerTrust));
  EXPECT_EQ(hubSigningKey(keys, c).error().message(), kErrNeedServerTrust);
  // The refusal comes before any request: the hub has not been asked for its key at all.
  EXPECT_EQ(w.hub.count("GET", "/api/mod/pubkey"), 0u);
  c.allowServerSigned = true;
  auto k = hubSigningKey(keys, c);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, w.signer.pub());
  // The accepted key is stored under the hub URL as hubURL gives it, which is also the name a
  // later lookup or reset has to use.
  EXPECT_EQ(w.trust.loadTrust().count(hubURL(c)), 1u);
}

}  // namespace
}  // namespace tl
