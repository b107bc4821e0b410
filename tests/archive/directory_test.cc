// A layout directory read in place: documents and blob names, the blob
// streams, and the paths that must not lead out of the directory.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testenv/temp_dir.h"
#include "tests/support/fifo.h"
#include "tests/support/matchers.h"
#include "tests/archive/archive_fixture.h"
#include "archive/archive_writer.h"
#include "archive/layout.h"

namespace ctrimg::transfer::archive {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using namespace ::ctrimg::transfer::archive::testing;  // NOLINT: the fixture's builders
namespace fs = std::filesystem;

TEST(LayoutDirectory, ReadsDocumentsAndBlobNamesInPlace) {
  testenv::TempDir root;
  const fs::path dir = root.path() / "layout";
  const OciImage img;
  PutLayout(dir, img);
  Put(dir, "blobs/sha256/leftover.tmp", "x");  // not a digest: no blob
  fs::create_directories(dir / ("blobs/sha256/" + std::string(64, 'd')));
  Put(dir, "elsewhere/extra", "extra");  // a blob that a link inside the layout leads to
  fs::create_symlink("../../elsewhere/extra", dir / BlobEntryPath("extra"));

  auto c = ReadLayoutDirectory(dir.string());
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->documents.size(), 2u);
  EXPECT_TRUE(c->documents.contains("oci-layout") && c->documents.contains("index.json"));
  ASSERT_EQ(c->blobs.size(), 5u);
  for (const std::string& b : img.blobs()) {
    const EntryInfo& info = c->blobs.at(BlobEntryPath(b));
    EXPECT_EQ(info.digest, Sha256Digest(b));
    EXPECT_EQ(info.size, static_cast<int64_t>(b.size()));
  }
  EXPECT_EQ(c->blobs.at(BlobEntryPath("extra")).size, 5);
  ASSERT_EQ(c->json_blobs.size(), 1u);
  EXPECT_EQ(c->json_blobs.at(img.digest()), img.manifest);

  auto l = InterpretLayout(*c, dir.string());
  ASSERT_THAT(l, IsOk());
  EXPECT_THAT(NamedDigests(*l, "example.com/demo"),
              IsOkAndHolds(::testing::ElementsAre(::testing::Pair("example.com/demo:1", img.digest()))));

  auto blob = OpenLayoutBlob(dir.string(), Sha256Digest(img.gzip_layer));
  ASSERT_THAT(blob, IsOk());
  EXPECT_THAT((*blob)->Seek(10, Whence::kSet), IsOkAndHolds(10));
  EXPECT_THAT(::ctrimg::testing::ReadStream(**blob), IsOkAndHolds(img.gzip_layer.substr(10)));
  EXPECT_THAT(OpenLayoutBlob(dir.string(), Sha256Digest("extra")), IsOk());
}

TEST(LayoutDirectory, RefusedPaths) {
  testenv::TempDir root;
  const fs::path dir = root.path() / "layout";
  PutLayout(dir, OciImage());
  const std::string outside = "sha256:" + std::string(64, 'b'), absolute = "sha256:" + std::string(64, 'c'),
                    folder = "sha256:" + std::string(64, 'e');
  Put(root.path(), "outside", "secret");
  fs::create_symlink("../../../outside", dir / BlobPath(outside));
  fs::create_symlink("/etc/passwd", dir / BlobPath(absolute));
  fs::create_directories(dir / BlobPath(folder));
  struct Case {
    std::string digest;
    ::testing::Matcher<const std::string&> error;
    ErrorClass cls = ErrorClass::kNone;
  } cases[] = {
      {"sha256:../../etc/passwd", HasSubstr("invalid checksum digest")},
      {"sha256/../../x", HasSubstr("invalid checksum digest format")},
      {"sha256:" + std::string(64, 'a'), HasSubstr("No such file"), ErrorClass::kNotFound},
      {outside, HasSubstr("leads outside the layout")},
      {absolute, HasSubstr("leads outside the layout")},
      {folder, HasSubstr("is not a regular file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_THAT(OpenLayoutBlob(dir.string(), c.digest), FailsWith(c.cls, c.error));
  }
  // Listing the blobs opens each, so the escaping link fails the read too.
  EXPECT_THAT(ReadLayoutDirectory(dir.string()), FailsWith(HasSubstr("leads outside the layout")));
}

// A FIFO has no writer to wait for: it is refused as soon as it is opened,
// named as a blob or reached through a link.
TEST(LayoutDirectory, FifosAreRefusedWithoutWaitingForAWriter) {
  testenv::TempDir root;
  const fs::path dir = root.path() / "layout";
  PutLayout(dir, OciImage());
  const std::string fifo = "sha256:" + std::string(64, 'f'), linked = "sha256:" + std::string(64, '1');
  ASSERT_TRUE(::ctrimg::testing::MakeFifo((dir / BlobPath(fifo)).string()));
  {
    ::ctrimg::testing::FifoRescue rescue((dir / BlobPath(fifo)).string());
    EXPECT_THAT(OpenLayoutBlob(dir.string(), fifo), FailsWith(HasSubstr("is not a regular file")));
    EXPECT_FALSE(rescue.rescued()) << "the open waited for a writer";
  }
  // Named directly it is no blob of the listing; through a link, the
  // listing opens it.
  EXPECT_THAT(ReadLayoutDirectory(dir.string()), IsOk());
  fs::create_symlink(BlobPath(fifo).substr(BlobPath(fifo).rfind('/') + 1), dir / BlobPath(linked));
  ::ctrimg::testing::FifoRescue rescue((dir / BlobPath(fifo)).string());
  EXPECT_THAT(ReadLayoutDirectory(dir.string()), FailsWith(HasSubstr("is not a regular file")));
  EXPECT_FALSE(rescue.rescued()) << "the listing waited for a writer";
}

TEST(LayoutDirectory, RefusedLayouts) {
  testenv::TempDir empty;
  EXPECT_THAT(ReadLayoutDirectory(empty.str()),
              FailsWith(ErrorClass::kNotFound, HasSubstr("open \"index.json\": No such file")));
  testenv::TempDir lying;
  const OciImage img;
  PutLayout(lying.path(), img);
  Put(lying.path(), BlobEntryPath(img.manifest), img.manifest + " ");
  EXPECT_THAT(ReadLayoutDirectory(lying.str()), FailsWith(HasSubstr("content has digest")));
}

}  // namespace
}  // namespace ctrimg::transfer::archive
