// skopeo as the peer: the archives it writes from a layout of ours read as
// the same image, and the archive our writer writes is one it accepts and
// copies (checking every digest on the way).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testenv/temp_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/matchers.h"
#include "tests/archive/archive_fixture.h"
#include "archive/layout.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer::archive {
namespace {

using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace ::ctrimg::transfer::archive::testing;  // NOLINT: the fixture's builders
namespace fs = std::filesystem;

// Tries each PATH entry in order and gives the first "skopeo" the caller may execute, or an empty
// string, which SetUp turns into a skip. An unset PATH falls back to /usr/bin and /bin.
std::string FindSkopeo() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "skopeo";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // On the last entry find gives npos, and npos + 1 wraps to 0: without this break remove_prefix
    // would drop nothing and the loop would never end. For "/a:/b" the first pass takes "/a" and
    // drops three characters, and the second takes "/b" and stops here.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

class SkopeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skopeo_ = FindSkopeo();
    // scripts/setup.sh installs it; a machine set up by hand may lack it.
    if (skopeo_.empty()) GTEST_SKIP() << "skopeo is not installed";
    // Skopeo() names these two folders as HOME and TMPDIR, so they have to exist before the first
    // run.
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "tmp");
  }

  // Runs skopeo with a home and temporary folder of the test's own, and no
  // signature policy to look up.
  testsupport::RunResult Skopeo(std::vector<std::string> args) {
    testsupport::ChildProcess::Options o;
    // This is a global option of skopeo, so it has to come before the subcommand that args begins
    // with.
    o.args = {"--insecure-policy"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp"), "PATH=/usr/bin:/bin"};
    return testsupport::RunProgram(skopeo_, o);
  }

  Result<Layout> ReadFile(const std::string& path, KeepingSink& sink) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open {} failed", path);
    // The result is held in c, not returned at once, so that the descriptor is closed after a
    // failed read too. What the sink keeps outlives this call, and the caller can compare the
    // bytes later.
    auto c = ReadArchive(fd, path, sink.sink());
    ::close(fd);
    if (!c.ok()) return c.error();
    return InterpretLayout(*c, path);
  }

  // GoogleTest builds a new fixture for each test, so the fixed file names below cannot clash
  // between tests.
  testenv::TempDir dir_;
  std::string skopeo_;
};

TEST_F(SkopeoTest, ArchivesSkopeoWritesReadAsTheSameImage) {
  const OciImage img;
  // The tag "src" is what the ":src" at the end of the source reference selects.
  PutLayout(dir_.path() / "layout", img, "src");
  const std::string src = "oci:" + (dir_ / "layout") + ":src";

  // Unchanged: skopeo would otherwise compress the plain layer.
  auto oci = Skopeo({"copy", "--preserve-digests", "--dest-oci-accept-uncompressed-layers", src, "oci-archive:" + (dir_ / "oci.tar") + ":docker.io/library/demo:1"});
  ASSERT_EQ(oci.status, 0) << oci.err;
  KeepingSink oci_sink;
  auto l = ReadFile(dir_ / "oci.tar", oci_sink);
  ASSERT_THAT(l, IsOk());
  // An equal root digest means that the manifest came through byte for byte; the loop below then
  // looks up each blob by the digest of its content.
  EXPECT_THAT(NamedDigests(*l, ""), IsOkAndHolds(ElementsAre(Pair("docker.io/library/demo:1", img.digest()))));
  for (const std::string& b : img.blobs()) EXPECT_TRUE(l->blob_paths.contains(Sha256Digest(b))) << Sha256Digest(b);

  // No --preserve-digests here: the docker format carries no OCI manifest, so the root digest
  // cannot stay the same. The checks compare the config and the layers instead.
  auto docker = Skopeo({"copy", src, "docker-archive:" + (dir_ / "docker.tar") + ":example.com/team/demo:2"});
  ASSERT_EQ(docker.status, 0) << docker.err;
  KeepingSink docker_sink;
  l = ReadFile(dir_ / "docker.tar", docker_sink);
  ASSERT_THAT(l, IsOk());
  auto named = NameImages(*l, "");
  ASSERT_THAT(named, IsOk());
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].first, "example.com/team/demo:2");
  const Descriptor& root = (*named)[0].second;
  EXPECT_EQ(root.media_type, kMediaTypeDockerManifest);
  // The manifest is carried inside the descriptor and decoded from there, so the test has to stop
  // here if it is absent.
  ASSERT_TRUE(root.data.has_value());
  auto m = DecodeManifest(*root.data);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->config.digest, Sha256Digest(img.config));
  ASSERT_TRUE(l->generated.contains(m->config.digest));
  ASSERT_EQ(m->layers->size(), 2u);
  // Each layer is what skopeo wrote for it, and the first went unchanged.
  for (const Descriptor& layer : *m->layers) {
    ASSERT_TRUE(l->blob_paths.contains(layer.digest)) << layer.digest;
    // Hashes the bytes read from the archive, so a digest merely copied from the archive's
    // documents would not pass.
    EXPECT_EQ(Sha256Digest(docker_sink.bytes.at(l->blob_paths.at(layer.digest))), layer.digest);
  }
  EXPECT_EQ((*m->layers)[0].digest, Sha256Digest(img.plain_layer));
  EXPECT_EQ((*m->layers)[0].media_type, "application/vnd.docker.image.rootfs.diff.tar");
}

TEST_F(SkopeoTest, SkopeoAcceptsWhatTheWriterWrites) {
  const OciImage img;
  ASSERT_THAT(WriteOciArchive(dir_ / "ours.tar", img, "docker.io/library/demo:1"), IsOk());

  auto inspect = Skopeo({"inspect", "oci-archive:" + (dir_ / "ours.tar")});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  // With exceptions turned off, bad JSON gives a discarded value, which is no object; the test
  // then fails with skopeo's output instead of throwing.
  auto info = nlohmann::json::parse(inspect.out, nullptr, false);
  ASSERT_TRUE(info.is_object()) << inspect.out;
  // A missing key gives "", which fails the comparison just as a wrong value does.
  EXPECT_EQ(info.value("Digest", ""), img.digest());
  EXPECT_EQ(info.value("Architecture", ""), "amd64");

  // With --preserve-digests skopeo fails rather than change the manifest, and the other option
  // lets the plain layer stay uncompressed.
  auto copy = Skopeo({"copy", "--preserve-digests", "--dest-oci-accept-uncompressed-layers", "oci-archive:" + (dir_ / "ours.tar"), "oci:" + (dir_ / "copy")});
  ASSERT_EQ(copy.status, 0) << copy.err;
  auto c = ReadLayoutDirectory(dir_ / "copy");
  ASSERT_THAT(c, IsOk());
  auto l = InterpretLayout(*c, dir_ / "copy");
  ASSERT_THAT(l, IsOk());
  ASSERT_EQ(l->images.size(), 1u);
  EXPECT_EQ(l->images[0].root.digest, img.digest());
  for (const std::string& b : img.blobs()) EXPECT_TRUE(l->blob_paths.contains(Sha256Digest(b))) << Sha256Digest(b);
}

}  // namespace
}  // namespace ctrimg::transfer::archive
