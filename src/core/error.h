// Error values: every failure travels back as a short lower-case sentence meant for the player.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tl {

// Named errors that callers compare by identity rather than by text.
enum class ErrKind {
  None,
  NoRelease,
  NeedServerTrust,
  PCMediaUnsupported,
  RetryAfter,
  NoPictures,
  Timeout,
  Refused,
  NoHost,
  Busy,  // too many requests waiting: answered at once instead of queued
};

class Error {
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

template <class T>
using Result = std::expected<T, Error>;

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
