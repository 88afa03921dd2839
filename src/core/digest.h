// Byte encodings and digests: standard base64, lower-case hex and SHA-1.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tl {

// Standard base64 (with "+", "/" and "=" padding); line feeds and carriage returns are skipped.
// nullopt for anything else: a foreign character, a length that is not a whole number of groups,
// or padding anywhere but at the end.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);
// Bytes as lower-case hex digits.
std::string hexLower(const unsigned char* p, size_t n);
// The SHA-1 digest of bytes (names and change checks, not security).
std::array<unsigned char, 20> sha1(std::string_view bytes);

}  // namespace tl
