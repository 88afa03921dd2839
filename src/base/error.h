// Error values: every failure travels back as a short lower-case sentence meant for the player.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tl {

// What kind of failure an error is, for callers that act on it. Kinds are set where the error is
// made (the HTTP client, the hub client, the request queue); callers read the kind, never the text.
enum class ErrKind {
  None,
  NoRelease,
  NeedServerTrust,
  PCMediaUnsupported,
  RetryAfter,
  NoPictures,
  Timeout,
  Refused,        // the peer refused the connection
  NoHost,         // the host name did not resolve
  NotFound,       // the server answered 404, or a file or folder does not exist
  TooLarge,       // an answer or a file over its cap
  Busy,           // no room to take the work now; try again later
  UnknownPlayer,  // the hub does not know the account the token belongs to
  Banned,         // the hub has banned the account
  Suspended,      // the hub has suspended the account for a while
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string msg, ErrKind kind = ErrKind::None) : msg_(std::move(msg)), kind_(kind) {}

  // True when this holds an error.
  explicit operator bool() const { return failed_(); }
  bool ok() const { return !failed_(); }
  const std::string& message() const { return msg_; }
  ErrKind kind() const { return kind_; }
  bool is(ErrKind k) const { return kind_ == k; }

  // For RetryAfter errors: the wait the server asked for, in seconds.
  int64_t retryAfter() const { return retryAfter_; }
  Error& withRetryAfter(int64_t s) {
    retryAfter_ = s;
    return *this;
  }

 private:
  bool failed_() const { return !msg_.empty() || kind_ != ErrKind::None; }
  std::string msg_;
  ErrKind kind_ = ErrKind::None;
  int64_t retryAfter_ = 0;
};

// A value or an Error. A thin class rather than an alias so that a dropped result is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Drops an error on purpose. Callers say at the call why losing it is fine.
inline void ignore(const Error&) {}
template <class T>
void ignore(const Result<T>&) {}

// The same failure with context in front of its message ("context: message"); the kind and the
// Retry-After wait are kept.
inline Error wrap(const Error& e, std::string_view context) {
  if (!e) return e;
  Error out(std::string(context) + ": " + e.message(), e.kind());
  out.withRetryAfter(e.retryAfter());
  return out;
}

// Builds an error from a {fmt} format.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wraps an error for returning from a function that gives a Result.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace tl

template <>
struct fmt::formatter<tl::Error> : fmt::formatter<std::string_view> {
  auto format(const tl::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
