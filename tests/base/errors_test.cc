/*
 * Checks that wrapping an error adds text in front while its class and sentinel can still be
 * found, and that quoting escapes control and invalid bytes.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/quote.h"
#include "tests/support/matchers.h"

namespace ctrimg {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;

TEST(ErrorsTest, WrappingKeepsClassAndSentinel) {
  Error inner = Error::Wrap("boom", Error::OfClass(ErrorClass::kNotFound));
  Error outer = Wrapf(Wrapf(inner, "failed to get image {}", "x"), "outer");
  EXPECT_EQ(outer.text(), "outer: failed to get image x: boom: not found");
  EXPECT_TRUE(is(outer, ErrorClass::kNotFound));
  EXPECT_FALSE(is(outer, ErrorClass::kAlreadyExists));

  Error eof = Error::Wrap("failed to copy", ErrUnexpectedEOF());
  EXPECT_TRUE(is(eof, ErrUnexpectedEOF()));
  // Equal text is not enough: the sentinel itself has to be in the chain.
  EXPECT_FALSE(is(Error::New("unexpected EOF"), ErrUnexpectedEOF()));

  // A chain-ending error keeps nothing of what it replaced.
  Error fresh = Errorf("image {} not found", "x");
  EXPECT_FALSE(is(fresh, ErrorClass::kNotFound));
  EXPECT_FALSE(fresh.cause().has_value());
}

TEST(QuoteTest, EscapesLikeTheMessagesNeed) {
  EXPECT_EQ(Quote("/run/containerd/containerd.sock"), "\"/run/containerd/containerd.sock\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // A lone 0xff is not valid UTF-8, so it is escaped as a byte, while the two-byte letter above
  // stays as it is.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace ctrimg
