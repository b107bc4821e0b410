/*
 * Checks the exact text FormatImages builds for lists of images, but just the shape of
 * LogTimestamp's result, since the current time offers no fixed value to compare with.
 */
#include <regex>

#include <gtest/gtest.h>

#include "driver/report.h"

namespace ctrimg::driver {
namespace {

TEST(ReportTest, ListForms) {
  EXPECT_EQ(FormatImages({}), "[]");
  EXPECT_EQ(FormatImages({{"docker.io/library/alpine:3.20.3", true}}),
            "[{docker.io/library/alpine:3.20.3 true}]");
  EXPECT_EQ(FormatImages({{"a", false}, {"b", true}}), "[{a false} {b true}]");
}

TEST(ReportTest, LogTimestampIsLocalDateAndTime) {
  const std::string ts = LogTimestamp(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << ts;
}

}  // namespace
}  // namespace ctrimg::driver
