// Whole pulls from the local registry into the stand-in daemon, checked by
// what the daemon holds afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/daemon_fixture.h"
#include "tests/support/wait.h"
#include "transfer/chain_id.h"
#include "daemon/content_store.h"
#include "oci/media_types.h"
#include "registry/resolver.h"

namespace ctrimg::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::IsEmpty;


// The parts are joined without escaping, so a media type or digest with a quote or backslash would
// give broken JSON. The size goes in as a bare number: Json("a", "b", 3) yields
// {"mediaType":"a","digest":"b","size":3}.
std::string Json(const std::string& mt, const std::string& digest, size_t size) {
  return R"({"mediaType":")" + mt + R"(","digest":")" + digest + R"(","size":)" +
         std::to_string(size) + "}";
}

// One pull is followed through all it leaves behind: image record, blob labels, snapshots,
// unpacked files, and lastly the log of calls. The log is read last but covers the whole pull,
// from creating the lease to deleting it.
TEST_F(PullTest, MultiPlatformIndexIsStoredLabelledAndUnpacked) {
  testenv::ImageRecipe recipe;
  // The order matters: the index labels m.0, m.1 and m.2 checked below number the children as they
  // stand here, with amd64 in the middle.
  recipe.platforms = {"linux/386", "linux/amd64", "linux/arm64"};
  auto img = testenv::SeedImage(*registry_, "library/img", "v1", recipe);
  const std::string ref = Ref("library/img", "v1");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());

  auto images = daemon_->Images(kNs);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].name(), ref);
  EXPECT_EQ(images[0].target().digest(), img.index_digest);
  EXPECT_EQ(images[0].target().media_type(), img.root_media_type);
  EXPECT_EQ(images[0].target().size(), img.root_size);
  EXPECT_TRUE(images[0].labels().empty());
  auto create = daemon_->Calls(kImagesCreate);
  ASSERT_EQ(create.size(), 1u);
  // The timestamps and annotations are checked on the request as sent, not on the stored record.
  // The cast is to a reference, so a message of another type throws and fails the test instead of
  // being misread.
  const auto& sent = dynamic_cast<const images_v1::CreateImageRequest&>(*create[0].message).image();
  EXPECT_EQ(sent.created_at().seconds(), -62135596800);
  EXPECT_EQ(sent.updated_at().seconds(), -62135596800);
  EXPECT_TRUE(sent.target().annotations().empty());
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());

  const std::string source = "containerd.io/distribution.source.127.0.0.1";
  // Indexing a missing key inserts an empty string, so a label that was not set shows up as a
  // mismatch with the expected digest, not as a crash.
  auto index = BlobLabels(img.index_digest);
  EXPECT_EQ(index["containerd.io/gc.ref.content.m.0"], img.manifest_by_platform["linux/386"]);
  EXPECT_EQ(index["containerd.io/gc.ref.content.m.1"], img.amd64_manifest_digest);
  EXPECT_EQ(index["containerd.io/gc.ref.content.m.2"], img.manifest_by_platform["linux/arm64"]);
  EXPECT_EQ(index[source], "library/img");

  auto manifest = BlobLabels(img.amd64_manifest_digest);
  EXPECT_EQ(manifest["containerd.io/gc.ref.content.config"], img.config_digest);
  EXPECT_EQ(manifest["containerd.io/gc.ref.content.l.0"], img.layer_digests[0]);
  EXPECT_EQ(manifest["containerd.io/gc.ref.content.l.1"], img.layer_digests[1]);
  // The index labels name all three children, yet the manifests of the other two platforms must
  // not be stored. A gc.ref label may thus point at content the daemon does not hold.
  EXPECT_FALSE(daemon_->Blob(kNs, img.manifest_by_platform["linux/386"]).has_value());
  EXPECT_FALSE(daemon_->Blob(kNs, img.manifest_by_platform["linux/arm64"]).has_value());

  // A chain ID covers a layer and all those below it. With two layers the top one is named by a
  // digest computed over both diff IDs, while the bottom one keeps its plain diff ID as its name.
  const std::string chain = transfer::ChainID(img.diff_ids);
  EXPECT_EQ(BlobLabels(img.config_digest)["containerd.io/gc.ref.snapshot.overlayfs"], chain);
  for (size_t i = 0; i < img.layer_digests.size(); ++i) {
    auto l = BlobLabels(img.layer_digests[i]);
    EXPECT_EQ(l["containerd.io/uncompressed"], img.diff_ids[i]);
    EXPECT_EQ(l[source], "library/img");
  }

  auto snaps = daemon_->Snapshots(kNs, "overlayfs");
  // An extraction snapshot left behind would appear here as a third entry. The checks by position
  // expect the bottom layer first and the top layer second.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].name, img.diff_ids[0]);
  EXPECT_EQ(snaps[0].parent, "");
  EXPECT_EQ(snaps[1].name, chain);
  EXPECT_EQ(snaps[1].parent, img.diff_ids[0]);
  EXPECT_EQ(snaps[1].labels.at("containerd.io/snapshot.ref"), chain);
  EXPECT_EQ(snaps[1].kind, containerd::services::snapshots::v1::COMMITTED);

  auto root = Flatten(chain);
  // The unpacked file names its platform, which proves that the layers came from the amd64
  // manifest and not from a neighbour in the index.
  EXPECT_NE(ReadFile(root / "etc/os-release").find("PLATFORM=linux/amd64"), std::string::npos);
  // Each of the two layers brings four files of 1024 bytes under its own directory, so
  // data/layer0/file0.bin up to data/layer1/file3.bin must all be visible from the top snapshot.
  for (int l = 0; l < 2; ++l) {
    for (int f = 0; f < 4; ++f) {
      auto p = root / ("data/layer" + std::to_string(l)) / ("file" + std::to_string(f) + ".bin");
      EXPECT_EQ(std::filesystem::file_size(p), 1024u) << p;
    }
  }

  // Label updates name exactly their keys, with the info's other fields at
  // their zero values as the daemon's clients send them.
  for (const auto& c : daemon_->Calls(kUpdate)) {
    const auto& u = dynamic_cast<const content_v1::UpdateRequest&>(*c.message);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(u.info().size(), 0);
    EXPECT_EQ(u.info().created_at().seconds(), -62135596800);
    EXPECT_EQ(u.info().updated_at().seconds(), -62135596800);
    // Equal counts, together with the lookup of each path below, tie the mask to the labels: a
    // label without a path, or a path without a label, breaks one of the two checks.
    ASSERT_EQ(u.update_mask().paths_size(), u.info().labels_size());
    for (const auto& p : u.update_mask().paths()) {
      ASSERT_TRUE(p.starts_with("labels."));
      // Seven is the length of "labels.", so "labels.containerd.io/uncompressed" is looked up as
      // "containerd.io/uncompressed". The assertion before it makes sure that the prefix is there
      // to cut.
      EXPECT_TRUE(u.info().labels().contains(p.substr(7)));
    }
  }

  // Every request after the lease exists names it.
  auto calls = daemon_->Calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls[0].method, kLeasesCreate);
  const auto& lease = dynamic_cast<const leases_v1::CreateRequest&>(*calls[0].message);
  // The ID is a number of one to nine digits without leading zeros, a dash and four characters of
  // the URL-safe base64 alphabet. "0-Ab_9" matches and "012-Ab_9" does not, as regex_match needs
  // the whole string to fit.
  EXPECT_TRUE(std::regex_match(lease.id(), std::regex("([0-9]|[1-9][0-9]{1,8})-[A-Za-z0-9_-]{4}")))
      << lease.id();
  // The expiry must be an RFC 3339 time in whole seconds, with either Z or a numeric offset;
  // fractional seconds would not match.
  EXPECT_TRUE(std::regex_match(lease.labels().at("containerd.io/gc.expire"),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                          "(Z|[+-][0-9]{2}:[0-9]{2})")))
      << lease.labels().at("containerd.io/gc.expire");
  // The create request cannot carry the lease it is about to make, which is why the loop below
  // starts at 1. It does include the closing delete, which names the lease as well.
  EXPECT_EQ(calls[0].lease, "");
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].lease, lease.id()) << calls[i].method;
  }
  EXPECT_EQ(calls.back().method, kLeasesDelete);

  auto listed = mgr_->List();
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, ElementsAre(Image{ref, false}));
}


