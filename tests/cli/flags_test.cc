// The flag groups that no command of today takes in every form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/flags.h"
#include "tests/support/matchers.h"
#include "oci/platform.h"

namespace ctrimg::cli {
namespace {

using ::ctrimg::testing::FailsWith;

// Parses `args` (in their usual order) into `app`.
void Parse(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11's vector overload consumes arguments from the back, so they are handed over in reverse
  // and callers can keep command-line order.
  app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
}

TEST(PlatformFlagsTest, SeveralPlatformsRepeatedOrCommaSeparatedOrAll) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> platforms;
    bool all;
  } cases[] = {
      {{}, {}, false},
      {{"--platform", "linux/amd64,linux/arm64/v8", "--platform", "windows/amd64"},
       {"linux/amd64", "linux/arm64/v8", "windows/amd64"},
       false},
      {{"--all-platforms"}, {}, true},
  };
  const Context ctx(CliIo{}, GlobalFlags{}, "ctrimg export");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh app and flags for each row keep values parsed for one case out of the next.
    CLI::App app;
    PlatformFlags flags;
    flags.AddMany(app);
    Parse(app, c.args);
    Result<transfer::PlatformSelection> got = flags.Many(ctx);
    // ASSERT rather than EXPECT, because the lines below dereference got, which holds a selection
    // only on success.
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> shown;
    for (const auto& p : got->preferred) shown.push_back(transfer::FormatPlatform(p));
    EXPECT_EQ(shown, c.platforms);
    EXPECT_EQ(got->all, c.all);
  }
}

TEST(PlatformFlagsTest, MalformedOrConflictingPlatformsAreUsageErrors) {
  const Context ctx(CliIo{}, GlobalFlags{}, "ctrimg export");
  CLI::App app;
  PlatformFlags flags;
  flags.AddMany(app);
  // The list splits at the comma: linux/amd64 is well formed, linux has no ARCH. The parse itself
  // accepts both, and the error comes back from Many, quoting just the bad item.
  Parse(app, {"--platform", "linux/amd64,linux"});
  Result<transfer::PlatformSelection> got = flags.Many(ctx);
  EXPECT_THAT(got, FailsWith("--platform: \"linux\" is not OS/ARCH[/VARIANT]"));
  ASSERT_FALSE(got.ok());
  const UsageError* usage = AsUsage(got.error());
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->command, "ctrimg export");

  CLI::App both;
  PlatformFlags conflicting;
  conflicting.AddMany(both);
  // CLI11 itself rejects this pair during the parse, so Many is not needed to find the conflict.
  EXPECT_THROW(Parse(both, {"--all-platforms", "--platform", "linux/amd64"}), CLI::ExcludesError);

  // The single form takes one platform and says the same of a bad one.
  CLI::App one;
  PlatformFlags single;
  single.AddOne(one, "the platform");
  Parse(one, {"--platform", "linux/arm/v7"});
  Result<std::optional<transfer::Platform>> p = single.One(ctx);
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The Result and the optional inside it are both checked before **p unwraps the two.
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ(transfer::FormatPlatform(**p), "linux/arm/v7");
}

TEST(DurationTest, ParsesWhatPeopleWrite) {
  using std::chrono::seconds;
  // Units add up: 1h30m is 3600 + 1800 = 5400 seconds. A missing unit or number, a sign, a
  // fraction, an unknown unit or a count beyond 64 bits gives nullopt, while 0s is a valid zero.
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"90s", seconds(90)},  {"24h", seconds(86400)}, {"1h30m", seconds(5400)},
      {"7d", seconds(604800)}, {"0s", seconds(0)},    {"", std::nullopt},
      {"24", std::nullopt},  {"-1h", std::nullopt},   {"1.5h", std::nullopt},
      {"h", std::nullopt},   {"1w", std::nullopt},    {"99999999999999999999d", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDuration(text), want);
  }
}

}  // namespace
}  // namespace ctrimg::cli
