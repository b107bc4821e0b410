// The checks a content write makes of the daemon's answers (the commit's
// size and digest, short writes), and the checks of an index's or
// manifest's children, which apply only to the children that are followed.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "testenv/daemon/standin_daemon.h"
#include "tests/support/content_fixture.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/fake_blob_source.h"
#include "tests/support/test_support.h"
#include "transfer/blob_handler.h"
#include "transfer/content_writer.h"
#include "oci/digest.h"
#include "oci/media_types.h"

namespace ctrimg::transfer {
namespace {

using ::testing::IsEmpty;
using ::ctrimg::testing::kNs;

using testing::Blob;
using WriteChecksTest = testing::ContentTest;

TEST_F(WriteChecksTest, AnswersThatDoNotFitTheBlob) {
  enum class Fault { kCommitSize, kCommitDigest, kShortWrite };
  struct Case {
    std::string name;
    Fault fault;
    bool embedded;  // the bytes are in the descriptor, not in the registry
  };
  const Case cases[] = {
      {"commit answers another size", Fault::kCommitSize, false},
      {"commit answers another digest", Fault::kCommitDigest, false},
      {"short write of a streamed blob", Fault::kShortWrite, false},
      {"short write of embedded bytes", Fault::kShortWrite, true},
  };
  int seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three pieces, so that a short answer to the first is not the end.
    const std::string data = ctrimg::testing::Pattern(2 * BufferPool::kPieceSize + 11, ++seed);
    Descriptor desc = Blob(kMediaTypeOCILayerGzip, data);
    if (c.embedded) {
      desc.data = data;
    } else {
      remote_.Put(desc.digest, data);
    }
    const std::string ref = "layer-" + desc.digest;
    std::string want;
    switch (c.fault) {
      case Fault::kCommitSize:
        daemon_->MisreportCommits(testenv::StandinDaemon::CommitMisreport::kSize);
        want = "failed commit on ref " + Quote(ref) + ": unexpected size: " + std::to_string(desc.size + 1) +
               " != " + std::to_string(desc.size);
        break;
      case Fault::kCommitDigest:
        daemon_->MisreportCommits(testenv::StandinDaemon::CommitMisreport::kDigest);
        want = "failed commit on ref " + Quote(ref) + ": unexpected digest: " + Sha256Digest("not " + desc.digest) +
               " != " + desc.digest;
        break;
      case Fault::kShortWrite:
        daemon_->ShortenWrites(1);
        want = "failed to copy: short write";
        break;
    }
    auto r = Write(desc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(remote_.open_streams(), 0);
    if (c.fault == Fault::kShortWrite) {
      // Nothing is committed, and nothing was sent after the short answer
      // but the pieces already on their way.
      EXPECT_FALSE(daemon_->Blob(kNs, desc.digest).has_value());
      for (const auto& call : daemon_->Calls(::ctrimg::testing::kWrite)) {
        const auto& req = dynamic_cast<const content_v1::WriteContentRequest&>(*call.message);
        EXPECT_NE(req.action(), content_v1::COMMIT) << call.request;
      }
      // A later write starts over where the daemon stands and completes.
      auto again = Write(desc);
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_EQ(::ctrimg::testing::ReadFile(daemon_->BlobPath(desc.digest)), data);
    }
    daemon_->ClearFaults();
    daemon_->ClearCalls();
  }
}

std::string Entry(const std::string& digest, int64_t size, const std::string& platform) {
  const size_t slash = platform.find('/');
  return R"({"mediaType":")" + std::string(kMediaTypeOCIManifest) + R"(","digest":")" + digest +
         R"(","size":)" + std::to_string(size) + R"(,"platform":{"os":")" + platform.substr(0, slash) +
         R"(","architecture":")" + platform.substr(slash + 1) + R"("}})";
}

// A child is checked when it is followed: an entry for another platform may
// use a digest algorithm this client does not know.
TEST_F(WriteChecksTest, OnlyFollowedChildrenAreChecked) {
  const std::string good = Sha256Digest("manifest");
  const std::string unknown = "blake3:" + std::string(64, 'a');
  const std::string malformed = "sha256:../../x";
  struct Case {
    std::string name;
    std::string media_type;
    std::string doc;
    std::string error;  // "" when the blob's procedure succeeds
    std::vector<std::string> followed;
  };
  const std::string config = R"({"mediaType":")" + std::string(kMediaTypeOCIConfig) + R"(","digest":")" +
                             Sha256Digest("config") + R"(","size":6})";
  const Case cases[] = {
      {"unknown algorithm for another platform", kMediaTypeOCIIndex,
       R"({"manifests":[)" + Entry(unknown, 10, "linux/arm64") + "," + Entry(good, 8, "linux/amd64") + "]}", "",
       {good}},
      {"negative size for another platform", kMediaTypeOCIIndex,
       R"({"manifests":[)" + Entry(good, 8, "linux/amd64") + "," + Entry(good, -1, "windows/amd64") + "]}", "",
       {good}},
      {"unknown algorithm for the platform", kMediaTypeOCIIndex,
       R"({"manifests":[)" + Entry(good, 8, "linux/arm64") + "," + Entry(unknown, 10, "linux/amd64") + "]}",
       "child 1 has digest " + Quote(unknown) + ": unsupported digest algorithm", {}},
      {"malformed layer digest", kMediaTypeOCIManifest,
       R"({"config":)" + config + R"(,"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
           malformed + R"(","size":1}]})",
       "child 1 has digest " + Quote(malformed) + ": invalid checksum digest length", {}},
      {"negative config size", kMediaTypeOCIManifest,
       R"({"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + good +
           R"(","size":-5}})",
       "child 0 has a negative size -5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor d = Blob(c.media_type, c.doc);
    remote_.Put(d.digest, c.doc);
    BlobHandler handler = Handler();
    auto r = handler.Fetch(d, {});
    auto stored = daemon_->Blob(kNs, d.digest);
    ASSERT_TRUE(stored.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      std::vector<std::string> followed;
      for (const Descriptor& child : *r) followed.push_back(child.digest);
      EXPECT_EQ(followed, c.followed);
      // Every child is labelled, followed or not.
      EXPECT_EQ(stored->labels.count("containerd.io/gc.ref.content.m.0"), 1u);
      EXPECT_EQ(stored->labels.count("containerd.io/gc.ref.content.m.1"), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "children: invalid desc " + d.digest + ": " + c.error);
      // Labelled before the filter, but not marked as pulled from anywhere.
      EXPECT_FALSE(stored->labels.empty());
      EXPECT_EQ(stored->labels.count("containerd.io/distribution.source.registry.example.com"), 0u);
    }
  }
}

}  // namespace
}  // namespace ctrimg::transfer
