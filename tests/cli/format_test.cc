/*
 * Checks the text a user sees: sizes, short digests, the image table and progress output. The
 * progress tests feed hand-made events to a ProgressView and sleep for real, so its periodic
 * output has time to appear. Each view lives in an inner block and is destroyed before the
 * captured streams are read.
 */
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/format.h"
#include "cli/progress.h"
#include "tests/cli/captured.h"

namespace ctrimg::cli {
namespace {

TEST(FormatTest, HumanBytesAndShortDigests) {
  // The values sit around the unit boundaries. 1048575 is one byte short of 1 MiB and would round
  // to 1024.0 KiB, so it has to move up a unit and read 1.0 MiB.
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
  // The second image never gets a Size, which the table must show as a dash and not as 0 B.
  std::vector<ImageDetails> images(2);
  images[0].Name = "docker.io/library/alpine:latest";
  images[0].Digest = "sha256:aaaaaaaaaaaabbbb";
  images[0].Size = 3 << 20;
  images[0].Pinned = true;
  images[1].Name = "x/y:1";
  images[1].Digest = "sha256:cccccccccccc";
  // Columns are as wide as their longest cell plus three spaces: the 31-character name puts DIGEST
  // at offset 34. The last column has no trailing padding.
  EXPECT_EQ(ImagesTable(images),
            "NAME                              DIGEST         SIZE      PINNED\n"
            "docker.io/library/alpine:latest   aaaaaaaaaaaa   3.0 MiB   true\n"
            "x/y:1                             cccccccccccc   -         false\n");
}

TEST(ProgressModeTest, AutoFollowsTheTerminal) {
  // The second argument says whether the output is a terminal. It decides only for auto; json
  // stays json on a terminal.
  EXPECT_EQ(ParseProgressMode("auto", true), ProgressMode::kTty);
  EXPECT_EQ(ParseProgressMode("auto", false), ProgressMode::kPlain);
  EXPECT_EQ(ParseProgressMode("json", true), ProgressMode::kJson);
  EXPECT_EQ(ParseProgressMode("fancy", true), std::nullopt);
}

}  // namespace
}  // namespace ctrimg::cli

namespace ctrimg::cli {
namespace {

TEST(ProgressViewTest, PlainWritesTotalsPeriodicallyAndASummary) {
  Captured out, err;
  transfer::Descriptor layer;
  layer.media_type = "application/vnd.oci.image.layer.v1.tar+gzip";
  layer.digest = "sha256:" + std::string(64, 'a');
  layer.size = 4096;
  {
    ProgressView view(ProgressMode::kPlain, "example.test/app:1", out.f, err.f,
                      {.redraw = std::chrono::milliseconds(100),
                       .totals = std::chrono::milliseconds(10),
                       .json_offsets = std::chrono::seconds(1)});
    // The counter starts at the event's offset, 1024, which stands for bytes already there before
    // this download and must not count as fetched.
    auto live = std::make_shared<transfer::LiveOffset>(1024);
    BlobEvent e;
    e.blob = layer;
    e.state = BlobState::kDownloading;
    e.offset = 1024;
    e.live = live;
    view.Blob(e);
    live->store(3072);
    // With totals due every 10 ms, this leaves ample time for one to sample 3072, giving 3072 -
    // 1024 = 2.0 KiB fetched.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    live->store(4096);
    e.state = BlobState::kDownloaded;
    // The finished blob's line must still read 4.0 KiB / 4.0 KiB, although this event's offset is
    // 3072.
    e.offset = 3072;
    e.live = nullptr;
    view.Blob(e);
    view.End("", "sha256:" + std::string(64, 'b'));
    EXPECT_EQ(view.digest(), "sha256:" + std::string(64, 'b'));
  }
  const std::string text = err.Text();
  EXPECT_EQ(out.Text(), "");
  EXPECT_NE(text.find("aaaaaaaaaaaa  downloading     1.0 KiB / 4.0 KiB\n"), std::string::npos)
      << text;
  // The totals sampled the live offset: 2 KiB fetched beyond the resumed 1 KiB.
  EXPECT_NE(text.find("total: 2.0 KiB fetched, 0/1 blobs done"), std::string::npos) << text;
  EXPECT_NE(text.find("aaaaaaaaaaaa  downloaded      4.0 KiB / 4.0 KiB\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("(3.0 KiB fetched, 1 layer)\n")) << text;
  // Plain output may hold only newlines and printable ASCII, so no carriage returns or escape
  // sequences.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

TEST(ProgressViewTest, ATerminalCountsARegistrysWaitDownOnTheTotalsLine) {
  Captured out, err;
  {
    ProgressView view(ProgressMode::kTty, "example.test/app:1", out.f, err.f,
                      {.redraw = std::chrono::milliseconds(20)});
    transfer::BackoffWait w;
    w.host = "example.test";
    w.status = 429;
    w.status_text = "429 Too Many Requests";
    w.wait = std::chrono::milliseconds(400);
    view.RegistryWait(w);
    // Outlasts the 400 ms wait by 200 ms, so some frames are drawn after it has run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    view.End("failed", "");
  }
  const std::string text = err.Text();
  EXPECT_EQ(out.Text(), "");
  // Frames went on while it lasted, counting down, and the last one has it
  // no more.
  std::set<std::string> shown;
  const std::regex waiting("; waiting (0\\.[0-4]) s for example.test \\(429 Too Many Requests\\)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), waiting), end; it != end; ++it) shown.insert((*it)[1]);
  // At 20 ms a frame, several frames repeat the same tenth. The set drops repeats, so two entries
  // prove that the number changed.
  EXPECT_GE(shown.size(), 2u) << text;
  const std::string last = text.substr(text.rfind("total: "));
  EXPECT_EQ(last.find("waiting"), std::string::npos) << last;
}

}  // namespace
}  // namespace ctrimg::cli