// A failed pull leaves no record and no lease, whatever it stored.
void ExpectNothingRecorded(const testenv::StandinDaemon& d) {
  // Blobs, ingests and snapshots are left out on purpose of this check, since a failed pull may
  // keep them; tests that care look at them on their own. Both checks are non-fatal, so the caller
  // goes on after a mismatch.
  EXPECT_THAT(d.Images(kNs), IsEmpty());
  EXPECT_THAT(d.Leases(kNs), IsEmpty());
}

TEST_F(PullTest, IndexWithoutMatchFailsAndKeepsTheIndexLabelled) {
  testenv::ImageRecipe recipe;
  // The second entry has the right architecture but carries the variant v2, and that is not
  // accepted as a match. The index therefore offers nothing to pull, though it is itself fetched
  // and stored.
  recipe.platforms = {"linux/arm64", "linux/amd64/v2"};
  auto img = testenv::SeedImage(*registry_, "library/img", "v1", recipe);
  const std::string ref = Ref("library/img", "v1");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(
      r, FailsWith(ErrorClass::kNotFound, "failed to pull image " + ref +
                                              ": no match for platform in manifest: not found"));
  ExpectNothingRecorded(*daemon_);
  auto index = BlobLabels(img.index_digest);
  // The count comes before the lookups, because indexing a missing key would add it. Two labels
  // are the two children, so no distribution source label is present at this point.
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index["containerd.io/gc.ref.content.m.0"], img.manifest_by_platform["linux/arm64"]);
  EXPECT_EQ(index["containerd.io/gc.ref.content.m.1"],
            img.manifest_by_platform["linux/amd64/v2"]);
  // The one blob is the index: neither child manifest was fetched.
  EXPECT_EQ(daemon_->Blobs(kNs).size(), 1u);
}

