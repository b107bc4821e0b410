// Push against the stand-in daemon and the local registry, judged by
// skopeo: what the store holds arrives byte for byte, a second push sends
// nothing, a push to another repository of the same registry mounts.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/wait.h"

namespace ctrimg {
namespace {

using ::ctrimg::testing::FailsWith;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::IsOkAndHolds;
using testing::kNs;
using testsupport::RunResult;

// Pulls a seeded image into the daemon's store, pushes it from there to test registries, and
// judges the result by upload counters, request logs and the stored blobs. The fixture seeds the
// source registry before each test, and each test pulls before it pushes, because a push reads its
// content from the store. A registry's counters add up over pushes until Reset(), so a check on
// one push alone needs a reset before it. Skopeo acts as an independent reader of what arrived; a
// failed run is recorded without ending the test, and the caller still gets its output.
RunResult Skopeo(std::vector<std::string> args) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent"};
  RunResult r = testsupport::RunProgram("/usr/bin/skopeo", {.args = std::move(args), .env = env},
                                        std::chrono::seconds(300));
  EXPECT_EQ(r.status, 0) << "skopeo: " << r.err;
  return r;
}

// Records what a push reports, per blob: the last state.
class Recorder : public TransferObserver {
 public:
  // The lock lets events come from more than one thread. A later event for a digest overwrites the
  // earlier one, so a Recorder kept over several pushes shows the outcome of the latest push that
  // reported the blob.
  void Blob(const BlobEvent& e) override {
    std::lock_guard lock(mu_);
    states_[e.blob.digest] = transfer::BlobStateName(e.state);
  }
  // Returns a copy made under the lock, so callers can use [] on it while events still arrive. A
  // digest that was never reported reads as "" and fails the comparison.
  std::map<std::string, std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> states_;
};

class PushTest : public testing::PullTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: the seeding below dereferences registry_.
    PullTest::SetUp();
    // Three files of 600 << 10 bytes give a layer 1,843,200 bytes of content. The removal test
    // cuts an upload after 1 << 20 bytes, so a layer's blob must stay longer than that for the cut
    // to happen.
    seeded_ = testenv::SeedImage(*registry_, "team/app", "1",
                                 {.layers = 3, .files_per_layer = 3, .bytes_per_file = 600 << 10});
    ref_ = Ref("team/app", "1");
  }
  std::string Stored(const std::string& digest) const {
    return testing::ReadFile(daemon_->BlobPath(digest));
  }
  // The bytes a full push uploads as blobs: the layers and the config. Manifests are left out,
  // since they go up by a PUT of their own and not through an upload session. The config's size is
  // taken from its stored file.
  int64_t BlobBytes() const {
    int64_t n = 0;
    for (int64_t s : seeded_.layer_sizes) n += s;
    return n + static_cast<int64_t>(Stored(seeded_.config_digest).size());
  }

  testenv::SeededImage seeded_;
  std::string ref_;
};

