// Matchers for results that show the error when they fail:
//
//   EXPECT_THAT(im->Pin(ref), IsOk());
//   ASSERT_THAT(ParseReference(s), IsOkAndHolds(Field(&Reference::tag, "3.20")));
//   EXPECT_THAT(im->List(), FailsWith(ErrorClass::kUnavailable, "failed to list images: ..."));
//   EXPECT_THAT(r, FailsWith(ErrorClass::kNone, HasSubstr("short write")));
//
// A bare EXPECT_TRUE(r.ok()) only says "false" when it fails; these print the
// error's text and class. IsOk also takes a grpc::Status, for the stand-in's
// own tests.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>

#include "base/errors.h"

namespace ctrimg {

namespace testing {

// The one class of the error's chain (kNone when it has none). Only an error
// made with a class carries one, and it has no cause, so a chain holds at
// most one class.
inline ErrorClass ClassOf(const Error& e) {
  for (ErrorClass c : {ErrorClass::kCancelled, ErrorClass::kInvalidArgument,
                       ErrorClass::kDeadlineExceeded, ErrorClass::kNotFound,
                       ErrorClass::kAlreadyExists, ErrorClass::kFailedPrecondition,
                       ErrorClass::kNotImplemented, ErrorClass::kUnavailable,
                       ErrorClass::kUnknown}) {
    if (is(e, c)) return c;
  }
  return ErrorClass::kNone;
}

// "of class \"not found\"", or "of no class".
inline std::string ClassName(ErrorClass c) {
  if (c == ErrorClass::kNone) return "of no class";
  return "of class \"" + std::string(ClassText(c)) + "\"";
}

}  // namespace testing

// GoogleTest finds these next to the types they print, so that a failed
// expectation shows the error rather than the object's bytes.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << ::testing::PrintToString(e.text()) << " (" << testing::ClassName(testing::ClassOf(e))
      << ")";
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    *os << "error ";
    PrintTo(r.error(), os);
  } else {
    *os << "ok: " << ::testing::PrintToString(r.value());
  }
}

inline void PrintTo(const Result<void>& r, std::ostream* os) {
  if (!r.ok()) {
    *os << "error ";
    PrintTo(r.error(), os);
  } else {
    *os << "ok";
  }
}

namespace testing {
namespace internal {

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* l) const {
    // The error itself is in the printed value (PrintTo below).
    if (r.ok()) return true;
    *l << "which failed";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is not ok"; }
};

// RefR is a `const Result<T>&`: matched without copying the value.
template <class RefR>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<RefR> {
 public:
  using T = typename ResultValue<std::remove_cvref_t<RefR>>::type;

  template <class M>
  explicit IsOkAndHoldsImpl(M&& inner)
      : inner_(::testing::SafeMatcherCast<const T&>(std::forward<M>(inner))) {}

  void DescribeTo(std::ostream* os) const override {
    *os << "is ok and has a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is not ok or has a value that ";
    inner_.DescribeNegationTo(os);
  }
  bool MatchAndExplain(RefR r, ::testing::MatchResultListener* l) const override {
    if (!r.ok()) {
      *l << "which failed";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = inner_.MatchAndExplain(r.value(), &inner);
    if (!inner.str().empty()) *l << "whose value " << inner.str();
    return matched;
  }

 private:
  ::testing::Matcher<const T&> inner_;
};

template <class M>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(M inner) : inner_(std::move(inner)) {}
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: converts as gmock's own matchers do
    return ::testing::Matcher<R>(new IsOkAndHoldsImpl<const R&>(inner_));
  }

 private:
  M inner_;
};

class FailsWithMatcher {
 public:
  FailsWithMatcher(std::optional<ErrorClass> cls, ::testing::Matcher<const std::string&> text)
      : cls_(cls), text_(std::move(text)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* l) const {
    if (r.ok()) {
      *l << "which is ok";
      return false;
    }
    const Error& e = r.error();
    const bool class_matches = !cls_ || ClassOf(e) == *cls_;
    ::testing::StringMatchResultListener why;
    const bool text_matches = text_.MatchAndExplain(e.text(), &why);
    if (!class_matches) *l << "whose class differs";
    if (!text_matches) {
      *l << (class_matches ? "whose text differs" : " and whose text differs");
      if (!why.str().empty()) *l << " (" << why.str() << ")";
    }
    return class_matches && text_matches;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with an error ";
    if (cls_) *os << ClassName(*cls_) << " ";
    *os << "whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is ok or fails with an error that is not ";
    if (cls_) *os << ClassName(*cls_) << " or ";
    *os << "whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  std::optional<ErrorClass> cls_;
  ::testing::Matcher<const std::string&> text_;
};

}  // namespace internal

// Matches a Result<T> or Result<void> that holds no error (or an ok
// grpc::Status); on a failure it shows the error.
inline ::testing::PolymorphicMatcher<internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher());
}

// Matches a Result<T> that holds a value matching `inner` (a matcher, or a
// value compared with ==); on a failure it shows the error.
template <class M>
internal::IsOkAndHoldsMatcher<std::decay_t<M>> IsOkAndHolds(M&& inner) {
  return internal::IsOkAndHoldsMatcher<std::decay_t<M>>(std::forward<M>(inner));
}

// Matches a failed result whose error is of class `cls` (seen through any
// wrapping; kNone: of no class) and whose whole text is `text`, or matches
// `text` when it is a string matcher (HasSubstr, StartsWith, ...).
inline ::testing::PolymorphicMatcher<internal::FailsWithMatcher> FailsWith(
    ErrorClass cls, ::testing::Matcher<const std::string&> text) {
  return ::testing::MakePolymorphicMatcher(internal::FailsWithMatcher(cls, std::move(text)));
}

// The same, whatever the error's class, where a test only states the text.
inline ::testing::PolymorphicMatcher<internal::FailsWithMatcher> FailsWith(
    ::testing::Matcher<const std::string&> text) {
  return ::testing::MakePolymorphicMatcher(
      internal::FailsWithMatcher(std::nullopt, std::move(text)));
}

}  // namespace testing
}  // namespace ctrimg

namespace grpc {
// As above, for the stand-in daemon's tests that check a grpc::Status.
inline void PrintTo(const Status& s, std::ostream* os) {
  if (s.ok()) {
    *os << "OK";
  } else {
    *os << "code " << static_cast<int>(s.error_code()) << ": "
        << ::testing::PrintToString(s.error_message());
  }
}
}  // namespace grpc
