// The progress a pull reports to its observer, and the pull's options.
#include <algorithm>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/wait.h"
#include "oci/media_types.h"
#include "oci/platform.h"

namespace ctrimg::testing {
namespace {

using ::testing::ElementsAre;

// Keeps every event, in order.
class Recorder : public TransferObserver {
 public:
  void Resolved(const transfer::Descriptor& root) override {
    std::lock_guard lock(mu);
    log.push_back("resolved " + root.digest);
  }
  void Blob(const BlobEvent& e) override {
    std::lock_guard lock(mu);
    states[e.blob.digest].push_back(BlobStateName(e.state));
    if (e.state == BlobState::kDownloading) {
      EXPECT_NE(e.live, nullptr);
      live[e.blob.digest] = e.live;
    }
    if (e.state == BlobState::kDownloaded) fetched[e.blob.digest] = e.offset;
    log.push_back("blob");
  }
  void End(const std::string& error, const std::string& digest) override {
    std::lock_guard lock(mu);
    log.push_back("end " + error + digest);
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, std::vector<std::string>> states;
  std::map<std::string, std::shared_ptr<const transfer::LiveOffset>> live;
  std::map<std::string, int64_t> fetched;
};

PullOptions Watched(TransferObserver* o) {
  PullOptions opts;
  opts.observer = o;
  return opts;
}

TEST_F(PullTest, ObserverSeesEveryBlobsStatesFromResolvedToEnd) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app", "1");
  // The first blob's ingest is held by another writer for a moment.
  daemon_->RefuseWriteOpens(1);
  Recorder rec;
  ASSERT_TRUE(mgr_->Pull(ref, Watched(&rec)).ok());
  ASSERT_GE(rec.log.size(), 3u);
  EXPECT_EQ(rec.log.front(), "resolved " + seeded.index_digest);
  EXPECT_EQ(rec.log.back(), "end " + seeded.index_digest);
  EXPECT_THAT(rec.states[seeded.index_digest],
              ElementsAre("waiting", "downloading", "downloaded"));
  EXPECT_THAT(rec.states[seeded.config_digest], ElementsAre("downloading", "downloaded"));
  for (size_t i = 0; i < seeded.layer_digests.size(); ++i) {
    const std::string& d = seeded.layer_digests[i];
    EXPECT_THAT(rec.states[d], ElementsAre("downloading", "downloaded", "applying", "applied"));
    // The live offset ends at the blob's size; the whole blob was fetched.
    EXPECT_EQ(rec.live[d]->load(), seeded.layer_sizes[i]);
    EXPECT_EQ(rec.fetched[d], seeded.layer_sizes[i]);
  }
  EXPECT_FALSE(rec.states.contains(seeded.manifest_by_platform.at("linux/arm64")));

  // Again: every blob is present (the layers as snapshots), nothing is
  // fetched or applied.
  Recorder again;
  ASSERT_TRUE(mgr_->Pull(ref, Watched(&again)).ok());
  for (const auto& [digest, states] : again.states) {
    EXPECT_THAT(states, ElementsAre("present")) << digest;
  }
  EXPECT_EQ(again.states.size(), 5u);  // index, manifest, config, two layers
}

TEST_F(PullTest, OptionsChooseThePlatformAndTheSnapshotter) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  PullOptions opts;
  opts.platforms.preferred.emplace_back();
  opts.platforms.preferred.back().os = "linux";
  opts.platforms.preferred.back().architecture = "arm64";
  opts.snapshotter.name = "native";
  ASSERT_TRUE(mgr_->Pull(Ref("team/app", "1"), opts).ok());
  EXPECT_TRUE(daemon_->Blob(kNs, seeded.manifest_by_platform.at("linux/arm64")).has_value());
  EXPECT_FALSE(daemon_->Blob(kNs, seeded.amd64_manifest_digest).has_value());
  EXPECT_EQ(daemon_->Snapshots(kNs, "native").size(), 2u);
  EXPECT_TRUE(daemon_->Snapshots(kNs, "overlayfs").empty());
  // No namespace lookup for a default snapshotter: the name was given.
  EXPECT_TRUE(daemon_->Calls("/containerd.services.namespaces.v1.Namespaces/Get").empty());
}

// With every platform stored, the one preferred is still the one unpacked.
TEST_F(PullTest, AllPlatformsStoredThePreferredOneUnpacked) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  PullOptions opts;
  opts.platforms = {.preferred = {*transfer::ParsePlatform("linux/arm64")}, .all = true};
  ASSERT_TRUE(mgr_->Pull(Ref("team/app", "1"), opts).ok());
  for (const auto& [platform, digest] : seeded.manifest_by_platform) {
    EXPECT_TRUE(daemon_->Blob(kNs, digest).has_value()) << platform;
  }
  const auto snaps = daemon_->Snapshots(kNs, "overlayfs");
  ASSERT_EQ(snaps.size(), 2u);
  const auto top = std::find_if(snaps.begin(), snaps.end(), [](const auto& s) { return !s.parent.empty(); });
  ASSERT_NE(top, snaps.end());
  EXPECT_THAT(ReadFile(Flatten(top->name) / "etc/os-release"), ::testing::HasSubstr("PLATFORM=linux/arm64"));
}

TEST_F(PullTest, StopEndsAStalledPullAndDeletesItsLease) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  testenv::Fault stall;
  stall.path_regex = "/blobs/" + seeded.layer_digests[0] + "$";
  stall.stall_seconds = 60;
  registry_->AddFault(stall);
  Recorder rec;
  std::jthread stopper([&] {
    // Once the layer's download began, the pull is stuck in the registry.
    EXPECT_TRUE(::ctrimg::testing::WaitUntil([&] {
      std::lock_guard lock(rec.mu);
      return rec.live.contains(seeded.layer_digests[0]);
    }));
    mgr_->Stop();
  });
  auto r = mgr_->Pull(Ref("team/app", "1"), Watched(&rec));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrorClass::kCancelled)) << r.error().text();
  EXPECT_TRUE(daemon_->Leases(kNs).empty());
  EXPECT_TRUE(daemon_->Images(kNs).empty());
  EXPECT_THAT(rec.log.back(), ::testing::StartsWith("end failed to pull image "));
  // Stop is final.
  EXPECT_TRUE(is(mgr_->List().error(), ErrorClass::kCancelled));
}

}  // namespace
}  // namespace ctrimg::testing
