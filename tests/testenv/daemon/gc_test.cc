// The stand-in's garbage collection and the calls that list, measure and
// hold what it would collect: marking from images, leases, containers and
// labels; the sweep across namespaces; lease resources; content and
// snapshot listings.
#include <filesystem>

#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "tests/testenv/daemon/fixture.h"

namespace ctrimg::testenv {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::TimeUtil;
using transfer::Sha256Digest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Every image target gets this media type, whatever its blob holds. The blobs here are plain
// words, not JSON, so what refers to what is told by their gc.ref labels alone.
constexpr char kTarget[] = "application/vnd.oci.image.manifest.v1+json";

// Sets up the graph that a collection walks. Images and containers are put straight into the
// daemon, while blobs, snapshots and leases go through its services, where a lease named in the
// call's metadata takes hold of what the call creates.
class GcTest : public DaemonTest {
 protected:
  // Makes `target` a root in namespace `ns`. The size of 1 is not the blob's real size, and no
  // test here compares it.
  void PutImage(const std::string& name, const std::string& target, const std::string& ns = "test") {
    images_v1::Image img;
    img.set_name(name);
    img.mutable_target()->set_media_type(kTarget);
    img.mutable_target()->set_digest(target);
    img.mutable_target()->set_size(1);
    daemon_->PutImage(ns, img);
  }
  // Creates an active snapshot under `key`; an empty `parent` makes it a base. The temporary
  // context lives until the end of the full expression, which is long enough for a blocking call.
  // The helpers below rely on the same.
  grpc::Status Prepare(const std::string& key, const std::string& parent,
                       const std::string& lease = "") {
    snapshots_v1::PrepareSnapshotRequest req;
    req.set_snapshotter("overlayfs");
    req.set_key(key);
    req.set_parent(parent);
    snapshots_v1::PrepareSnapshotResponse resp;
    return svc_->snapshots->Prepare(Ctx("test", lease).get(), req, &resp);
  }
  // Turns the active snapshot `key` into the committed one `name`, after which `key` is no longer
  // listed.
  grpc::Status Commit(const std::string& name, const std::string& key,
                      const std::string& lease = "") {
    snapshots_v1::CommitSnapshotRequest req;
    req.set_snapshotter("overlayfs");
    req.set_name(name);
    req.set_key(key);
    google::protobuf::Empty e;
    return svc_->snapshots->Commit(Ctx("test", lease).get(), req, &e);
  }
  // A committed snapshot `name` on `parent` holding one file of `bytes`.
  void CommittedSnapshot(const std::string& name, const std::string& parent, std::size_t bytes) {
    // The file has to be written between Prepare and Commit, while the snapshot is active. An
    // ASSERT that fails in here leaves this helper, not the test that called it.
    ASSERT_THAT(Prepare("extract " + name, parent), IsOk());
    // The daemon is asked for the snapshot's directory, so that the bytes land where it measures
    // usage.
    for (const auto& s : daemon_->Snapshots("test", "overlayfs")) {
      if (s.name == "extract " + name) {
        std::FILE* f = std::fopen((s.dir + "/file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(std::string(bytes, 'x').data(), 1, bytes, f);
        std::fclose(f);
      }
    }
    ASSERT_THAT(Commit(name, "extract " + name), IsOk());
  }
  // Lists committed snapshots by name and active ones by key, in the order the daemon gives them.
  // The ElementsAre checks below depend on that order.
  std::vector<std::string> SnapshotNames() {
    std::vector<std::string> out;
    for (const auto& s : daemon_->Snapshots("test", "overlayfs")) out.push_back(s.name);
    return out;
  }
  grpc::Status CreateLease(const std::string& id, std::map<std::string, std::string> labels = {}) {
    leases_v1::CreateRequest req;
    req.set_id(id);
    for (auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    leases_v1::CreateResponse resp;
    return svc_->leases->Create(Ctx().get(), req, &resp);
  }
  // `lease` is the request's own id, while `id` names the resource within `type`. The status is
  // returned unchecked because some tests expect a refusal.
  grpc::Status AddResource(const std::string& lease, const std::string& type,
                           const std::string& id) {
    leases_v1::AddResourceRequest req;
    req.set_id(lease);
    req.mutable_resource()->set_type(type);
    req.mutable_resource()->set_id(id);
    google::protobuf::Empty e;
    return svc_->leases->AddResource(Ctx().get(), req, &e);
  }
  // Asks for the namespace's record of the blob. Its file is shared between namespaces and is
  // checked separately, through BlobPath.
  bool HasBlob(const std::string& d, const std::string& ns = "test") {
    return daemon_->Blob(ns, d).has_value();
  }
};

// One image: index → manifest → config → snapshot chain, and layers; one
// blob beside it that nothing names; a snapshot that nothing names.
TEST_F(GcTest, KeepsWhatImagesReachAndSweepsTheRest) {
  // The config's label names "top" alone. "base" has to survive as its parent, and "stray" has
  // neither a label nor a child to keep it.
  CommittedSnapshot("base", "", 10);
  CommittedSnapshot("top", "base", 20);
  CommittedSnapshot("stray", "", 30);
  const std::string layer = "layer bytes", config = "config", manifest = "manifest",
                    index = "index", orphan = "nobody names me";
  ASSERT_THAT(WriteBlob(layer), IsOk());
  ASSERT_THAT(WriteBlob(config, {{"containerd.io/gc.ref.snapshot.overlayfs", "top"}}), IsOk());
  ASSERT_THAT(WriteBlob(manifest, {{"containerd.io/gc.ref.content.config", Sha256Digest(config)},
                                   {"containerd.io/gc.ref.content.l.0", Sha256Digest(layer)}}),
              IsOk());
  ASSERT_THAT(WriteBlob(index, {{"containerd.io/gc.ref.content.m.0", Sha256Digest(manifest)}}),
              IsOk());
  ASSERT_THAT(WriteBlob(orphan), IsOk());
  // The one root of this test. From here the labels lead to the index, the manifest, the config
  // with its snapshots, and the layer.
  PutImage("docker.io/library/a:1", Sha256Digest(index));

  GcReport r = daemon_->CollectGarbage();
  for (const auto& d : {layer, config, manifest, index}) EXPECT_TRUE(HasBlob(Sha256Digest(d))) << d;
  EXPECT_FALSE(HasBlob(Sha256Digest(orphan)));
  EXPECT_FALSE(fs::exists(daemon_->BlobPath(Sha256Digest(orphan))));
  EXPECT_THAT(SnapshotNames(), ElementsAre("base", "top"));
  // The orphan blob and the stray snapshot. The byte counts cover just these: 15 for the blob's
  // text and 30 for the snapshot's file.
  ASSERT_EQ(r.freed.size(), 2u);
  EXPECT_EQ(r.blob_bytes, static_cast<std::int64_t>(orphan.size()));
  EXPECT_EQ(r.snapshot_bytes, 30);

  // Without its record, everything the image held goes.
  images_v1::DeleteImageRequest del;
  del.set_name("docker.io/library/a:1");
  // With sync set the delete runs the collection before it answers, so the checks below need no
  // waiting.
  del.set_sync(true);
  google::protobuf::Empty e;
  ASSERT_THAT(svc_->images->Delete(Ctx().get(), del, &e), IsOk());
  EXPECT_THAT(daemon_->Blobs("test"), IsEmpty());
  EXPECT_THAT(SnapshotNames(), IsEmpty());
  EXPECT_FALSE(fs::exists(daemon_->BlobPath(Sha256Digest(layer))));
}

TEST_F(GcTest, LeasesContainersAndIngestsAreRoots) {
  const std::string written = "written under the lease", added = "added to the lease",
                    expired = "held by an expired lease", by_container = "a container's label";
  ASSERT_THAT(CreateLease("pull"), IsOk());
  // The expiry lies in the past. The lease is still accepted and can be given resources, but it
  // protects nothing once a collection runs.
  ASSERT_THAT(CreateLease("old", {{"containerd.io/gc.expire", "2001-01-01T00:00:00Z"}}), IsOk());
  // Written with the lease in the request's metadata.
  {
    auto ctx = Ctx("test", "pull");
    auto stream = svc_->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    req.set_action(content_v1::COMMIT);
    req.set_ref("w");
    req.set_data(written);
    req.set_total(static_cast<std::int64_t>(written.size()));
    req.set_expected(Sha256Digest(written));
    req.set_action(content_v1::WRITE);
    content_v1::WriteContentResponse resp;
    // The stream opens with a WRITE that names its ref, with no STAT before it. The lease in the
    // context takes hold of the blob when it is committed.
    ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
    // Clear drops the ref and the data of the first message. The stream already knows its ref, and
    // the commit needs just the digest here.
    req.Clear();
    req.set_action(content_v1::COMMIT);
    req.set_expected(Sha256Digest(written));
    ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
    stream->WritesDone();
    ASSERT_THAT(stream->Finish(), IsOk());
  }
  ASSERT_THAT(Prepare("active under lease", "", "pull"), IsOk());
  // Written without a lease, so that the AddResource that follows is the one thing holding it. The
  // same goes for the blob given to the expired lease.
  ASSERT_THAT(WriteBlob(added), IsOk());
  ASSERT_THAT(AddResource("pull", "content", Sha256Digest(added)), IsOk());
  ASSERT_THAT(WriteBlob(expired), IsOk());
  ASSERT_THAT(AddResource("old", "content", Sha256Digest(expired)), IsOk());
  ASSERT_THAT(WriteBlob(by_container), IsOk());
  ASSERT_THAT(Prepare("container rootfs", ""), IsOk());
  // A container protects in two ways: its snapshotter and key hold the root file system, and its
  // gc.ref label holds a blob. The image it names has no record in this test.
  containers_v1::Container c;
  c.set_id("web");
  c.set_image("docker.io/library/a:1");
  c.set_snapshotter("overlayfs");
  c.set_snapshot_key("container rootfs");
  (*c.mutable_labels())["containerd.io/gc.ref.content.x"] = Sha256Digest(by_container);
  daemon_->PutContainer("test", c);
  // An ingest in progress, and nothing else that names anything.
  {
    // Written without a lease and never committed, yet the collection below leaves the ingest in
    // place.
    auto ctx = Ctx();
    auto stream = svc_->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    req.set_action(content_v1::WRITE);
    req.set_ref("half");
    req.set_data("half of it");
    content_v1::WriteContentResponse resp;
    ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
    stream->WritesDone();
    (void)stream->Finish();
  }

  // Being written under the lease and being added to it lead to the same kind of entry. The ingest
  // "w" is not among them, since its commit replaced it with the blob.
  EXPECT_THAT(daemon_->LeaseResources("test", "pull"),
              UnorderedElementsAre(std::pair<std::string, std::string>("content", Sha256Digest(written)),
                                   std::pair<std::string, std::string>("content", Sha256Digest(added)),
                                   std::pair<std::string, std::string>("snapshots/overlayfs",
                                                                       "active under lease")));
  daemon_->CollectGarbage();
  EXPECT_TRUE(HasBlob(Sha256Digest(written)));
  EXPECT_TRUE(HasBlob(Sha256Digest(added)));
  EXPECT_TRUE(HasBlob(Sha256Digest(by_container)));
  // Its one holder had expired, so this blob goes in the same collection that removes the lease.
  EXPECT_FALSE(HasBlob(Sha256Digest(expired)));
  EXPECT_THAT(SnapshotNames(), ElementsAre("active under lease", "container rootfs"));
  ASSERT_EQ(daemon_->Ingests("test").size(), 1u);
  // The expired lease itself is gone.
  ASSERT_EQ(daemon_->Leases("test").size(), 1u);
  EXPECT_EQ(daemon_->Leases("test")[0].id(), "pull");

  // A synchronous lease delete collects before it answers.
  leases_v1::DeleteRequest del;
  del.set_id("pull");
  del.set_sync(true);
  google::protobuf::Empty e;
  ASSERT_THAT(svc_->leases->Delete(Ctx().get(), del, &e), IsOk());
  EXPECT_FALSE(HasBlob(Sha256Digest(written)));
  EXPECT_FALSE(HasBlob(Sha256Digest(added)));
  // The snapshot prepared under the lease went with it; the other stays because the container
  // still names it.
  EXPECT_THAT(SnapshotNames(), ElementsAre("container rootfs"));
}

// A writer under a lease that finds its blob stored already goes on with
// that blob, so the lease holds it from then on.
TEST_F(GcTest, ABlobFoundStoredUnderALeaseIsTheLeases) {
  const std::string data = "stored before the pull";
  // Stored without a lease, so at this point nothing would keep it from being collected.
  ASSERT_THAT(WriteBlob(data), IsOk());
  ASSERT_THAT(CreateLease("pull"), IsOk());
  auto ctx = Ctx("test", "pull");
  auto stream = svc_->content->Write(ctx.get());
  content_v1::WriteContentRequest req;
  req.set_action(content_v1::STAT);
  req.set_ref("again");
  req.set_expected(Sha256Digest(data));
  content_v1::WriteContentResponse resp;
  stream->Write(req);
  // The refusal is the whole exchange: no bytes are sent and nothing is committed, and still the
  // lease gains the blob.
  EXPECT_FALSE(stream->Read(&resp));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::ALREADY_EXISTS);
  // An empty list shows that the lease holds the blob, because no image, label or container names
  // it.
  EXPECT_THAT(daemon_->CollectGarbage().freed, IsEmpty());
  EXPECT_TRUE(HasBlob(Sha256Digest(data)));
}

// Blob files are shared: a namespace that lets go of a blob removes its
// record, and the file stays while another namespace holds it.
TEST_F(GcTest, SharedBlobFileGoesWithTheLastNamespace) {
  const std::string data = "shared";
  ASSERT_THAT(WriteBlob(data, {}, "a"), IsOk());
  // The second namespace goes through a full write of its own, which gives it a record beside the
  // one in "a".
  ASSERT_THAT(WriteBlob(data, {}, "b"), IsOk());
  PutImage("docker.io/library/kept:1", Sha256Digest(data), "b");
  // One collection covers all namespaces: the record in "a" has no root, while the image keeps the
  // one in "b".
  GcReport r = daemon_->CollectGarbage();
  EXPECT_FALSE(HasBlob(Sha256Digest(data), "a"));
  EXPECT_TRUE(HasBlob(Sha256Digest(data), "b"));
  EXPECT_TRUE(fs::exists(daemon_->BlobPath(Sha256Digest(data))));
  // Bytes count as freed when the file itself goes. Here a record was dropped and the file stayed,
  // so there is one entry and 0 bytes.
  EXPECT_EQ(r.blob_bytes, 0);
  ASSERT_EQ(r.freed.size(), 1u);
  EXPECT_EQ(r.freed[0].ns, "a");
}

// A non-synchronous delete leaves the work to the timer.
TEST_F(GcTest, TimerCollectsAfterADeletion) {
  DaemonOptions opts;
  opts.gc_interval = std::chrono::milliseconds(20);
  // Replaces the daemon that SetUp started, and opens a new channel to the one with the short
  // interval.
  StartDaemon(opts);
  ASSERT_THAT(WriteBlob("garbage"), IsOk());
  // Nothing was deleted yet: ticks pass without a collection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(HasBlob(Sha256Digest("garbage")));
  // The lease holds nothing. It is there to be deleted, since a deletion is what makes the next
  // tick collect.
  ASSERT_THAT(CreateLease("l"), IsOk());
  leases_v1::DeleteRequest del;
  del.set_id("l");
  google::protobuf::Empty e;
  ASSERT_THAT(svc_->leases->Delete(Ctx().get(), del, &e), IsOk());
  // The delete was answered without collecting, so the test polls until the timer has done it. If
  // that never happens, WaitUntil gives up at its deadline and the check fails.
  EXPECT_TRUE(WaitUntil([&] { return !HasBlob(Sha256Digest("garbage")); }));
}

TEST_F(GcTest, LeaseResourcesAreCheckedAndListed) {
  ASSERT_THAT(CreateLease("l"), IsOk());
  struct Case {
    std::string lease, type, id;
    grpc::StatusCode code;
  } cases[] = {
      {"l", "content", Sha256Digest("x"), grpc::StatusCode::OK},
      {"l", "snapshots/overlayfs", "key", grpc::StatusCode::OK},
      {"l", "ingests", "ref", grpc::StatusCode::OK},
      {"l", "content", "not-a-digest", grpc::StatusCode::INVALID_ARGUMENT},
      {"l", "images", "x", grpc::StatusCode::INVALID_ARGUMENT},
      {"l", "snapshots/", "key", grpc::StatusCode::INVALID_ARGUMENT},
      {"missing", "content", Sha256Digest("x"), grpc::StatusCode::NOT_FOUND},
  };
  // The first three rows are accepted although no such blob, snapshot or ingest exists: the form
  // of type and id is checked, not whether the thing is there. A content id has to be a digest,
  // "images" is no resource type, and "snapshots/" lacks its snapshotter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease + " " + c.type + " " + c.id);
    EXPECT_EQ(AddResource(c.lease, c.type, c.id).error_code(), c.code);
  }
  leases_v1::ListResourcesRequest list;
  list.set_id("l");
  leases_v1::ListResourcesResponse resp;
  ASSERT_THAT(svc_->leases->ListResources(Ctx().get(), list, &resp), IsOk());
  // Just the three accepted rows; the refused ones left nothing behind.
  EXPECT_EQ(resp.resources_size(), 3);

  leases_v1::DeleteResourceRequest del;
  del.set_id("l");
  del.mutable_resource()->set_type("ingests");
  del.mutable_resource()->set_id("ref");
  google::protobuf::Empty e;
  ASSERT_THAT(svc_->leases->DeleteResource(Ctx().get(), del, &e), IsOk());
  resp.Clear();
  ASSERT_THAT(svc_->leases->ListResources(Ctx().get(), list, &resp), IsOk());
  EXPECT_EQ(resp.resources_size(), 2);
  // An unknown lease is an error, not an empty list.
  list.set_id("missing");
  EXPECT_EQ(svc_->leases->ListResources(Ctx().get(), list, &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// The ingests written under a lease are its resources while they last, as
// the daemon tracks them: their commit or abort lets go of them.
TEST_F(GcTest, ALeaseHoldsItsIngestsUntilCommittedOrAborted) {
  ASSERT_THAT(CreateLease("l"), IsOk());
  const std::string kept = "kept until committed", dropped = "aborted";
  // Half of `data` under `ref`, written with the lease.
  auto half = [&](const std::string& ref, const std::string& data) {
    auto ctx = Ctx("test", "l");
    auto stream = svc_->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    req.set_action(content_v1::WRITE);
    req.set_ref(ref);
    req.set_total(static_cast<std::int64_t>(data.size()));
    req.set_data(data.substr(0, data.size() / 2));
    content_v1::WriteContentResponse resp;
    EXPECT_TRUE(stream->Write(req) && stream->Read(&resp));
    stream->WritesDone();
    EXPECT_THAT(stream->Finish(), IsOk());
  };
  half("a", kept);
  half("b", dropped);
  using Held = std::pair<std::string, std::string>;
  EXPECT_THAT(daemon_->LeaseResources("test", "l"), UnorderedElementsAre(Held("ingests", "a"), Held("ingests", "b")));

  content_v1::AbortRequest abort;
  abort.set_ref("b");
  google::protobuf::Empty e;
  // The abort names no lease, and the lease lets go of the ingest all the same.
  ASSERT_THAT(svc_->content->Abort(Ctx().get(), abort, &e), IsOk());
  EXPECT_THAT(daemon_->LeaseResources("test", "l"), ElementsAre(Held("ingests", "a")));

  // The rest of "a", and its commit: the blob stays the lease's.
  auto ctx = Ctx("test", "l");
  auto stream = svc_->content->Write(ctx.get());
  content_v1::WriteContentRequest req;
  req.set_action(content_v1::WRITE);
  req.set_ref("a");
  // Goes on at byte 10, where the first stream stopped. No STAT asks for the offset; the write has
  // to give the right one itself.
  req.set_offset(static_cast<std::int64_t>(kept.size() / 2));
  req.set_data(kept.substr(kept.size() / 2));
  content_v1::WriteContentResponse resp;
  ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
  req.Clear();
  req.set_action(content_v1::COMMIT);
  req.set_expected(Sha256Digest(kept));
  ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
  stream->WritesDone();
  ASSERT_THAT(stream->Finish(), IsOk());
  // The commit swaps the ingest's entry for one of the blob, so the bytes are held without a
  // break.
  EXPECT_THAT(daemon_->LeaseResources("test", "l"), ElementsAre(Held("content", Sha256Digest(kept))));
}

TEST_F(GcTest, ContentListDeleteStatusesAndAbort) {
  // Enough blobs that the listing does not fit in one message. With the labelled one added there
  // are 151.
  for (int i = 0; i < 150; ++i) ASSERT_THAT(WriteBlob("blob " + std::to_string(i)), IsOk());
  ASSERT_THAT(WriteBlob("labelled", {{"team", "x"}}), IsOk());
  // Gives the digests and the number of messages they came in. The context is a named variable
  // because it must live as long as the reader does.
  auto list = [&](std::vector<std::string> filters) {
    content_v1::ListContentRequest req;
    for (auto& f : filters) req.add_filters(f);
    auto ctx = Ctx();
    auto reader = svc_->content->List(ctx.get(), req);
    content_v1::ListContentResponse resp;
    std::vector<std::string> out;
    int messages = 0;
    while (reader->Read(&resp)) {
      ++messages;
      for (const auto& i : resp.info()) out.push_back(i.digest());
    }
    EXPECT_THAT(reader->Finish(), IsOk());
    return std::make_pair(out, messages);
  };
  auto [all, messages] = list({});
  EXPECT_EQ(all.size(), 151u);
  EXPECT_GT(messages, 1);  // streamed in batches
  EXPECT_THAT(list({"labels.team==x"}).first, ElementsAre(Sha256Digest("labelled")));

  content_v1::DeleteContentRequest del;
  del.set_digest(Sha256Digest("labelled"));
  google::protobuf::Empty e;
  ASSERT_THAT(svc_->content->Delete(Ctx().get(), del, &e), IsOk());
  // An explicit delete removes the file at once, without a collection, as no other namespace holds
  // the blob.
  EXPECT_FALSE(fs::exists(daemon_->BlobPath(Sha256Digest("labelled"))));
  EXPECT_EQ(svc_->content->Delete(Ctx().get(), del, &e).error_code(), grpc::StatusCode::NOT_FOUND);

  // An ingest of 4 bytes out of 10, then its abort.
  {
    auto ctx = Ctx();
    auto stream = svc_->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    req.set_action(content_v1::WRITE);
    req.set_ref("partial");
    req.set_total(10);
    req.set_data("four");
    content_v1::WriteContentResponse resp;
    ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
    stream->WritesDone();
    (void)stream->Finish();
  }
  content_v1::ListStatusesRequest sreq;
  content_v1::ListStatusesResponse sresp;
  ASSERT_THAT(svc_->content->ListStatuses(Ctx().get(), sreq, &sresp), IsOk());
  // The 151 uploads before this one were committed, so the unfinished ingest is the one status
  // left.
  ASSERT_EQ(sresp.statuses_size(), 1);
  EXPECT_EQ(sresp.statuses(0).ref(), "partial");
  // The offset is what the ingest holds, 4 bytes, and the total is what its writer announced.
  EXPECT_EQ(sresp.statuses(0).offset(), 4);
  EXPECT_EQ(sresp.statuses(0).total(), 10);
  content_v1::AbortRequest abort;
  abort.set_ref("partial");
  ASSERT_THAT(svc_->content->Abort(Ctx().get(), abort, &e), IsOk());
  EXPECT_THAT(daemon_->Ingests("test"), IsEmpty());
  EXPECT_EQ(svc_->content->Abort(Ctx().get(), abort, &e).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(GcTest, SnapshotListUsageAndContainers) {
  CommittedSnapshot("base", "", 1000);
  CommittedSnapshot("top", "base", 24);
  snapshots_v1::ListSnapshotsRequest req;
  req.set_snapshotter("overlayfs");
  auto ctx = Ctx();
  auto reader = svc_->snapshots->List(ctx.get(), req);
  snapshots_v1::ListSnapshotsResponse resp;
  std::vector<std::string> got;
  while (reader->Read(&resp)) {
    for (const auto& i : resp.info()) got.push_back(i.name() + " on " + i.parent());
  }
  ASSERT_THAT(reader->Finish(), IsOk());
  // A base snapshot has an empty parent, hence the trailing space after "on".
  EXPECT_THAT(got, ElementsAre("base on ", "top on base"));

  snapshots_v1::UsageRequest u;
  u.set_snapshotter("overlayfs");
  u.set_key("top");
  snapshots_v1::UsageResponse ur;
  ASSERT_THAT(svc_->snapshots->Usage(Ctx().get(), u, &ur), IsOk());
  // Usage counts the snapshot's own bytes: 24 for "top", without the 1000 of its parent.
  EXPECT_EQ(ur.size(), 24);
  EXPECT_EQ(ur.inodes(), 2);  // the directory and its file
  u.set_key("nope");
  EXPECT_EQ(svc_->snapshots->Usage(Ctx().get(), u, &ur).error_code(), grpc::StatusCode::NOT_FOUND);

  for (const char* id : {"a", "b"}) {
    containers_v1::Container c;
    c.set_id(id);
    c.set_image(std::string("docker.io/library/") + id + ":1");
    daemon_->PutContainer("test", c);
  }
  containers_v1::ListContainersRequest creq;
  // Matches on the image name, so of the two containers just "b" comes back.
  creq.add_filters("image==docker.io/library/b:1");
  containers_v1::ListContainersResponse cresp;
  ASSERT_THAT(svc_->containers->List(Ctx().get(), creq, &cresp), IsOk());
  ASSERT_EQ(cresp.containers_size(), 1);
  EXPECT_EQ(cresp.containers(0).id(), "b");
}

// What a lease holds and the containers are kept with the metadata.
TEST_F(GcTest, LeaseResourcesAndContainersSurviveARestart) {
  DaemonOptions opts;
  // Below the test's temporary directory, so the state outlives a daemon but not the test.
  opts.state_dir = dir_ + "/state";
  StartDaemon(opts);
  ASSERT_THAT(CreateLease("l"), IsOk());
  // No blob with this digest is ever written. The entry is a name on the lease, and that name is
  // what has to come back after the restart.
  ASSERT_THAT(AddResource("l", "content", Sha256Digest("kept")), IsOk());
  containers_v1::Container c;
  c.set_id("web");
  c.set_image("docker.io/library/a:1");
  daemon_->PutContainer("test", c);
  // The old daemon is stopped before the new one starts on the same state directory. The options
  // are passed by value, so they can be used a second time.
  StartDaemon(opts);
  EXPECT_THAT(daemon_->LeaseResources("test", "l"),
              ElementsAre(std::pair<std::string, std::string>("content", Sha256Digest("kept"))));
  containers_v1::ListContainersResponse resp;
  // Goes through the stubs that the restart renewed, so the answer comes from the second daemon.
  ASSERT_THAT(svc_->containers->List(Ctx().get(), containers_v1::ListContainersRequest(), &resp),
              IsOk());
  ASSERT_EQ(resp.containers_size(), 1);
  EXPECT_EQ(resp.containers(0).image(), "docker.io/library/a:1");
}

// --inspect tells what the last collection freed, from the state directory.
TEST_F(GcTest, InspectShowsTheLastCollection) {
  DaemonOptions opts;
  opts.state_dir = dir_ + "/state";
  StartDaemon(opts);
  ASSERT_THAT(WriteBlob("freed bytes"), IsOk());
  daemon_->CollectGarbage();
  // With the daemon stopped, what the tool prints can come from the state directory alone.
  daemon_.reset();
  const std::string cmd =
      std::string(CTRIMG_STANDIN_DAEMON_BIN) + " --state '" + dir_ + "/state' --inspect";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads until the tool closes its output. The pipe has to be drained before pclose, which waits
  // for the tool to exit and gives its status.
  for (std::size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // The match starts at the colon, so whatever the line begins with is left open. "freed bytes" is
  // 11 characters long, which gives both the sum and the size in the blob's own line.
  EXPECT_THAT(out, HasSubstr(": 1 freed, 11 bytes of blobs and 0 bytes of snapshots\n  test blob " +
                             Sha256Digest("freed bytes") + " (11 bytes)\n"));
}

}  // namespace
}  // namespace ctrimg::testenv