TEST_F(PullTest, SingleDockerManifest) {
  testenv::ImageRecipe recipe;
  // Without an index the tag leads straight to the manifest, so the record's target is the
  // manifest digest and the media type is Docker's.
  recipe.index = false;
  recipe.docker_media_types = true;
  recipe.layers = 1;
  auto img = testenv::SeedImage(*registry_, "team/app", "latest", recipe);
  const std::string ref = Ref("team/app", "latest");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  auto images = daemon_->Images(kNs);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].target().digest(), img.amd64_manifest_digest);
  EXPECT_EQ(images[0].target().media_type(), transfer::kMediaTypeDockerManifest);
  // A single layer's chain ID is its diff ID, prepared on the empty parent.
  EXPECT_EQ(BlobLabels(img.config_digest)["containerd.io/gc.ref.snapshot.overlayfs"],
            img.diff_ids[0]);
  auto prepares = daemon_->Calls(kPrepare);
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_THAT(prepares[0].request, Not(HasSubstr("parent:")));
  auto snaps = daemon_->Snapshots(kNs, "overlayfs");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].name, img.diff_ids[0]);
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
}

TEST_F(PullTest, SecondPullSendsNoBlobDataAndUpdatesTheRecord) {
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  ASSERT_THAT(mgr_->Pull(ref), IsOk());
  // The full blob list with its labels is kept for comparison, then both logs are emptied, so that
  // the counts below belong to the second pull alone.
  auto labels_before = daemon_->Blobs(kNs);
  daemon_->ClearCalls();
  registry_->ClearRequests();

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(WrittenBytes(), 0u);
  for (const auto& d : img.layer_digests) EXPECT_EQ(BlobGets(d), 0) << d;
  EXPECT_THAT(daemon_->Calls(kApply), IsEmpty());
  EXPECT_THAT(daemon_->Calls(kCommit), IsEmpty());
  // One create and one update are expected while the image count stays at 1: the existing record
  // is renewed, not doubled.
  EXPECT_EQ(daemon_->Calls(kImagesCreate).size(), 1u);
  EXPECT_EQ(daemon_->Calls(kImagesUpdate).size(), 1u);
  auto labels_after = daemon_->Blobs(kNs);
  ASSERT_EQ(labels_after.size(), labels_before.size());
  // Blobs are compared by position, which relies on both listings having the same order. The size
  // assertion before it keeps the index within both lists.
  for (size_t i = 0; i < labels_after.size(); ++i) {
    EXPECT_EQ(labels_after[i].labels, labels_before[i].labels) << labels_after[i].digest;
  }
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
}

TEST_F(PullTest, InterruptedLayerResumesAtTheHeldOffset) {
  testenv::ImageRecipe recipe;
  // One layer with three files of 1 MiB each gives a stream that runs past the 1 MiB cut, while
  // the manifest and config stay far below it and get through.
  recipe.layers = 1;
  recipe.files_per_layer = 3;
  recipe.bytes_per_file = 1 << 20;
  auto img = testenv::SeedImage(*registry_, "library/big", "v1", recipe);
  const std::string ref = Ref("library/big", "v1");
  const int64_t cut = 1 << 20;  // one whole piece arrives before the cut

  // Only the layer's stream carries that much.
  daemon_->CutWriteStreams(cut, -1);
  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, Not(IsOk()));
  ExpectNothingRecorded(*daemon_);
  auto ingests = daemon_->Ingests(kNs);
  ASSERT_EQ(ingests.size(), 1u);
  // The reference is built from the layer's digest, so a later pull of the same layer arrives at
  // the same ingest and finds the bytes already written.
  EXPECT_EQ(ingests[0].ref, "layer-" + img.layer_digests[0]);
  EXPECT_EQ(ingests[0].offset, cut);
  // The cut is lifted before the retry, and the registry's log is emptied so that the ranges
  // gathered below come from the second pull alone.
  daemon_->ClearFaults();
  registry_->ClearRequests();

  r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  std::vector<std::string> ranges;
  for (const auto& q : registry_->Requests()) {
    if (q.path.ends_with(img.layer_digests[0])) {
      auto it = q.headers.find("Range");
      // A request without a Range header is recorded as an empty string rather than skipped. A
      // download from the start would then stand in the list and fail the match, which allows
      // exactly one entry, "bytes=1048576-".
      ranges.push_back(it == q.headers.end() ? "" : it->second);
    }
  }
  EXPECT_THAT(ranges, ElementsAre("bytes=" + std::to_string(cut) + "-"));
  EXPECT_EQ(BlobLabels(img.layer_digests[0])["containerd.io/uncompressed"], img.diff_ids[0]);
}

