// Paths of a pull that only a daemon fault reaches: the image record loop,
// early failures, the lease the daemon names, the unpack errors of both
// unpack paths with their clean-up, the pull's log lines and levels, and the
// expiry label in a local time zone.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/grpc_error.h"
#include "tests/support/daemon_fixture.h"
#include "oci/digest.h"
#include "oci/media_types.h"
#include "transfer/chain_id.h"

namespace ctrimg::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Full gRPC method names with the leading slash. They pick the call that gets an injected status
// and also filter the recorded calls, so they must match the service path exactly.
constexpr char kNamespacesGet[] = "/containerd.services.namespaces.v1.Namespaces/Get";
constexpr char kStatMethod[] = "/containerd.services.snapshots.v1.Snapshots/Stat";

// The text the client gives a daemon answer of `code` with `message`.
std::string DaemonText(grpc::StatusCode code, const std::string& message) {
  // Passing the status through the client's own conversion keeps the expected texts in step with
  // its wording. The tests therefore pin what the pull puts around the daemon's cause, not how the
  // cause itself is phrased.
  return FromGrpcStatus(grpc::Status(code, message)).text();
}

// Builds one descriptor by pasting the values in unescaped, so neither string may hold a quote or
// backslash. Json("a", "b", 3) gives {"mediaType":"a","digest":"b","size":3}, with the size as a
// bare number.
std::string Json(const std::string& mt, const std::string& digest, size_t size) {
  return R"({"mediaType":")" + mt + R"(","digest":")" + digest + R"(","size":)" +
         std::to_string(size) + "}";
}

// Matches by prefix and keeps the recorded order. A service path ending in a slash selects all
// calls of that service, while a full method name narrows the list to that method.
std::vector<std::string> Methods(const std::vector<testenv::RecordedCall>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.method.starts_with(prefix)) out.push_back(c.method);
  }
  return out;
}

// The cast to a reference throws std::bad_cast when the recorded message is of another type, so
// pass only calls taken from Calls(kPrepare).
std::string PreparedKey(const testenv::RecordedCall& c) {
  return dynamic_cast<const snapshots_v1::PrepareSnapshotRequest&>(*c.message).key();
}

// Has the same precondition as PreparedKey: the call must come from Calls(kRemove).
std::string RemovedKey(const testenv::RecordedCall& c) {
  return dynamic_cast<const snapshots_v1::RemoveSnapshotRequest&>(*c.message).key();
}

// A Docker manifest over the layers of a seeded image whose config has the
// generic media type: only the unpack of the stored image applies it.
struct StoredImage {
  // Describes the image under the tag "seed", whose layers and diff IDs the handwritten manifest
  // reuses. Its own manifest and config are not what the tests pull.
  testenv::SeededImage seeded;
  std::string ref;
};

class PullPathsTest : public PullTest {
 protected:
  // `config` replaces the config document (its diff IDs) when given.
  StoredImage SeedStoredImage(int layers, std::optional<std::string> config = std::nullopt) {
    testenv::ImageRecipe recipe;
    recipe.layers = layers;
    StoredImage img;
    // Seeding provides real layer blobs with matching diff IDs. The second manifest goes into the
    // same repository, under the tag "old", and refers to those blobs.
    img.seeded = testenv::SeedImage(*registry_, "library/stored", "seed", recipe);
    if (!config) {
      std::string ids;
      // The separator comes with the opening quote of each later entry, so the IDs a and b become
      // "a","b". Their order must stay that of the layers, because diff IDs and manifest layers
      // are paired by position.
      for (const auto& d : img.seeded.diff_ids) ids += (ids.empty() ? "\"" : ",\"") + d + "\"";
      config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[)" + ids +
               "]}}";
    }
    // The config has to be final by here, since the manifest below carries both its digest and its
    // byte length. A replacement such as "not a config" is stored as it stands, with size 12.
    const std::string config_digest = registry_->PutBlob("library/stored", *config);
    std::string layer_list;
    for (size_t i = 0; i < img.seeded.layer_digests.size(); ++i) {
      if (i > 0) layer_list += ",";
      // The layers keep the Docker gzip type, so of the two kinds of descriptor in this manifest
      // only the config has the generic one.
      layer_list += Json(transfer::kMediaTypeDockerLayerGzip, img.seeded.layer_digests[i],
                         img.seeded.layer_sizes[i]);
    }
    const std::string manifest =
        R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
        R"("config":)" + Json(transfer::kMediaTypeOctetStream, config_digest, config->size()) +
        R"(,"layers":[)" + layer_list + "]}";
    registry_->PutManifest("library/stored", "old", transfer::kMediaTypeDockerManifest, manifest);
    img.ref = Ref("library/stored", "old");
    return img;
  }
};

