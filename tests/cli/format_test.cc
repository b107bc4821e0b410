#include <gtest/gtest.h>

#include "cli/format.h"
#include "cli/progress.h"
#include "cli/short_name.h"

namespace ctrimg::cli {
namespace {

TEST(CompleteReferenceTest, ShortNamesGoToDockerHubAndGetATag) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"alpine", "docker.io/library/alpine:latest"},
      {"alpine:3.20", "docker.io/library/alpine:3.20"},
      {"alpine@sha256:abc", "docker.io/library/alpine@sha256:abc"},
      {"user/app", "docker.io/user/app:latest"},
      {"user/app:1", "docker.io/user/app:1"},
      {"docker.io/library/alpine:3.20.3", "docker.io/library/alpine:3.20.3"},
      {"registry.example/app:1", "registry.example/app:1"},
      {"registry.example:5000/team/app", "registry.example:5000/team/app:latest"},
      {"localhost/app:dev", "localhost/app:dev"},
      {"127.0.0.1:5000/app@sha256:abc", "127.0.0.1:5000/app@sha256:abc"},
      // A port is no tag: the tag is looked for in the last component only.
      {"registry.example:5000/app", "registry.example:5000/app:latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CompleteReference(c.in), c.want);
  }
}

TEST(FormatTest, HumanBytesAndShortDigests) {
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048575, "1.0 MiB"},      {578920038, "552.1 MiB"},
      {int64_t{3} << 30, "3.0 GiB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(HumanBytes(n), want) << n;
  EXPECT_EQ(ShortDigest("sha256:0123456789abcdef0123"), "0123456789ab");
  EXPECT_EQ(ShortDigest(""), "");
}

TEST(FormatTest, TablePadsColumnsAndShowsUnknownSizes) {
  std::vector<ImageDetails> images(2);
  images[0].Name = "docker.io/library/alpine:latest";
  images[0].Digest = "sha256:aaaaaaaaaaaabbbb";
  images[0].Size = 3 << 20;
  images[0].Pinned = true;
  images[1].Name = "x/y:1";
  images[1].Digest = "sha256:cccccccccccc";
  EXPECT_EQ(ImagesTable(images),
            "NAME                              DIGEST         SIZE      PINNED\n"
            "docker.io/library/alpine:latest   aaaaaaaaaaaa   3.0 MiB   true\n"
            "x/y:1                             cccccccccccc   -         false\n");
}

TEST(ProgressModeTest, AutoFollowsTheTerminal) {
  EXPECT_EQ(ParseProgressMode("auto", true), ProgressMode::kTty);
  EXPECT_EQ(ParseProgressMode("auto", false), ProgressMode::kPlain);
  EXPECT_EQ(ParseProgressMode("json", true), ProgressMode::kJson);
  EXPECT_EQ(ParseProgressMode("fancy", true), std::nullopt);
}

}  // namespace
}  // namespace ctrimg::cli
