// Header values a pull acts on: the body's length, the range a resumed
// fetch is answered with, and challenges with empty parameter values.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "registry/auth.h"
#include "http/headers.h"

namespace ctrimg::transfer {
namespace {

TEST(HeaderValuesTest, ContentLength) {
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {" 1234\t", 1234},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},  // past 63 bits: unknown, not the largest count
      {"99999999999999999999999", -1},
      {"", -1},
      {"  ", -1},
      {"+5", -1},
      {"-5", -1},
      {"5 5", -1},
      {"5,5", -1},
      {"0x10", -1},
      {"12abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseContentLength(c.value), c.want);
  }
}

TEST(HeaderValuesTest, ContentRangeStart) {
  struct Case {
    std::string value;
    int64_t offset;
    bool want;
  } cases[] = {
      {"bytes 100-199/200", 100, true},
      {"bytes 100-199/*", 100, true},
      {"bytes 100-", 100, true},
      {"bytes 1000-1999/2000", 100, false},
      {"bytes 10-199/200", 100, false},
      {"bytes 0100-199/200", 100, false},
      {"bytes 100", 100, false},
      {"bytes=100-199/200", 100, false},
      {"items 100-199/200", 100, false},
      {"bytes */200", 100, false},
      {"", 100, false},
      {"bytes 9223372036854775807-", INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ContentRangeStartsAt(c.value, c.offset), c.want);
  }
}

// An empty quoted string is a value like any other: what follows it is
// still read.
TEST(HeaderValuesTest, EmptyChallengeValues) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string header;
    Params params;
  } cases[] = {
      {R"(Bearer realm="https://auth.example.com/token",scope="",service="registry.example.com")",
       Params{{"realm", "https://auth.example.com/token"}, {"scope", ""}, {"service", "registry.example.com"}}},
      {R"(Bearer realm="",service="")", Params{{"realm", ""}, {"service", ""}}},
      {R"(Bearer realm=r, scope="" , service=s)", Params{{"realm", "r"}, {"scope", ""}, {"service", "s"}}},
      // An empty token is not a value; the parse stops there.
      {R"(Bearer realm=,service=s)", Params{}},
      {R"(Bearer realm="r",scope=",service=s)", Params{{"realm", "r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto ch = ParseChallenge(c.header);
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->params, c.params);
  }
}

}  // namespace
}  // namespace ctrimg::transfer