TEST_F(PullPathsTest, ImageRecordIsCreatedAgainWhenItVanishesBeforeTheUpdate) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  // Each injected status is used up by one call. The first Create is told the image exists and
  // turns to Update, Update finds nothing and turns back to Create, and that second Create gets
  // through.
  daemon_->InjectStatus(kImagesCreate, grpc::StatusCode::ALREADY_EXISTS, "image exists");
  daemon_->InjectStatus(kImagesUpdate, grpc::StatusCode::NOT_FOUND, "image vanished");

  auto r = mgr_->Pull(ref);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The exact list also shows that the loop stops at the first success, with no further Update
  // after the second Create.
  EXPECT_THAT(Methods(daemon_->Calls(), "/containerd.services.images.v1.Images/"),
              ElementsAre(kImagesCreate, kImagesUpdate, kImagesCreate));
  const auto creates = daemon_->Calls(kImagesCreate);
  const auto update = daemon_->Calls(kImagesUpdate);
  ASSERT_EQ(update.size(), 1u);
  // The same record each time, the Update with no mask.
  const auto& sent = dynamic_cast<const images_v1::UpdateImageRequest&>(*update[0].message);
  // Without a mask containerd replaces the whole record, so an Update leaves the same result as a
  // fresh Create would.
  EXPECT_FALSE(sent.has_update_mask());
  for (const auto& c : creates) {
    // Comparing the serialized bytes covers the whole record, including fields this test does not
    // name.
    EXPECT_EQ(dynamic_cast<const images_v1::CreateImageRequest&>(*c.message).image().SerializeAsString(),
              sent.image().SerializeAsString());
  }
  ASSERT_EQ(daemon_->Images(kNs).size(), 1u);
  EXPECT_EQ(daemon_->Images(kNs)[0].name(), ref);
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
}

TEST_F(PullPathsTest, RefusedImageRecordStillDeletesTheLeaseAfterTheUnpack) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  // Any class other than already-exists must end the record loop at once, which is why no Update
  // is expected further down.
  daemon_->InjectStatus(kImagesCreate, grpc::StatusCode::INVALID_ARGUMENT, "record refused");

  auto r = mgr_->Pull(ref);
  ASSERT_FALSE(r.ok());
  // The daemon's text follows the pull's prefix directly; no wording for the record step stands
  // between them.
  EXPECT_EQ(r.error().text(), "failed to pull image " + ref + ": " +
                                  DaemonText(grpc::StatusCode::INVALID_ARGUMENT, "record refused"));
  EXPECT_TRUE(is(r.error(), ErrorClass::kInvalidArgument)) << r.error().text();
  EXPECT_THAT(daemon_->Images(kNs), IsEmpty());
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
  // The lease goes last, after the record was refused and every layer was
  // committed.
  const auto calls = daemon_->Calls();
  // Stops the test here when nothing was recorded, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, kLeasesDelete);
  EXPECT_THAT(Methods(calls, kImagesUpdate), IsEmpty());
  EXPECT_EQ(daemon_->Calls(kCommit).size(), 2u);
}

