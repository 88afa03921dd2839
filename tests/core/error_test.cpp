#include "base/error.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(Wrap, AddsContextAndKeepsKindAndWait) {
  struct Case {
    Error in;
    std::string msg;
    ErrKind kind;
    int64_t wait;
  } cases[] = {
      {Error("connection refused", ErrKind::Refused), "poll: connection refused", ErrKind::Refused, 0},
      {Error("slow down", ErrKind::RetryAfter).withRetryAfter(30), "poll: slow down", ErrKind::RetryAfter, 30},
      {Error("bad answer"), "poll: bad answer", ErrKind::None, 0},
      {Error("", ErrKind::Busy), "poll: ", ErrKind::Busy, 0},
  };
  for (const auto& c : cases) {
    Error e = wrap(c.in, "poll");
    EXPECT_TRUE(e) << c.msg;
    EXPECT_EQ(e.message(), c.msg);
    EXPECT_EQ(e.kind(), c.kind) << c.msg;
    EXPECT_EQ(e.retryAfter(), c.wait) << c.msg;
  }
  // No error stays no error: a context alone is not a failure.
  EXPECT_FALSE(wrap(Error(), "poll"));
}

TEST(ResultType, CarriesValueOrErrorWithKind) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return fail(Error("odd", ErrKind::NotFound));
    return n / 2;
  };
  Result<int> ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  Result<int> bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrKind::NotFound));
  EXPECT_EQ(bad.error().message(), "odd");
}

}  // namespace
}  // namespace tl