// A layer over the ranged threshold, pulled with several connections: it
// comes in range requests, an interrupted ingest resumes at the daemon's
// offset, and the layer is checked and unpacked as any other.
TEST_F(PullTest, BigLayerComesInRangesAndResumesAtTheHeldOffset) {
  testenv::ImageRecipe recipe;
  recipe.layers = 1;
  recipe.files_per_layer = 1;
  // Gzip level 0 stores the data without compressing it, so the blob stays slightly above 70 MiB
  // and cannot shrink below the threshold this test depends on.
  recipe.bytes_per_file = 70 << 20;
  recipe.gzip_level = 0;
  auto img = testenv::SeedImage(*registry_, "library/huge", "v1", recipe);
  const std::string ref = Ref("library/huge", "v1");
  PullOptions opts;
  opts.registry.max_connections = 3;
  const int64_t cut = 5 << 20;

  daemon_->CutWriteStreams(cut, -1);
  ASSERT_THAT(mgr_->Pull(ref, opts), Not(IsOk()));
  auto ingests = daemon_->Ingests(kNs);
  ASSERT_EQ(ingests.size(), 1u);
  EXPECT_EQ(ingests[0].offset, cut);
  daemon_->ClearFaults();
  registry_->ClearRequests();

  ASSERT_THAT(mgr_->Pull(ref, opts), IsOk());
  std::vector<int64_t> starts;
  for (const auto& q : registry_->Requests()) {
    if (!q.path.ends_with(img.layer_digests[0])) continue;
    auto it = q.headers.find("Range");
    // Every request for the layer must carry a range; a single plain GET ends the test here.
    ASSERT_NE(it, q.headers.end());
    ASSERT_THAT(it->second, ::testing::StartsWith("bytes="));
    // The six characters of "bytes=" are dropped and stoll stops at the dash, so "bytes=5242880-"
    // followed by any end yields 5242880.
    starts.push_back(std::stoll(it->second.substr(6)));
  }
  ASSERT_GT(starts.size(), 10u);  // pieces, not one stream
  // With several connections the requests may be logged in any order, so the smallest start is
  // compared and not the first. It must be 5242880: nothing below the held offset is asked for
  // again.
  EXPECT_EQ(*std::min_element(starts.begin(), starts.end()), cut);
  EXPECT_EQ(BlobLabels(img.layer_digests[0])["containerd.io/uncompressed"], img.diff_ids[0]);
}

TEST_F(PullTest, OnlyTheMissingUpperLayersAreDownloaded) {
  testenv::ImageRecipe lower;
  lower.layers = 2;
  testenv::ImageRecipe upper = lower;
  upper.layers = 4;  // the same seed gives the same first two layers
  auto a = testenv::SeedImage(*registry_, "library/img", "base", lower);
  auto b = testenv::SeedImage(*registry_, "library/img", "app", upper);
  // The test rests on both images sharing their lower layers, so this is asserted before anything
  // is pulled.
  ASSERT_EQ(a.layer_digests[1], b.layer_digests[1]);
  ASSERT_THAT(mgr_->Pull(Ref("library/img", "base")), IsOk());
  registry_->ClearRequests();
  daemon_->ClearCalls();

  auto r = mgr_->Pull(Ref("library/img", "app"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(BlobGets(b.layer_digests[0]), 0);
  EXPECT_EQ(BlobGets(b.layer_digests[1]), 0);
  EXPECT_EQ(BlobGets(b.layer_digests[2]), 1);
  EXPECT_EQ(BlobGets(b.layer_digests[3]), 1);
  // Two of the four layers are already unpacked under the same chain IDs, which leaves two to
  // apply.
  EXPECT_EQ(daemon_->Calls(kApply).size(), 2u);
  // The files come from both ends of the chain: layer0 was unpacked by the first pull and layer3
  // by the second, so the new snapshots must sit on the old ones.
  auto root = Flatten(transfer::ChainID(b.diff_ids));
  EXPECT_TRUE(std::filesystem::exists(root / "data/layer0/file0.bin"));
  EXPECT_TRUE(std::filesystem::exists(root / "data/layer3/file3.bin"));
}

TEST_F(PullTest, WrongDiffIDRemovesTheExtractionSnapshot) {
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  daemon_->ReportWrongDiffDigest(1);

  auto r = mgr_->Pull(ref);
  // The error names the bottom layer's diff ID, so the pull stops at the first extraction. Nothing
  // is committed, and the one remove call below accounts for the extraction snapshot.
  ASSERT_THAT(r, FailsWith("failed to pull image " + ref +
                           ": wrong diff id calculated on extraction \"" + img.diff_ids[0] + "\""));
  ExpectNothingRecorded(*daemon_);
  EXPECT_THAT(daemon_->Snapshots(kNs, "overlayfs"), IsEmpty());
  EXPECT_EQ(daemon_->Calls(kRemove).size(), 1u);
}

// The same blob twice in one image: its two downloads share one ingest
// reference, so one waits for the other, whichever layer that is.
TEST_F(PullTest, LayerThatRepeatsIsStoredOnceAndAppliedTwice) {
  auto seeded = testenv::SeedImage(*registry_, "library/img", "v1");
  // The seeded image supplies the two layer blobs; only a new config and manifest are written,
  // listing the layers as 0, 1, 0. The diff IDs must repeat in the same order to match the
  // manifest.
  const std::vector<std::string> diff_ids = {seeded.diff_ids[0], seeded.diff_ids[1],
                                             seeded.diff_ids[0]};
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers",
      "diff_ids":[")" + diff_ids[0] + R"(",")" + diff_ids[1] + R"(",")" + diff_ids[2] + R"("]}})";
  const std::string config_digest = registry_->PutBlob("library/img", config);
  const std::string l0 =
      Json(transfer::kMediaTypeOCILayerGzip, seeded.layer_digests[0], seeded.layer_sizes[0]);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
      Json(transfer::kMediaTypeOCIConfig, config_digest, config.size()) + R"(,"layers":[)" + l0 +
      "," +
      Json(transfer::kMediaTypeOCILayerGzip, seeded.layer_digests[1], seeded.layer_sizes[1]) +
      "," + l0 + "]}";
  registry_->PutManifest("library/img", "again", transfer::kMediaTypeOCIManifest, manifest);
  const std::string ref = Ref("library/img", "again");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  const std::string top = transfer::ChainID(diff_ids);
  EXPECT_EQ(BlobLabels(config_digest)["containerd.io/gc.ref.snapshot.overlayfs"], top);
  // Although the blob is the same, its second use sits on other layers and so has another chain
  // ID. It needs a snapshot of its own, which makes three applies for two distinct blobs.
  EXPECT_EQ(daemon_->Calls(kApply).size(), 3u);
  auto root = Flatten(top);
  EXPECT_TRUE(std::filesystem::exists(root / "etc/os-release"));
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
}