TEST_F(PullPathsTest, EarlyFailures) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  struct Case {
    std::string name, method;
    grpc::StatusCode code;
    // The cause prefix is the text between the pull's own prefix and the daemon's text. It is
    // blank for the refused lease, which gets no wrapper of its own.
    std::string message, cause_prefix;
    std::vector<std::string> calls;  // every request the pull sends
  } cases[] = {
      {"refused lease", kLeasesCreate, grpc::StatusCode::UNAVAILABLE, "leases are down", "",
       {kLeasesCreate}},
      {"namespace lookup", kNamespacesGet, grpc::StatusCode::NOT_FOUND, "namespace moby not found",
       "unable to resolve snapshotter: ", {kLeasesCreate, kNamespacesGet, kLeasesDelete}},
      {"namespace lookup of another class", kNamespacesGet, grpc::StatusCode::INTERNAL, "store broken",
       "unable to resolve snapshotter: ", {kLeasesCreate, kNamespacesGet, kLeasesDelete}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one daemon and one registry, so what the previous case sent must be cleared
    // or the exact comparisons below would count it too.
    daemon_->ClearCalls();
    registry_->ClearRequests();
    daemon_->InjectStatus(c.method, c.code, c.message);

    auto r = mgr_->Pull(ref);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "failed to pull image " + ref + ": " + c.cause_prefix + DaemonText(c.code, c.message));
    EXPECT_TRUE(is(r.error(), ClassOfCode(c.code))) << r.error().text();
    std::vector<std::string> sent;
    for (const auto& call : daemon_->Calls()) sent.push_back(call.method);
    // A refused lease leaves nothing to delete, so Create is the only call. Once the lease exists,
    // a failed namespace lookup must still be followed by its Delete.
    EXPECT_EQ(sent, c.calls);
    // The image is in the registry, yet no request reaches it: the lease and the snapshotter are
    // settled before the reference is resolved there.
    EXPECT_THAT(registry_->Requests(), IsEmpty());
    EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
    EXPECT_THAT(daemon_->Images(kNs), IsEmpty());
  }
}

