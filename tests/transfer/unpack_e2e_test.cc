// Layer unpacking through whole pulls: the daemon's answers to Prepare,
// Stat and Commit decide what is applied; failures clean up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "transfer/chain_id.h"

namespace ctrimg::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;


// The label keys that content Updates set on `digest`.
std::vector<std::string> UpdatedKeys(const testenv::StandinDaemon& d, const std::string& digest) {
  std::vector<std::string> keys;
  for (const auto& c : d.Calls(kUpdate)) {
    // A cast to a reference throws std::bad_cast if the recorded call holds another message type,
    // so a mix-up cannot pass as an empty result.
    const auto& u = dynamic_cast<const content_v1::UpdateRequest&>(*c.message);
    if (u.info().digest() != digest) continue;
    // The update mask lists the fields a call sets, so these are paths such as "labels.<key>",
    // without their values.
    for (const auto& p : u.update_mask().paths()) keys.push_back(p);
  }
  return keys;
}

// The label on the namespace decides the snapshotter for the whole pull: the snapshots, the
// Prepare requests and the label on the config must all name "native", and "overlayfs" must stay
// unused.
TEST_F(PullTest, NamespaceSnapshotterLabelNamesTheSnapshotter) {
  daemon_->SetNamespaceLabels(kNs, {{"containerd.io/defaults/snapshotter", "native"}});
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  ASSERT_THAT(mgr_->Pull(Ref("library/img", "v1")), IsOk());
  EXPECT_THAT(daemon_->Snapshots(kNs, "overlayfs"), IsEmpty());
  EXPECT_EQ(daemon_->Snapshots(kNs, "native").size(), 2u);
  for (const auto& c : daemon_->Calls(kPrepare)) {
    EXPECT_EQ(dynamic_cast<const snapshots_v1::PrepareSnapshotRequest&>(*c.message).snapshotter(),
              "native");
  }
  // The key ends in the snapshotter's name, and the value is the chain ID over all diff IDs, which
  // is the topmost snapshot of the image.
  EXPECT_EQ(BlobLabels(img.config_digest)["containerd.io/gc.ref.snapshot.native"],
            transfer::ChainID(img.diff_ids));
}

TEST_F(PullTest, PreparedTwiceForAChainThatExistsCountsAsDone) {
  // This daemon accepts a Prepare for a chain it holds, so the second pull
  // downloads and applies, then learns at Commit that the layer is there.
  testenv::DaemonOptions opts;
  opts.prepare_refuses_existing_ref = false;
  // The daemon is started with the option before the first pull, so that both pulls talk to the
  // same one and the second finds the chains of the first.
  StartDaemon(opts);
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  ASSERT_THAT(mgr_->Pull(ref), IsOk());
  // From here on the recorded calls belong to the second pull alone, which the exact counts below
  // rely on.
  daemon_->ClearCalls();

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  // Both layers go the whole way: an Apply, a Commit that finds the chain present, and a Remove
  // for the extraction snapshot that is now of no use.
  EXPECT_EQ(daemon_->Calls(kApply).size(), 2u);
  EXPECT_EQ(daemon_->Calls(kCommit).size(), 2u);
  EXPECT_EQ(daemon_->Calls(kRemove).size(), 2u);
  // A layer whose Commit found an existing chain does not get its uncompressed label set again,
  // but the config still gets its snapshot label.
  for (const auto& l : img.layer_digests) {
    for (const auto& k : UpdatedKeys(*daemon_, l)) EXPECT_NE(k, "labels.containerd.io/uncompressed");
  }
  EXPECT_THAT(UpdatedKeys(*daemon_, img.config_digest),
              ::testing::Contains("labels.containerd.io/gc.ref.snapshot.overlayfs"));
  // A snapshot of another kind here would be an extraction left behind.
  for (const auto& s : daemon_->Snapshots(kNs, "overlayfs")) {
    EXPECT_EQ(s.kind, containerd::services::snapshots::v1::COMMITTED) << s.name;
  }
}