TEST_F(PullTest, LayersAndDiffIDsThatDoNotMatch) {
  auto seeded = testenv::SeedImage(*registry_, "library/img", "v1");
  // The config lists one diff ID while the manifest below lists two layers. In the expected
  // message "2 != 1" the layer count comes first.
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers",
      "diff_ids":[")" + seeded.diff_ids[0] + R"("]}})";
  const std::string config_digest = registry_->PutBlob("library/img", config);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
      Json(transfer::kMediaTypeOCIConfig, config_digest, config.size()) + R"(,"layers":[)" +
      Json(transfer::kMediaTypeOCILayerGzip, seeded.layer_digests[0], seeded.layer_sizes[0]) +
      "," +
      Json(transfer::kMediaTypeOCILayerGzip, seeded.layer_digests[1], seeded.layer_sizes[1]) +
      "]}";
  registry_->PutManifest("library/img", "bad", transfer::kMediaTypeOCIManifest, manifest);
  const std::string ref = Ref("library/img", "bad");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, FailsWith("failed to pull image " + ref +
                           ": number of layers and diffIDs don't match: 2 != 1"));
  // The counts are compared before any snapshot is prepared, so there is no extraction to clean
  // up.
  EXPECT_THAT(daemon_->Calls(kPrepare), IsEmpty());
  ExpectNothingRecorded(*daemon_);
}

// A one-layer Docker manifest whose config has the generic media type, so
// that only the unpack of the stored image applies its layer.
struct LegacyImage {
  // This is the image the layer was taken from, stored under the tag "seed". Use it for the
  // layer's digest and diff ID; the config and manifest digests of the legacy image are the two
  // strings below.
  testenv::SeededImage seeded;
  std::string config_digest, manifest_digest;
};

// The image reuses a seeded layer under a handwritten config and manifest with the tag "old". The
// padding is a run of spaces in an extra JSON string, so the config is larger than config_padding
// by the JSON around it: padding equal to the size limit always lands above the limit. Passing
// another config_type changes which step of the pull handles the config.
LegacyImage SeedLegacyImage(testenv::TestRegistry& registry, size_t config_padding = 0,
                            const std::string& config_type = "application/octet-stream") {
  testenv::ImageRecipe recipe;
  recipe.layers = 1;
  LegacyImage img;
  img.seeded = testenv::SeedImage(registry, "library/legacy", "seed", recipe);
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers",
      "diff_ids":[")" + img.seeded.diff_ids[0] + R"("]},"pad":")" +
                             std::string(config_padding, ' ') + R"("})";
  img.config_digest = registry.PutBlob("library/legacy", config);
  const std::string layer = Json(transfer::kMediaTypeDockerLayerGzip, img.seeded.layer_digests[0],
                                 img.seeded.layer_sizes[0]);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":)" + Json(config_type, img.config_digest, config.size()) +
      R"(,"layers":[)" + layer + "]}";
  img.manifest_digest = registry.PutManifest("library/legacy", "old",
                                             transfer::kMediaTypeDockerManifest, manifest);
  return img;
}

TEST_F(PullTest, OctetStreamConfigIsConvertedAndUnpackedFromTheStore) {
  const LegacyImage legacy = SeedLegacyImage(*registry_);
  const auto& seeded = legacy.seeded;
  const std::string& config_digest = legacy.config_digest;
  const std::string& manifest_digest = legacy.manifest_digest;
  const std::string ref = Ref("library/legacy", "old");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  auto images = daemon_->Images(kNs);
  ASSERT_EQ(images.size(), 1u);
  const auto& target = images[0].target();
  EXPECT_EQ(images[0].name(), ref);
  // Conversion rewrites the config's media type inside the manifest, which changes its bytes and
  // hence its digest. The record must name the converted manifest, not the one in the registry.
  EXPECT_NE(target.digest(), manifest_digest);
  EXPECT_EQ(target.media_type(), transfer::kMediaTypeDockerManifest);
  auto converted = daemon_->Blob(kNs, target.digest());
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->size, target.size());
  EXPECT_EQ(converted->labels["containerd.io/gc.ref.content.0"], config_digest);
  EXPECT_EQ(converted->labels["containerd.io/gc.ref.content.1"], seeded.layer_digests[0]);
  // Hashing the stored file shows that the digest belongs to the bytes actually written. The
  // layout checked next, indented by three spaces, matters for the same reason: other whitespace
  // would give another digest.
  std::string body = ReadFile(daemon_->BlobPath(target.digest()));
  EXPECT_EQ(transfer::Sha256Digest(body), target.digest());
  EXPECT_THAT(body, HasSubstr("\n   \"config\": {\n      \"mediaType\": "
                              "\"application/vnd.docker.container.image.v1+json\""));
  // The original config child has the generic key; the image-level unpack
  // labelled the config with the chain ID.
  EXPECT_EQ(BlobLabels(manifest_digest)["containerd.io/gc.ref.content.0"], config_digest);
  EXPECT_EQ(BlobLabels(config_digest)["containerd.io/gc.ref.snapshot.overlayfs"],
            seeded.diff_ids[0]);
  EXPECT_EQ(BlobLabels(seeded.layer_digests[0])["containerd.io/uncompressed"], seeded.diff_ids[0]);
  auto root = Flatten(seeded.diff_ids[0]);
  EXPECT_TRUE(std::filesystem::exists(root / "etc/os-release"));
}

