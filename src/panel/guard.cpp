#include "panel/guard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/text.h"

namespace tl {

namespace {

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // too many colons
    port = std::string(hp.substr(colon + 1));
  }
  return host.find_first_of("[]") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

bool localHostOK(std::string_view hostPort, std::string_view listen) {
  std::string host, port, lhost, lport;
  if (!splitHostPort(hostPort, host, port)) return false;
  if (!splitHostPort(listen, lhost, lport) || port != lport) return false;
  host = asciiLower(host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool sameOrigin(std::string_view origin, std::string_view listen) {
  if (origin.empty()) return true;
  if (origin == "http://" + std::string(listen)) return true;
  return startsWith(origin, "http://") && localHostOK(origin.substr(7), listen);
}

bool fetchSiteOK(std::string_view fetchSite) {
  return fetchSite.empty() || fetchSite == "same-origin" || fetchSite == "none";
}

bool keyMatches(std::string_view presented, std::string_view key) {
  if (key.empty() || presented.size() != key.size()) return false;
  return CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : splitText(query, '&')) {
    if (part.empty() || part.find(';') != std::string::npos) continue;
    auto eq = part.find('=');
    std::string k, v;
    if (!queryUnescape(std::string_view(part).substr(0, eq), k)) continue;
    if (eq != std::string::npos && !queryUnescape(std::string_view(part).substr(eq + 1), v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string keyProof(std::string_view key, std::string_view nonce) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string msg = "tillvale panel proof:" + std::string(nonce);
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
            mac, &len))
    return {};
  return hexOf(mac, len);
}

bool nonceOK(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce)
    if (hexValue(c) < 0) return false;
  return true;
}

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n)) != 1) return {};
  return hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

std::string panelCSP(std::string_view page) {
  std::string scripts;
  for (size_t at = 0;;) {
    auto open = page.find("<script>", at);
    if (open == std::string_view::npos) break;
    auto start = open + 8;
    auto close = page.find("</script>", start);
    if (close == std::string_view::npos) break;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(page.data() + start), close - start, digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    scripts += " 'sha256-" + std::string(reinterpret_cast<const char*>(b64), size_t(n)) + "'";
    at = close + 9;
  }
  if (scripts.empty()) scripts = " 'none'";
  return "default-src 'none'; script-src" + scripts +
         "; style-src 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; media-src 'self' blob: mediastream:; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

}  // namespace tl