TEST_F(PullPathsTest, LeaseIDIsTheOneTheDaemonAnswers) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string answered = "lease-named-by-the-daemon";
  daemon_->AnswerLeaseID(answered);

  auto r = mgr_->Pull(Ref("library/img", "v1"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto calls = daemon_->Calls();
  // Three calls are the least that leave something between the lease's Create and its Delete, so
  // the loop below also checks a call that does real work.
  ASSERT_GE(calls.size(), 3u);
  ASSERT_EQ(calls[0].method, kLeasesCreate);
  // The client proposes an ID of its own. If it equalled the answered one, the checks below could
  // not tell which of the two the pull goes on to use.
  EXPECT_NE(dynamic_cast<const leases_v1::CreateRequest&>(*calls[0].message).id(), answered);
  // Starts at 1 because the Create at index 0 is sent before the answer is known. The calls after
  // it, the Delete included, must carry the answered ID.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].lease, answered) << calls[i].method;
  ASSERT_EQ(calls.back().method, kLeasesDelete);
  EXPECT_EQ(dynamic_cast<const leases_v1::DeleteRequest&>(*calls.back().message).id(), answered);
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
}

// The errors of a layer's snapshot requests, in the unpack beside the walk
// and in the unpack of the stored image, and whether the extraction
// snapshot is removed after each.
TEST_F(PullPathsTest, UnpackErrorsAndTheirCleanUp) {
  enum class Path { kBesideTheWalk, kStoredImage };
  enum class Step { kPrepare, kStat, kApply, kCommit };
  struct Case {
    Path path;
    Step step;
  };
  const Case cases[] = {
      {Path::kBesideTheWalk, Step::kPrepare}, {Path::kBesideTheWalk, Step::kStat},
      {Path::kBesideTheWalk, Step::kApply},   {Path::kBesideTheWalk, Step::kCommit},
      {Path::kStoredImage, Step::kPrepare},   {Path::kStoredImage, Step::kStat},
      {Path::kStoredImage, Step::kApply},     {Path::kStoredImage, Step::kCommit},
  };
  const auto code = grpc::StatusCode::INTERNAL;
  const std::string message = "snapshot request refused";
  const std::string cause = DaemonText(code, message);
  for (const Case& c : cases) {
    const bool stored = c.path == Path::kStoredImage;
    // The trace shows the step by its number, from 0 for Prepare to 3 for Commit.
    SCOPED_TRACE(std::string(stored ? "stored image, " : "beside the walk, ") +
                 std::to_string(static_cast<int>(c.step)));
    StartDaemon({});  // a fresh store each time: nothing is present
    std::string ref, diff_id;
    if (stored) {
      StoredImage img = SeedStoredImage(2);
      ref = img.ref;
      // The chain ID of a bottom layer is its diff ID. That one string therefore serves as the
      // snapshot name in the Stat error and as the tail of the extraction key.
      diff_id = img.seeded.diff_ids[0];
    } else {
      auto img = testenv::SeedImage(*registry_, "library/img", "v1");
      ref = Ref("library/img", "v1");
      diff_id = img.diff_ids[0];
    }
    switch (c.step) {
      case Step::kPrepare: daemon_->InjectStatus(kPrepare, code, message); break;
      case Step::kStat:
        // Beside the walk Stat follows an already-exists Prepare; the stored
        // image's unpack asks it first.
        if (!stored) daemon_->FailPrepareWithAlreadyExists(1);
        daemon_->InjectStatus(kStatMethod, code, message);
        break;
      case Step::kApply: daemon_->InjectStatus(kApply, code, message); break;
      case Step::kCommit: daemon_->InjectStatus(kCommit, code, message); break;
    }

    auto r = mgr_->Pull(ref);
    ASSERT_FALSE(r.ok());
    const auto prepares = daemon_->Calls(kPrepare);
    std::string key;
    // The stored image's unpack asks Stat first, so a Stat fault there ends it before any Prepare
    // and there is no key to read.
    if (c.step != Step::kStat || !stored) {
      ASSERT_FALSE(prepares.empty());
      key = PreparedKey(prepares[0]);
      // The key is "extract-", digits, a dash, four characters, a space and the chain ID, as in
      // "extract-123-aB3_ sha256:...". The digits and the four characters vary from run to run, so
      // the test reads the key from the request and only checks its shape.
      EXPECT_TRUE(std::regex_match(key, std::regex("extract-[0-9]+-[A-Za-z0-9_-]{4} " + diff_id))) << key;
    }
    std::string inner;
    // Removal is expected only where a Prepare succeeded, which means at Apply and Commit. A
    // refused Prepare made no snapshot, and neither did the already-exists answer that leads to
    // Stat beside the walk.
    bool removed = false;
    switch (c.step) {
      // Prepare and Commit errors name the extraction key, quoted only for Prepare, while Stat and
      // Apply errors name the layer's chain ID.
      case Step::kPrepare: inner = "failed to prepare extraction snapshot \"" + key + "\": " + cause; break;
      case Step::kStat: inner = "failed to stat snapshot " + diff_id + ": " + cause; break;
      case Step::kApply:
        inner = "failed to extract layer " + diff_id + ": " + cause;
        removed = true;
        break;
      case Step::kCommit:
        inner = "failed to commit snapshot " + key + ": " + cause;
        removed = true;
        break;
    }
    // Only the stored image's unpack adds this wrapper. With default options the name is left
    // blank, so the space before the colon belongs to the expected text.
    const std::string outer = stored ? "failed to unpack image on snapshotter : " : "";
    EXPECT_EQ(r.error().text(), "failed to pull image " + ref + ": " + outer + inner);
    // The injected INTERNAL code ends up in the unknown class, and the wrappers added on the way
    // must not change that.
    EXPECT_TRUE(is(r.error(), ErrorClass::kUnknown)) << r.error().text();
    const auto removes = daemon_->Calls(kRemove);
    if (removed) {
      ASSERT_EQ(removes.size(), 1u);
      EXPECT_EQ(RemovedKey(removes[0]), key);
    } else {
      EXPECT_THAT(removes, IsEmpty());
    }
    // An ACTIVE snapshot left behind would be an extraction that was neither committed nor
    // removed, so this checks the store itself and not just the calls.
    for (const auto& s : daemon_->Snapshots(kNs, "overlayfs")) {
      EXPECT_NE(s.kind, containerd::services::snapshots::v1::ACTIVE) << s.name;
    }
    // The layer above is never touched; the record stays only when it was
    // written before the stored image's unpack.
    EXPECT_LE(prepares.size(), 1u);
    EXPECT_EQ(daemon_->Images(kNs).size(), stored ? 1u : 0u);
    EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
  }
}

// An already-exists answer to Diff Apply: the stored image's unpack counts
// the layer as come in meanwhile, the unpack beside the walk fails; both
// remove the extraction snapshot.
TEST_F(PullPathsTest, AlreadyExistsAtApplyEndsOnlyTheUnpackBesideTheWalk) {
  const std::string message = "layer exists";
  const std::string cause = DaemonText(grpc::StatusCode::ALREADY_EXISTS, message);
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored image" : "beside the walk");
    StartDaemon({});
    std::string ref, diff_id, layer;
    if (stored) {
      StoredImage img = SeedStoredImage(1);
      ref = img.ref;
      diff_id = img.seeded.diff_ids[0];
      layer = img.seeded.layer_digests[0];
    } else {
      auto img = testenv::SeedImage(*registry_, "library/img", "v1");
      ref = Ref("library/img", "v1");
      diff_id = img.diff_ids[0];
      layer = img.layer_digests[0];
    }
    daemon_->InjectStatus(kApply, grpc::StatusCode::ALREADY_EXISTS, message);

    ::testing::internal::CaptureStderr();
    auto r = mgr_->Pull(ref);
    // Ends the capture before any assertion can return from the test, which would otherwise leave
    // standard error redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (stored) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The layer counts as present without a Commit of this pull, and the test below also wants
      // no uncompressed label, since this pull did not finish an extraction itself.
      EXPECT_THAT(daemon_->Calls(kCommit), IsEmpty());
      EXPECT_FALSE(BlobLabels(layer).contains("containerd.io/uncompressed"));
      EXPECT_THAT(err, Not(HasSubstr("apply failure")));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "failed to pull image " + ref + ": failed to extract layer " + diff_id + ": " + cause);
      EXPECT_TRUE(is(r.error(), ErrorClass::kAlreadyExists)) << r.error().text();
    }
    const auto prepares = daemon_->Calls(kPrepare);
    // One Prepare holds for both paths: the stored image has a single layer, and beside the walk
    // the failure at the first layer keeps the second from starting.
    ASSERT_EQ(prepares.size(), 1u);
    const auto removes = daemon_->Calls(kRemove);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(RemovedKey(removes[0]), PreparedKey(prepares[0]));
    EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
  }
}