TEST_F(PullTest, StoredImageUnpackRemovesTheExtractionOfALayerThatCameInMeanwhile) {
  const LegacyImage legacy = SeedLegacyImage(*registry_);
  const std::string ref = Ref("library/legacy", "old");
  // The commit is answered as if another writer had just committed the same snapshot. The pull
  // must take that as success and still remove its own extraction, which would otherwise stay
  // active.
  daemon_->InjectStatus(kCommit, grpc::StatusCode::ALREADY_EXISTS, "snapshot exists");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(daemon_->Calls(kCommit).size(), 1u);
  EXPECT_EQ(daemon_->Calls(kRemove).size(), 1u);
  for (const auto& s : daemon_->Snapshots(kNs, "overlayfs")) {
    EXPECT_NE(s.kind, containerd::services::snapshots::v1::ACTIVE) << s.name;
  }
  // On this path the layer does not get its uncompressed label, unlike after a commit of its own.
  EXPECT_FALSE(BlobLabels(legacy.seeded.layer_digests[0]).contains("containerd.io/uncompressed"));
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
}

TEST_F(PullTest, StoredImageUnpackDoesNotReadAnOversizedConfigIntoMemory) {
  // The config type stays the generic one here, so the size is first noticed when the stored image
  // is unpacked. By then the record is written, and it outlives the failure.
  const LegacyImage legacy = SeedLegacyImage(*registry_, size_t(transfer::kMaxConfigSize));
  const std::string ref = Ref("library/legacy", "old");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, Not(IsOk()));
  auto config = daemon_->Blob(kNs, legacy.config_digest);
  ASSERT_TRUE(config.has_value());
  EXPECT_THAT(r, FailsWith("failed to pull image " + ref +
                           ": failed to unpack image on snapshotter : failed to resolve "
                           "rootfs: content " +
                           legacy.config_digest + " of " + std::to_string(config->size) +
                           " bytes exceeds the limit of 4194304 bytes"));
  // The size reported by the daemon is enough to refuse the config. No read request may name its
  // digest, though other blobs may well be read.
  for (const auto& c : daemon_->Calls(kRead)) {
    EXPECT_NE(dynamic_cast<const content_v1::ReadContentRequest&>(*c.message).digest(),
              legacy.config_digest);
  }
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);  // the record stays
}

TEST_F(PullTest, OversizedImageConfigFailsTheUnpackBeforeItIsRead) {
  const LegacyImage img =
      SeedLegacyImage(*registry_, size_t(transfer::kMaxConfigSize), transfer::kMediaTypeDockerConfig);
  const std::string ref = Ref("library/legacy", "old");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, Not(IsOk()));
  auto config = daemon_->Blob(kNs, img.config_digest);
  ASSERT_TRUE(config.has_value());  // stored, as every blob of the walk
  EXPECT_THAT(
      r, FailsWith("failed to pull image " + ref + ": content " + img.config_digest + " of " +
                   std::to_string(config->size) + " bytes exceeds the limit of 4194304 bytes"));
  for (const auto& c : daemon_->Calls(kRead)) {
    EXPECT_NE(dynamic_cast<const content_v1::ReadContentRequest&>(*c.message).digest(),
              img.config_digest);
  }
  EXPECT_THAT(daemon_->Calls(kPrepare), IsEmpty());
  ExpectNothingRecorded(*daemon_);
}

TEST_F(PullTest, ManifestWithoutLayersLabelsTheConfigWithAnEmptyChain) {
  const std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  const std::string config_digest = registry_->PutBlob("library/empty", config);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
      Json(transfer::kMediaTypeOCIConfig, config_digest, config.size()) + R"(,"layers":[]})";
  registry_->PutManifest("library/empty", "v1", transfer::kMediaTypeOCIManifest, manifest);
  const std::string ref = Ref("library/empty", "v1");

  auto r = mgr_->Pull(ref);
  ASSERT_THAT(r, IsOk());
  // The label is sent with the empty chain ID (which the daemon takes as
  // removing it).
  bool sent = false;
  // The requests are searched because the stored labels could not tell a label that was sent empty
  // from one that was never sent.
  for (const auto& c : daemon_->Calls(kUpdate)) {
    const auto& u = dynamic_cast<const content_v1::UpdateRequest&>(*c.message);
    if (u.info().digest() != config_digest) continue;
    ASSERT_EQ(u.update_mask().paths_size(), 1);
    // Other label updates for the config are passed over; the one for the snapshot must come alone
    // in its mask. Using at() below throws if the key is missing, so an absent label does not pass
    // for an empty one.
    if (u.update_mask().paths(0) != "labels.containerd.io/gc.ref.snapshot.overlayfs") continue;
    EXPECT_EQ(u.info().labels().at("containerd.io/gc.ref.snapshot.overlayfs"), "");
    sent = true;
  }
  EXPECT_TRUE(sent);
  EXPECT_THAT(daemon_->Calls(kPrepare), IsEmpty());
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
  EXPECT_THAT(daemon_->Leases(kNs), IsEmpty());
}