// Three pushes share one Recorder and one set of options, so the first layer is seen to go from
// "uploaded" to "exists" to "mounted".
TEST_F(PushTest, PushesTheStoredBytesSkipsWhatIsThereAndMountsWithinARegistry) {
  ASSERT_THAT(mgr_->Pull(ref_), IsOk());
  auto other = testenv::TestRegistry::Start();
  const std::string dest = other->host() + "/mirror/app:2";
  Recorder rec;
  PushOptions opts;
  opts.observer = &rec;
  // Without a platform choice the push sends the amd64 manifest, not the index, and returns that
  // manifest's digest.
  ASSERT_THAT(mgr_->Push(ref_, dest, opts), IsOkAndHolds(seeded_.amd64_manifest_digest));
  // Equality catches both a blob that was cut short and one that was sent twice.
  EXPECT_EQ(other->upload_stats().bytes, BlobBytes());
  EXPECT_EQ(rec.states()[seeded_.layer_digests[0]], "uploaded");
  EXPECT_EQ(rec.states()[seeded_.amd64_manifest_digest], "uploaded");

  // Where skopeo is not installed this block is passed over and the test rests on the counters
  // alone.
  if (std::filesystem::exists("/usr/bin/skopeo")) {
    RunResult raw = Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + dest});
    EXPECT_EQ(raw.out, Stored(seeded_.amd64_manifest_digest));
    // skopeo verifies every blob it copies against its digest.
    Skopeo({"--insecure-policy", "copy", "-q", "--src-tls-verify=false", "docker://" + dest,
            "dir:" + dir_ + "/copied"});
  }

  // Again: every blob is there, nothing is sent.
  other->Reset();
  ASSERT_THAT(mgr_->Push(ref_, dest, opts), IsOk());
  EXPECT_EQ(other->upload_stats().bytes, 0);
  // Zero sessions is stricter than zero bytes: no upload was even opened.
  EXPECT_EQ(other->upload_stats().sessions, 0);
  EXPECT_EQ(rec.states()[seeded_.layer_digests[0]], "exists");

  // To another repository of the registry it came from: mounted.
  registry_->Reset();
  ASSERT_THAT(mgr_->Push(ref_, Ref("team/other", "1"), opts), IsOk());
  EXPECT_EQ(registry_->upload_stats().bytes, 0);
  // One mount for the config and one for each of the three layers: 4.
  EXPECT_EQ(registry_->upload_stats().mounts, 1 + static_cast<int>(seeded_.layer_digests.size()));
  EXPECT_EQ(rec.states()[seeded_.layer_digests[0]], "mounted");
}

TEST_F(PushTest, AllPlatformsPushesTheStoredIndexWhenTheStoreHoldsIt) {
  ASSERT_THAT(mgr_->Pull(ref_), IsOk());
  auto other = testenv::TestRegistry::Start();
  PushOptions all;
  all.platforms.all = true;
  // The plain pull stored only what its platform needs, so the index in the store names an arm64
  // manifest that the store lacks.
  EXPECT_THAT(mgr_->Push(ref_, other->host() + "/x/app:1", all),
              FailsWith(AllOf(HasSubstr("failed to push image " + ref_ + " to " + other->host() + "/x/app:1"),
                              HasSubstr("content missing from the store"),
                              HasSubstr(seeded_.manifest_by_platform.at("linux/arm64")))));
  // The gap is found before the first blob goes out, so the refused push leaves no upload behind.
  EXPECT_EQ(other->upload_stats().sessions, 0);

  PullOptions pull_all;
  pull_all.platforms.all = true;
  ASSERT_THAT(mgr_->Pull(ref_, pull_all), IsOk());
  ASSERT_THAT(mgr_->Push(ref_, other->host() + "/x/app:1", all), IsOkAndHolds(seeded_.index_digest));
  // The children went first: the registry refuses an index whose manifests
  // it lacks.
  std::vector<std::string> puts;
  for (const auto& r : other->Requests()) {
    if (r.method == "PUT" && r.path.find("/manifests/") != std::string::npos) puts.push_back(r.path);
  }
  // Two platform manifests and the index. The log was not reset after the refused push, so the
  // count also shows that it put no manifest.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts.back(), "/v2/x/app/manifests/1");
  if (std::filesystem::exists("/usr/bin/skopeo")) {
    RunResult raw = Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + other->host() + "/x/app:1"});
    EXPECT_EQ(raw.out, Stored(seeded_.index_digest));
  }
  // A digest as the destination must be the root's.
  EXPECT_THAT(mgr_->Push(ref_, other->host() + "/x/app@" + seeded_.amd64_manifest_digest, all),
              FailsWith(HasSubstr("but the image pushed is " + seeded_.index_digest)));
}

