// The rules that keep the control panel to its owner, as pure functions of a request's head: the
// host, origin and fetch-site rules, the comparison of secrets, and the proof a running panel
// gives of knowing the key.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl {

// A Host header naming this PC's loopback with the listen port ("127.0.0.1", "localhost" or
// "[::1]", any case, with exactly the listen address's port text).
bool localHostOK(std::string_view hostPort, std::string_view listen);
// The Origin rule of state-changing requests: none, the panel's own, or another loopback name
// with the listen port.
bool sameOrigin(std::string_view origin, std::string_view listen);
// The browser's Sec-Fetch-Site: absent (older browsers, tools), "same-origin" or "none" (typed,
// bookmarked or opened by the program) pass; a request another site or port started does not.
bool fetchSiteOK(std::string_view fetchSite);
// Go-style host:port split: "[::1]:80" gives "::1"; a host with colons must be bracketed.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port);

// Whether a presented secret equals a secret of the panel (constant time; an empty secret never
// matches).
bool keyMatches(std::string_view presented, std::string_view key);

// The decoded parameters of a query string ("a=1&b=x%20y"), in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
// Percent-decoding of one query component ("+" is a blank). False on a malformed escape.
bool queryUnescape(std::string_view s, std::string& out);

// A running panel's proof that it knows the key, for a nonce the asker chose: HMAC-SHA256 in hex.
std::string keyProof(std::string_view key, std::string_view nonce);
// A nonce is 16 to 128 hex digits.
bool nonceOK(std::string_view nonce);
// n random bytes as lower-case hex (the system's cryptographic generator); "" on failure.
std::string randomHex(size_t n);

// The Content-Security-Policy of the panel: only the page's own inline script (by its hash),
// connections to the panel itself, pictures from it (also those its script fetched with the
// session, as blob addresses), and no framing.
std::string panelCSP(std::string_view page);

}  // namespace tl