TEST_F(PullTest, FailingLeaseDeletionLeavesTheResult) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  daemon_->InjectStatus(kLeasesDelete, grpc::StatusCode::UNAVAILABLE, "down");
  auto r = mgr_->Pull(Ref("library/img", "v1"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
  auto leases = daemon_->Leases(kNs);
  ASSERT_EQ(leases.size(), 1u);
  // The lease that could not be deleted still carries its expiry label, which lets the daemon's
  // collector drop it later.
  EXPECT_TRUE(leases[0].labels().count("containerd.io/gc.expire"));
}

// Two kinds of unavailable at a blob's write: the daemon's answer that
// another writer holds the reference is waited out; a daemon that went away
// ends the pull at once.
TEST_F(PullTest, HeldReferenceIsWaitedOutOverTheSocket) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  // The first three attempts to open a write are refused, so the pull succeeds only if it tries
  // again.
  daemon_->RefuseWriteOpens(3);
  auto r = mgr_->Pull(Ref("library/img", "v1"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
}

TEST_F(PullTest, DaemonGoneMidWriteEndsThePull) {
  testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  // The delay is far longer than the test needs: it holds the write open, so that the daemon is
  // stopped while the call is pending.
  daemon_->DelayCalls(kWrite, std::chrono::seconds(30));
  std::optional<Result<void>> got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The result is stored before the flag is raised, so whoever sees done as true also finds got
    // filled.
    got.emplace(mgr_->Pull(ref));
    done = true;
  });
  // This check is non-fatal because a return from here would destroy a thread that has not been
  // joined, which ends the whole process.
  EXPECT_TRUE(ctrimg::testing::WaitUntil([&] { return !daemon_->Calls(kWrite).empty(); }));
  daemon_->Stop();
  // Close is only the test's way out of a pull that waits for good.
  const bool ended = ctrimg::testing::WaitUntil([&] { return done.load(); });
  if (!ended) (void)mgr_->Close();
  // The join has to come before got is read, as the thread writes it without a lock.
  t.join();
  EXPECT_TRUE(ended) << "the pull waited for a daemon that is gone";
  EXPECT_THAT(*got, FailsWith(ErrorClass::kUnavailable,
                              ::testing::StartsWith("failed to pull image " + ref + ": ")));
}

// Layers of several pieces go over the client's further connections to the
// daemon; after the daemon restarts on its socket, the same client writes
// such layers again over new ones.
TEST_F(PullTest, LayerWritesGoOnAfterTheDaemonRestarts) {
  testenv::ImageRecipe recipe;
  recipe.index = false;
  recipe.layers = 3;
  recipe.files_per_layer = 1;
  recipe.bytes_per_file = 3 << 20;
  recipe.gzip_layers = false;
  testenv::SeedImage(*registry_, "library/big", "v1", recipe);
  ASSERT_THAT(mgr_->Pull(Ref("library/big", "v1")), IsOk());

  // Only the daemon is started again; mgr_ is kept, so the second pull has to recover with a
  // client whose connections led to the old one.
  StartStandin();
  // Another seed gives layers with other contents, so the second pull has data of its own to
  // write.
  recipe.seed = 2;
  auto second = testenv::SeedImage(*registry_, "library/big", "v2", recipe);
  ASSERT_THAT(mgr_->Pull(Ref("library/big", "v2")), IsOk());
  for (const auto& digest : second.layer_digests) {
    EXPECT_TRUE(daemon_->Blob(kNs, digest).has_value()) << digest;
  }
  // Three uncompressed layers of 3 MiB each make at least 9437184 bytes. The archive format adds
  // some more, hence the lower bound in place of an exact figure.
  EXPECT_GE(WrittenBytes(), size_t{9} << 20);
}

TEST_F(PullTest, ReferenceThatIsNotFullyQualified) {
  auto r = mgr_->Pull("alpine:3.20");
  // With no registry host in the name, "alpine" is read as the host and "3.20" as its port, which
  // is not a number. A lease was already made by then and has to be deleted again.
  ASSERT_THAT(
      r, FailsWith("failed to pull image alpine:3.20: failed to resolve reference \"alpine:3.20\": "
                   "parse \"dummy://alpine:3.20\": invalid port \":3.20\" after host"));
  EXPECT_EQ(daemon_->Calls(kLeasesCreate).size(), 1u);
  EXPECT_EQ(daemon_->Calls(kLeasesDelete).size(), 1u);
  ExpectNothingRecorded(*daemon_);
}

}  // namespace
}  // namespace ctrimg::testing