// Prepare says the snapshot exists while Stat does not find the chain, so the layer can neither be
// skipped nor extracted. The pull tries again and gives up at the third refusal, keeping the
// already-exists class in the wrapped error.
TEST_F(PullTest, ThreeExistingExtractionsWithoutTheChainFail) {
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  daemon_->FailPrepareWithAlreadyExists(3, /*stat_not_found=*/true);
  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, FailsWith(ErrorClass::kAlreadyExists,
                           StartsWith("failed to pull image " + ref +
                                      ": unable to prepare extraction snapshot: ")));
  // All three calls are attempts at getting past the first refusal; there is no fourth.
  EXPECT_EQ(daemon_->Calls(kPrepare).size(), 3u);
  EXPECT_THAT(daemon_->Calls(kApply), IsEmpty());
  // A failed pull leaves neither an image record nor its lease.
  EXPECT_THAT(daemon_->Images(kNs), IsEmpty());
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
  // Nothing was downloaded for the layers.
  for (const auto& l : img.layer_digests) EXPECT_EQ(BlobGets(l), 0);
}

TEST_F(PullTest, ExistingExtractionWithTheChainPresentSkipsTheLayer) {
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  ASSERT_THAT(mgr_->Pull(ref), IsOk());
  // Daemon calls and registry requests are both cleared, so the zero downloads checked below are
  // those of the second pull.
  daemon_->ClearCalls();
  registry_->ClearRequests();
  // Every Prepare answers already-exists and Stat finds the chains.
  daemon_->FailPrepareWithAlreadyExists(-1);
  ASSERT_THAT(mgr_->Pull(ref), IsOk());
  // One Prepare per layer is enough: Stat confirms the chain, so there is no retry as in the test
  // above.
  EXPECT_EQ(daemon_->Calls(kPrepare).size(), 2u);
  EXPECT_THAT(daemon_->Calls(kApply), IsEmpty());
  for (const auto& l : img.layer_digests) EXPECT_EQ(BlobGets(l), 0);
  EXPECT_EQ(BlobLabels(img.config_digest)["containerd.io/gc.ref.snapshot.overlayfs"],
            transfer::ChainID(img.diff_ids));
}

// Two things go wrong in a row: the diff digest of the first Apply, then the removal of its
// extraction snapshot. The caller must see the first error, since the second would hide the cause.
TEST_F(PullTest, FailedRemovalAfterAWrongDiffIsOnlyLogged) {
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  daemon_->ReportWrongDiffDigest(1);
  daemon_->FailRemove(1);
  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, FailsWith("failed to pull image " + ref +
                           ": wrong diff id calculated on extraction \"" + img.diff_ids[0] + "\""));
  // The removal is tried once and not repeated, and its failure does not keep the lease from being
  // released.
  EXPECT_EQ(daemon_->Calls(kRemove).size(), 1u);
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
}

TEST_F(PullTest, BrokenLayerCancelsTheOtherDownloads) {
  testenv::ImageRecipe recipe;
  recipe.layers = 3;
  auto img = testenv::SeedImage(*registry_, "library/img", "v1", recipe);
  const std::string ref = Ref("library/img", "v1");
  // The top layer stalls for far longer than the test; the base layer's
  // bytes do not match its digest.
  testenv::Fault stall;
  // The digest at the end of the path ties the fault to this one blob, so the manifest, the config
  // and the other layers are served normally.
  stall.path_regex = img.layer_digests[2] + "$";
  stall.stall_seconds = 120;
  stall.cut_after_bytes = 10;
  stall.count = -1;
  registry_->AddFault(stall);
  testenv::Fault corrupt;
  corrupt.path_regex = img.layer_digests[0] + "$";
  corrupt.status = 200;
  // The body has exactly the layer's size, so no length check can catch it and the error comes
  // from the digest at commit.
  corrupt.body = std::string(size_t(img.layer_sizes[0]), 'x');
  corrupt.count = -1;
  registry_->AddFault(corrupt);

  const auto start = std::chrono::steady_clock::now();
  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, Not(IsOk()));
  // The limit is half of the 120 second stall, so passing it means the stalled download was
  // cancelled and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The error names the base layer: the pull reports the failure that came first, not the
  // cancellation it caused in the other downloads.
  EXPECT_THAT(
      r, FailsWith(StartsWith("failed to pull image " + ref + ": failed commit on ref \"layer-" +
                              img.layer_digests[0] + "\": commit failed: ")));
  EXPECT_THAT(daemon_->Images(kNs), IsEmpty());
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
  // The extraction snapshot of the base layer was removed.
  EXPECT_THAT(daemon_->Snapshots(kNs, "overlayfs"), IsEmpty());
}

}  // namespace
}  // namespace ctrimg::testing