TEST_F(PullPathsTest, StoredImageUnpackAsksOneStatPerPresentLayer) {
  testenv::ImageRecipe lower;
  lower.layers = 1;  // the same seed gives the same base layer
  auto base = testenv::SeedImage(*registry_, "library/base", "v1", lower);
  StoredImage img = SeedStoredImage(2);
  // A precondition of the test: unless both images share the bottom layer, pulling the base would
  // not make that layer present for the second pull.
  ASSERT_EQ(base.diff_ids[0], img.seeded.diff_ids[0]);
  ASSERT_TRUE(mgr_->Pull(Ref("library/base", "v1")).ok());
  // Drops the calls of the base pull, so the counts below belong to the stored image alone. The
  // snapshots stay.
  daemon_->ClearCalls();

  auto r = mgr_->Pull(img.ref);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // For two layers this is the digest of the first diff ID, a space and the second, which is the
  // name the upper snapshot is committed under.
  const std::string top = transfer::ChainID(img.seeded.diff_ids);
  std::vector<std::string> stats;
  for (const auto& c : daemon_->Calls(kStatMethod)) {
    stats.push_back(dynamic_cast<const snapshots_v1::StatSnapshotRequest&>(*c.message).key());
  }
  // The Stats go from the bottom up. The first finds the base's snapshot and the second finds
  // nothing, so just the upper layer is prepared, with the bottom one as its parent.
  EXPECT_THAT(stats, ElementsAre(img.seeded.diff_ids[0], top));
  ASSERT_EQ(daemon_->Calls(kPrepare).size(), 1u);
  EXPECT_THAT(daemon_->Calls(kPrepare)[0].request, HasSubstr("parent: \"" + img.seeded.diff_ids[0] + "\""));
  EXPECT_EQ(daemon_->Calls(kApply).size(), 1u);
  EXPECT_EQ(daemon_->Calls(kCommit).size(), 1u);

  // Once everything is present, one Stat per layer and nothing else.
  daemon_->ClearCalls();
  r = mgr_->Pull(img.ref);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Two Stats even though the top snapshot is there: the unpack walks up from the bottom and does
  // not stop early on finding the top.
  EXPECT_EQ(daemon_->Calls(kStatMethod).size(), 2u);
  EXPECT_THAT(daemon_->Calls(kPrepare), IsEmpty());
  EXPECT_THAT(daemon_->Calls(kApply), IsEmpty());
}