TEST_F(PushTest, APushGoesToAHostThatTakesPushesOnly) {
  ASSERT_THAT(mgr_->Pull(ref_), IsOk());
  auto mirror = testenv::TestRegistry::Start({.read_only = true});
  auto server = testenv::TestRegistry::Start();
  const std::string hosts = dir_ + "/certs.d";
  const std::string domain = "registry.example:5000";
  std::filesystem::create_directories(hosts + "/" + domain);
  // Each call replaces the whole file. The temporary stream closes at the end of the statement, so
  // the text is on disk before the push reads it.
  auto write = [&](const std::string& text) { std::ofstream(hosts + "/" + domain + "/hosts.toml") << text; };
  write("server = \"" + server->base_url() + "\"\n[host.\"" + mirror->base_url() +
        "\"]\n  capabilities = [\"pull\", \"resolve\"]\n");
  PushOptions opts;
  opts.registry.hosts_dir = hosts;
  ASSERT_THAT(mgr_->Push(ref_, domain + "/team/app:1", opts), IsOk());
  EXPECT_EQ(server->upload_stats().bytes, BlobBytes());
  // Not even a check for an existing blob may go to a host that lacks the push capability.
  EXPECT_TRUE(mirror->Requests().empty());

  // The same options now give another result, which holds only if hosts.toml is read again for
  // each push.
  write("server = \"" + server->base_url() + "\"\ncapabilities = [\"pull\"]\n");
  EXPECT_THAT(mgr_->Push(ref_, domain + "/team/app:1", opts),
              FailsWith(HasSubstr("no host of " + domain + " takes pushes")));
}

// The image is removed and collected while one of its layers is pushed:
// the upload, cut by the registry, cannot go on from the store. The push
// fails at once, with the store's answer first in its error.
TEST_F(PushTest, AnImageRemovedMidUploadFailsThePushWithTheStoresError) {
  ASSERT_THAT(mgr_->Pull(ref_), IsOk());
  auto other = testenv::TestRegistry::Start();
  const std::string dest = other->host() + "/mirror/app:2";
  // The cut forces the push back to the store for the rest of the layer; the stall leaves time for
  // the image to be removed first.
  other->AddFault({.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 1 << 20, .stall_seconds = 1});
  PushOptions opts;
  // One blob at a time, so the layer the remover sees being read is the one the error must name.
  opts.parallel = 1;
  std::string layer;  // the one read first for its upload
  std::jthread remover([&] {
    // Waits for a Read call that names a layer. A read of the config matches no layer digest and
    // is passed over.
    const bool reading = ctrimg::testing::WaitUntil([&] {
      for (const auto& c : daemon_->Calls(testing::kRead)) {
        for (const std::string& l : seeded_.layer_digests) {
          if (c.request.find(l) != std::string::npos) {
            layer = l;
            return true;
          }
        }
      }
      return false;
    });
    // On a timeout layer stays empty, and the assertion after the join reports it.
    if (!reading) return;
    // A manager of its own on the same socket and namespace, as mgr_ is inside Push on the main
    // thread meanwhile.
    auto m = NewImageManager(daemon_->socket_path(), kNs);
    ASSERT_THAT(m, IsOk());
    EXPECT_THAT((*m)->Remove(ref_), IsOk());
    // Collection must follow the removal: while the image still refers to the layer, its content
    // is kept.
    daemon_->CollectGarbage();
  });
  auto r = mgr_->Push(ref_, dest, opts);
  // The thread writes layer, so it has to end before layer is read below.
  remover.join();
  ASSERT_FALSE(layer.empty()) << "no layer was read for its upload";
  EXPECT_THAT(r, FailsWith(ErrorClass::kNotFound, "failed to push image " + ref_ + " to " + dest +
                                                      ": failed to read blob " + layer +
                                                      " from the local store: content digest " + layer +
                                                      ": not found"));
  // A GET on an upload's path asks how much of it has arrived. One is expected after the cut; a
  // second would mean the push retried although the store can no longer supply the bytes.
  int status_gets = 0;
  for (const auto& q : other->Requests()) {
    status_gets += q.method == "GET" && q.path.find("/uploads/") != std::string::npos;
  }
  EXPECT_EQ(status_gets, 1) << "the upload was asked about again after the store failed";
  EXPECT_EQ(other->upload_stats().open, 0) << "the session stays open";
}

}  // namespace
}  // namespace ctrimg
