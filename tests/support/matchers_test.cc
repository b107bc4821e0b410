// The result matchers: each accepts what it should, rejects the rest, and
// shows the error of a failed result in its explanation.
#include "tests/support/matchers.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ctrimg::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Whether `m` matches `value`, and what it says about it.
template <class M, class V>
std::pair<bool, std::string> Explain(const M& m, const V& value) {
  ::testing::StringMatchResultListener l;
  // The listener collects whatever the matcher streams while it decides, so a matcher that stays
  // silent gives an empty string. The cases below compare the verdict and this text as one pair.
  const bool matched = ::testing::ExplainMatchResult(m, value, &l);
  return {matched, l.str()};
}

// Depends on an Error converting implicitly to a failed Result<int>, the way production functions
// return one.
Result<int> Fails(Error e) { return e; }

TEST(MatchersTest, IsOkShowsTheError) {
  EXPECT_THAT(Result<void>(), IsOk());
  EXPECT_THAT(Result<int>(3), IsOk());
  EXPECT_THAT(grpc::Status::OK, IsOk());

  // The error is shown in the printed value; the explanation only says that
  // it failed.
  const Result<void> failed =
      Error::Wrap("failed to list images", Error::OfClass(ErrorClass::kUnavailable));
  // The std::string is spelled out because Explain gives pair<bool, std::string>, and make_pair on
  // a bare literal would build a different type.
  EXPECT_EQ(Explain(IsOk(), failed), std::make_pair(false, std::string("which failed")));
  EXPECT_EQ(::testing::PrintToString(failed),
            "error \"failed to list images: unavailable\" (of class \"unavailable\")");
  // Errorf attaches no class, so the printer has to say so instead of naming one.
  EXPECT_EQ(::testing::PrintToString(Result<int>(Errorf("boom"))), "error \"boom\" (of no class)");
  EXPECT_EQ(::testing::PrintToString(Result<int>(4)), "ok: 4");
  const grpc::Status gone(grpc::StatusCode::NOT_FOUND, "no such image");
  EXPECT_THAT(gone, Not(IsOk()));
  EXPECT_EQ(::testing::PrintToString(gone), "code 5: \"no such image\"");
}

TEST(MatchersTest, IsOkAndHoldsMatchesTheValue) {
  EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds("abc"));
  EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds(HasSubstr("b")));
  EXPECT_THAT(Result<std::string>("abc"), Not(IsOkAndHolds("abd")));
  // A failed result holds no value to compare, so it must be rejected before the inner matcher is
  // asked.
  EXPECT_THAT(Fails(Errorf("boom")), Not(IsOkAndHolds(7)));
  // HasSubstr explains nothing on a mismatch, and the expected explanation is empty as well.
  EXPECT_EQ(Explain(IsOkAndHolds(HasSubstr("x")), Result<std::string>("abc")),
            std::make_pair(false, std::string()));
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOkAndHolds(7)),
            "is ok and has a value that is equal to 7");
}

TEST(MatchersTest, FailsWithChecksClassAndWholeText) {
  // Only the inner error is given a class. The first case therefore passes only if wrapping keeps
  // that class while it puts its own text in front.
  const Result<int> notFound =
      Error::Wrap("failed to get image x", Error::New("image \"x\": not found",
                                                      ErrorClass::kNotFound));
  const std::string text = "failed to get image x: image \"x\": not found";
  struct Case {
    const char* name;
    ::testing::Matcher<const Result<int>&> m;
    bool matches;
    std::string why;
  };
  // Cases without a class check the text alone. Passing kNone is not the same: it demands an error
  // of no class, so a not-found error is rejected. When both parts differ, the class is reported
  // first and the two reasons are joined by "and".
  const Case cases[] = {
      {"class through a wrapping", FailsWith(ErrorClass::kNotFound, text), true, ""},
      {"text only", FailsWith(text), true, ""},
      {"string matcher", FailsWith(ErrorClass::kNotFound, HasSubstr("image \"x\"")), true, ""},
      {"other class", FailsWith(ErrorClass::kUnavailable, text), false, "whose class differs"},
      {"no class asked", FailsWith(ErrorClass::kNone, text), false, "whose class differs"},
      {"part of the text", FailsWith(ErrorClass::kNotFound, "failed to get image x"), false,
       "whose text differs"},
      {"both", FailsWith(ErrorClass::kCancelled, "x"), false,
       "whose class differs and whose text differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Explain(c.m, notFound), std::make_pair(c.matches, c.why));
  }
  // An ok result has neither class nor text to compare, so the explanation stops at that.
  EXPECT_EQ(Explain(FailsWith(text), Result<int>(1)), std::make_pair(false, std::string("which is ok")));
  EXPECT_THAT(Result<void>(Errorf("plain")), FailsWith(ErrorClass::kNone, "plain"));
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(FailsWith(ErrorClass::kNotFound, "x")),
            "fails with an error of class \"not found\" whose text is equal to \"x\"");
}

}  // namespace
}  // namespace ctrimg::testing