TEST_F(PullPathsTest, StoredImageUnpackFailures) {
  struct Case {
    std::string name;
    // With nullopt the helper generates a config whose diff IDs match the layers, as the
    // wrong-diff case needs in order to get as far as Apply.
    std::optional<std::string> config;  // replaces the generated config
    bool wrong_diff = false;
    std::string want;  // after "failed to unpack image on snapshotter : "; "" for the applied digest
  };
  const Case cases[] = {
      {"config that is not JSON", "not a config", false,
       "failed to resolve rootfs: invalid character in JSON document"},
      {"config of the wrong shape", R"({"rootfs":{"diff_ids":"x"}})", false,
       "failed to resolve rootfs: json: cannot unmarshal string into field Image.rootfs.diff_ids of type "
       "[]string"},
      {"fewer diff IDs than layers", R"({"rootfs":{"type":"layers","diff_ids":[]}})", false,
       "mismatched image rootfs and manifest layers"},
      {"wrong diff ID", std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartDaemon({});
    StoredImage img = SeedStoredImage(2, c.config);
    // Makes one Apply answer with a digest other than the layer's diff ID. The expected text below
    // shows which: the SHA-256 of "not " followed by the diff ID.
    if (c.wrong_diff) daemon_->ReportWrongDiffDigest(1);

    auto r = mgr_->Pull(img.ref);
    ASSERT_FALSE(r.ok());
    // The stored image's unpack names the digest the daemon applied.
    const std::string want =
        c.want.empty() ? "wrong diff id calculated on extraction \"" +
                             transfer::Sha256Digest("not " + img.seeded.diff_ids[0]) + "\""
                       : c.want;
    EXPECT_EQ(r.error().text(), "failed to pull image " + img.ref + ": failed to unpack image on snapshotter : " + want);
    // A bad config is found before any snapshot is prepared, so nothing is removed. A wrong digest
    // is known only after Apply, when the extraction snapshot exists and has to go.
    EXPECT_EQ(daemon_->Calls(kRemove).size(), c.wrong_diff ? 1u : 0u);
    if (!c.wrong_diff) {
      EXPECT_THAT(daemon_->Calls(kPrepare), IsEmpty());
    }
    EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
    EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
  }
  // Asked to, the text names the namespace's default as resolved.
  StartDaemon({});
  // The namespace label supplies the default snapshotter; the pull's options name none.
  daemon_->SetNamespaceLabels(kNs, {{"containerd.io/defaults/snapshotter", "native"}});
  StoredImage img = SeedStoredImage(2, std::string("not a config"));
  PullOptions named;
  // This fills the name that the cases above leave blank, so the text reads "on snapshotter
  // native:" in place of "on snapshotter :".
  named.snapshotter.name_resolved = true;
  auto r = mgr_->Pull(img.ref, named);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to pull image " + img.ref +
                                  ": failed to unpack image on snapshotter native: failed to resolve rootfs: "
                                  "invalid character in JSON document");
}

