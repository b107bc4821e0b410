// The URL parser's canonical form and query handling.
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "tests/support/matchers.h"

namespace ctrimg {
namespace {

using ::ctrimg::testing::IsOk;

TEST(UrlTest, CanonicalFormAndQuery) {
  auto u = ParseUrl("HTTPS://auth.example.com/token?a=1&b=x%20y#frag");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->String(), "https://auth.example.com/token?a=1&b=x%20y#frag");
  EXPECT_EQ(u->Hostname(), "auth.example.com");
  // The escaped slash stays "%2F"; decoded, it would split one path segment into two.
  EXPECT_EQ(ParseUrl("http://[::1]:8080/a%2Fb")->String(), "http://[::1]:8080/a%2Fb");
  EXPECT_EQ(ParseUrl("http://[::1]:8080/")->Port(), "8080");
  // Userinfo is written back decoded and re-escaped.
  EXPECT_EQ(ParseUrl("https://u%41:p%3a!@h/t")->String(), "https://uA:p%3A%21@h/t");
  EXPECT_EQ(ParseUrl("https://u@h/t")->String(), "https://u@h/t");
  // "%zz" is no valid escape, so that pair is dropped and three of four remain. Encoding sorts by
  // key but keeps the order of values within a key: "x y" before "/".
  auto q = ParseQuery("b=2&a=x+y&bad=%zz&a=%2F");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%2F&b=2");
  EXPECT_EQ(EncodeQuery({{"scope", "repository:a/b:pull"}, {"service", "r io"}}),
            "scope=repository%3Aa%2Fb%3Apull&service=r+io");
  EXPECT_EQ(CleanPath("/a//b/./c/../../.."), "/");
  // The first ".." cancels "a"; the second has nothing left to remove and stays, as the path is
  // relative.
  EXPECT_EQ(CleanPath("a/../../b/"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace ctrimg