namespace ctrimg::testing {
namespace {

// After three cuts the registry answers the layer's range request with the
// whole blob (200), which the pull reads past what it holds. A race in
// reading it would leave the pull waiting for good, so many rounds; a round
// that hangs is stopped and fails.
TEST_F(PullTest, ALayerSentWholeAfterCutsIsPulledEveryRound) {
  testenv::ImageRecipe recipe;
  recipe.layers = 1;
  recipe.files_per_layer = 1;
  recipe.bytes_per_file = 4 << 20;
  // Level 0 keeps the blob at roughly 4 MiB, far more than three cuts of under 300000 bytes can
  // deliver, so a fourth request is needed in every round.
  recipe.gzip_level = 0;
  auto img = testenv::SeedImage(*registry_, "library/cut", "v1", recipe);
  const std::string ref = Ref("library/cut", "v1");
  const std::string layer = img.layer_digests[0];
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // The cut moves through 100000 to 299999 so that rounds break off at different places: round 0
    // gives 100000, round 1 gives 107919, and round 26 wraps around to 105894.
    const int64_t cut = 100000 + (round * 7919) % 200000;
    // Each round starts without the faults and requests of the one before; otherwise the count of
    // 4 below would not hold.
    registry_->Reset();
    testenv::Fault cuts;
    cuts.method = "GET";
    cuts.path_regex = "/blobs/" + layer;
    cuts.count = 3;
    cuts.cut_after_bytes = cut;
    registry_->AddFault(cuts);
    testenv::Fault whole;
    whole.method = "GET";
    whole.path_regex = "/blobs/" + layer;
    // This fault matches the same requests as the cuts and takes effect once those three are used
    // up, so the fourth GET gets the whole blob whatever range it asks for.
    whole.ignore_range = true;
    registry_->AddFault(whole);
    // If the pull has not returned after 30 seconds, the watchdog stops the manager to get it to
    // return. Disarm then reports whether that happened, and keeps it from firing during the
    // checks and the removal.
    ctrimg::testing::Watchdog watchdog(std::chrono::seconds(30), [&] { mgr_->Stop(); });
    auto r = mgr_->Pull(ref);
    const bool hung = watchdog.Disarm();
    ASSERT_FALSE(hung) << "the pull hung after the whole layer was asked for again";
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(BlobGets(layer), 4) << "one request per cut and one for the whole blob";
    // The removal makes the next round start from nothing; a layer still held by the daemon would
    // not be requested again.
    ASSERT_THAT(mgr_->Remove(ref), IsOk());
  }
}

// The pull's lease is what keeps its content from the collector until the
// image record names it: a collection while a layer is applied, and one
// just before the record is written, free nothing; once the image is
// removed and no lease holds its content, the collection takes all of it.
TEST_F(PullTest, ContentUnderThePullsLeaseSurvivesACollectionAndGoesAfterRemove) {
  auto img = testenv::SeedImage(*registry_, "library/img", "v1");
  const std::string ref = Ref("library/img", "v1");
  // Each delay holds the call open for half a second after it shows up in the log, which is the
  // window for a collection to run in the middle of it.
  daemon_->DelayCalls(kApply, std::chrono::milliseconds(500));
  daemon_->DelayCalls(kImagesCreate, std::chrono::milliseconds(500));
  std::optional<Result<void>> pulled;
  std::thread pull([&] { pulled.emplace(mgr_->Pull(ref)); });
  std::vector<testenv::GcReport> mid;
  // The methods stand in the order in which the pull reaches them. Waiting for the record first
  // would miss the window in which a layer is being applied.
  for (const char* method : {kApply, kImagesCreate}) {
    ASSERT_TRUE(ctrimg::testing::WaitUntil([&] { return !daemon_->Calls(method).empty(); })) << method;
    mid.push_back(daemon_->CollectGarbage());
  }
  pull.join();
  ASSERT_THAT(*pulled, IsOk());
  for (const auto& r : mid) EXPECT_THAT(r.freed, IsEmpty());
  const auto blobs = daemon_->Blobs(kNs);
  // The 2 stands for the manifest and the config. With two layers and an index the sum is 2 + 2 +
  // 1 = 5.
  EXPECT_EQ(blobs.size(), 2 + img.layer_digests.size() + (img.index_digest.empty() ? 0 : 1));
  EXPECT_EQ(daemon_->Snapshots(kNs, "overlayfs").size(), img.layer_digests.size());
  // The pull is over, so the image record now has to protect the content through the gc.ref
  // labels.
  EXPECT_THAT(daemon_->CollectGarbage().freed, IsEmpty());

  ASSERT_THAT(mgr_->Remove(ref), IsOk());
  // No collection is started by the test after Remove, so the content must already be gone when
  // Remove returns. The list taken earlier then serves to check that the files have left the disk
  // as well.
  EXPECT_THAT(daemon_->Blobs(kNs), IsEmpty());
  EXPECT_THAT(daemon_->Snapshots(kNs, "overlayfs"), IsEmpty());
  for (const auto& b : blobs) EXPECT_FALSE(std::filesystem::exists(daemon_->BlobPath(b.digest)));
}

}  // namespace
}  // namespace ctrimg::testing