// Log lines of a pull on standard error: the level word, then the message.
TEST_F(PullPathsTest, LogLinesAndTheirLevels) {
  enum class Image { kMissingTag, kBesideTheWalk, kStoredImage };
  struct Case {
    std::string name;
    Image image;
    std::vector<std::string> faults;  // "apply", "remove", "prepare-exists"
    bool pulls;
    std::string line;  // a pattern of one whole line after its time stamp
  };
  // The level depends on the path. A failed removal is an error beside the walk but a warning in
  // the stored image's unpack, where the failed apply before it is only info.
  const Case cases[] = {
      {"a tag the registry does not have", Image::kMissingTag, {}, false,
       R"(info trying next host - response was http\.StatusNotFound host=127\.0\.0\.1:[0-9]+)"},
      {"a failed clean-up beside the walk", Image::kBesideTheWalk, {"apply", "remove"}, false,
       R"(error failed to cleanup "extract-[0-9]+-[A-Za-z0-9_-]{4} sha256:[0-9a-f]{64}" error=.*removal refused.*)"},
      {"a failed apply of the stored image", Image::kStoredImage, {"apply"}, false,
       R"(info apply failure, attempting cleanup key=extract-.* error=failed to extract layer .*apply refused.*)"},
      {"a failed removal of the stored image's extraction", Image::kStoredImage, {"apply", "remove"}, false,
       R"(warning extraction snapshot removal failed key=extract-.* error=.*removal refused.*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the capture begins, so anything logged while the daemon starts stays out of the
    // text searched below.
    StartDaemon({});
    std::string ref;
    switch (c.image) {
      case Image::kMissingTag: ref = Ref("library/none", "v1"); break;
      case Image::kBesideTheWalk:
        testenv::SeedImage(*registry_, "library/img", "v1");
        ref = Ref("library/img", "v1");
        break;
      case Image::kStoredImage: ref = SeedStoredImage(1).ref; break;
    }
    for (const std::string& f : c.faults) {
      if (f == "apply") daemon_->InjectStatus(kApply, grpc::StatusCode::INTERNAL, "apply refused");
      if (f == "remove") daemon_->FailRemove(1, grpc::StatusCode::INTERNAL, "removal refused");
    }
    ::testing::internal::CaptureStderr();
    auto r = mgr_->Pull(ref);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.ok(), c.pulls) << (r.ok() ? "pulled" : r.error().text());
    // The first space-free word is the time stamp, so the level word must come right after it. The
    // newline or end on both sides makes the pattern cover a whole line, and since a dot does not
    // match a newline, ".*" cannot run into the next one.
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)[^ \n]+ " + c.line + "(\n|$)"))) << err;
  }
}

