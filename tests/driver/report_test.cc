#include <cstdlib>
#include <ctime>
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

  // 2024-03-05T06:07:08.9Z in a zone five and a half hours east of UTC: the
  // local wall clock, zero-padded, with the fraction cut off.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  const auto t = std::chrono::system_clock::from_time_t(1709618828) + std::chrono::milliseconds(900);
  EXPECT_EQ(LogTimestamp(t), "2024/03/05 11:37:08 ");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace ctrimg::driver
