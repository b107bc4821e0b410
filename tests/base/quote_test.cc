// "%q" quoting of the texts that outside input reaches: names, references
// and header values must never print raw control characters.
#include <string>

#include <gtest/gtest.h>

#include "base/quote.h"

namespace ctrimg {
namespace {

TEST(QuoteControlsTest, EveryControlIsEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x85", R"("\u0085")"},  // NEL: a line break to some terminals
      {"\xc2\x9b", R"("\u009b")"},  // CSI: starts terminal escape sequences
      {"\xc2\x9f", R"("\u009f")"},
      {"a\xc2\x9b" "31mb", R"("a\u009b31mb")"},
      // The first printable characters after the C1 block stay as they are.
      {"\xc2\xa0", "\"\xc2\xa0\""},
      {"\xc2\xa9", "\"\xc2\xa9\""},
      // A lone continuation byte or a cut sequence is not a C1 control.
      {"\x85", R"("\x85")"},
      {"\xc2", R"("\xc2")"},
      {"\xc2" "A", R"("\xc2A")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace ctrimg
