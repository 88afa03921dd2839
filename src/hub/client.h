// The one authenticated call to the hub and the address rules around it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "base/error.h"
#include "core/json.h"

namespace tl {

// Body of a hub call: none, JSON, a ready multipart form, or raw bytes without a content type.
struct HubBody {
  enum class Kind { None, Json, Multipart, Raw };
  Kind kind = Kind::None;
  json value;
  std::string data;
  std::string contentType;

  static HubBody none() { return {}; }
  static HubBody fromJSON(json v) {
    HubBody b;
    b.kind = Kind::Json;
    b.value = std::move(v);
    return b;
  }
  static HubBody multipart(std::string contentType, std::string data) {
    HubBody b;
    b.kind = Kind::Multipart;
    b.contentType = std::move(contentType);
    b.data = std::move(data);
    return b;
  }
  static HubBody raw(std::string data) {
    HubBody b;
    b.kind = Kind::Raw;
    b.data = std::move(data);
    return b;
  }
};

// Limits of every hub exchange.
inline constexpr int64_t kHubMaxAnswer = 32ll << 20;
inline constexpr std::chrono::seconds kHubAPITimeout{45};
inline constexpr std::chrono::seconds kHubPictureTimeout{30};
inline constexpr std::chrono::seconds kHubVideoTimeout{300};

// Lower-cases scheme and host of an address (trimmed as hubURL); the path keeps its case.
std::string normHub(std::string_view u);
// Whether an address is the default hub: their normalised forms are equal.
bool isDefaultHub(std::string_view u, std::string_view defaultHub = kDefaultHubURL);
// The host token when it was issued for the configured address, else "".
std::string hubToken(const Config& c);
// The authenticated JSON call; decodes a successful answer into *out when out is given. caFile:
// certificates to trust instead of the system's ("" = the system's); timeout: the whole exchange.
Error hubDo(const std::string& caFile, const Config& c, std::string_view method, std::string_view path, const HubBody& body = {},
            json* out = nullptr, std::chrono::seconds timeout = kHubAPITimeout);

// The error of a hub answer with status 300 or more: the body's {"error": text}, else "server said
// <status>". Its kind tells unknown player, banned and suspended accounts apart (from the text, as
// the hub words them) and not-found answers (from the status).
Error hubAnswerError(int status, std::string_view body);

// What an answer that is not what the call expects (not JSON, or not of the right form) says.
inline constexpr const char* kErrBadAnswer = "the server sent a bad answer";

// The hub's web pages live under base + "/app".
std::string hubAppURL(const Config& c);

}  // namespace tl