TEST_F(PullPathsTest, DebugLinesStayHidden) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  // Reaches "extraction snapshot already exists, chain id not found" and
  // "layer unpacked" and "image unpacked", all of debug level.
  daemon_->FailPrepareWithAlreadyExists(1, /*stat_not_found=*/true);
  ::testing::internal::CaptureStderr();
  auto r = mgr_->Pull(Ref("library/img", "v1"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Three Prepares prove that the already-exists branch was taken, so the missing text below means
  // the line was hidden and not that it was never reached.
  EXPECT_EQ(daemon_->Calls(kPrepare).size(), 3u);  // two layers, one tried again
  EXPECT_THAT(err, Not(HasSubstr("extraction snapshot already exists")));
  EXPECT_THAT(err, Not(HasSubstr("layer unpacked")));
  EXPECT_THAT(err, Not(HasSubstr("image unpacked")));
  // The level stands between spaces after the time stamp, so this also catches debug lines other
  // than the three named above.
  EXPECT_THAT(err, Not(HasSubstr(" debug ")));
}

// Sets TZ for the test's duration.
class ScopedTZ {
 public:
  // The environment belongs to the whole process, so no other thread should be reading or changing
  // it while this constructor or the destructor runs.
  explicit ScopedTZ(const char* tz) {
    // The old value is copied because the pointer from getenv may not outlive the setenv below. A
    // null result leaves old_ empty.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ now; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A TZ that was unset must be unset again, because an empty value means UTC and not the
      // system's zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an
// offset, and the offset's text; nullopt when it is not of that form.
std::optional<std::pair<int64_t, std::string>> ParseRFC3339(const std::string& s) {
  std::smatch m;
  // Must match the whole string, so fractional seconds are rejected. Group 7 is the full offset
  // text; groups 8 to 10 hold its sign, hours and minutes and stay unmatched for "Z".
  if (!std::regex_match(s, m, std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):(\d{2})))"))) {
    return std::nullopt;
  }
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever TZ says. mktime would apply the very zone the test has
  // just set and shift the result.
  int64_t t = timegm(&tm);
  // For "Z" the hour and minute groups are empty and std::stoi would throw on them, so they are
  // read only for a numeric offset.
  if (m[7] != "Z") {
    const int64_t off = std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60;
    // Local time is UTC plus the offset, so the offset is taken off again. 05:30:00+05:30 loses
    // 19800 seconds and gives 00:00:00 UTC, while -03:30 adds 12600.
    t -= m[8] == "+" ? off : -off;
  }
  return std::pair<int64_t, std::string>{t, m[7]};
}

TEST_F(PullPathsTest, ExpiryLabelInTheLocalTimeZone) {
  struct Case {
    const char* tz;
    std::string offset;
  } cases[] = {
      {"UTC0", "Z"},
      {"IST-5:30", "+05:30"},  // POSIX zones count west of Greenwich as positive
      {"NST3:30", "-03:30"},
      {"XST-14", "+14:00"},
      {"YST12", "-12:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Must be in place before the pull, which writes the label when it creates the lease. It is
    // restored at the end of each round.
    ScopedTZ tz(c.tz);
    daemon_->ClearCalls();
    // This and the later reading enclose the moment the lease is made. Both drop fractions of a
    // second, as the label does, so the bounds below hold without slack.
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    // Fails at the reference, after the lease was made.
    auto r = mgr_->Pull("alpine:3.20");
    const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(r.ok());
    auto creates = daemon_->Calls(kLeasesCreate);
    // The lease Create is recorded although the pull fails, and clearing the calls above leaves
    // just this round's.
    ASSERT_EQ(creates.size(), 1u);
    const auto& labels = dynamic_cast<const leases_v1::CreateRequest&>(*creates[0].message).labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::string expire = labels.at("containerd.io/gc.expire");
    auto parsed = ParseRFC3339(expire);
    ASSERT_TRUE(parsed.has_value()) << expire;
    // The half-hour zones check the minutes and that a negative offset is written with a single
    // sign, as -03:30. The +14:00 and -12:00 zones can move the local date to another day than in
    // UTC.
    EXPECT_EQ(parsed->second, c.offset) << expire;
    // The same instant whatever the zone: a day after the pull began.
    EXPECT_GE(parsed->first, before + 24 * 3600) << expire;
    EXPECT_LE(parsed->first, after + 24 * 3600) << expire;
  }
}

}  // namespace
}  // namespace ctrimg::testing
