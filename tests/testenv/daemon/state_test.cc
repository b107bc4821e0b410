// A stand-in daemon with a state directory: everything survives a restart,
// and the program's --inspect reports it without serving.
#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "tests/testenv/daemon/fixture.h"
#include "tests/testenv/daemon/layers.h"

namespace ctrimg::testenv {
namespace {

namespace fs = std::filesystem;
using transfer::Sha256Digest;
using ::testing::HasSubstr;

// Builds up one namespace through the daemon's gRPC services, destroys the daemon, and then checks
// what the state directory holds. The test stores a layer, a snapshot built from it, a config, a
// manifest, an image, a lease and a half-finished upload, linked by labels that carry each other's
// digests. The order matters: the first daemon goes away before RunInspect reads the directory,
// and only then does a second daemon load it and finish the upload. RunInspect runs the daemon
// binary as a separate process and gives back its standard output.
std::string RunInspect(const std::string& state) {
  // popen hands this to a shell, so the single quotes keep a path with spaces as one argument.
  const std::string cmd =
      std::string(CTRIMG_STANDIN_DAEMON_BIN) + " --state '" + state + "' --inspect";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose, since a child with a full pipe would block. The
  // byte count goes to append because buf has no terminating NUL.
  for (std::size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with code 0. EXPECT does not
  // stop the test, so the report is still returned and compared.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST_F(DaemonTest, StateDirectorySurvivesARestart) {
  DaemonOptions opts;
  opts.state_dir = dir_ + "/state";
  StartDaemon(opts);
  daemon_->SetNamespaceLabels("test", {{"containerd.io/defaults/snapshotter", "overlayfs"}});

  // A layer applied and committed, as a pull leaves it.
  const std::string tar = MakeTar({Dir("etc/"), File("etc/os-release", "ID=test\n"),
                                   File("hello", std::string(1234, 'h'))});
  const std::string layer = Gzip(tar);
  // This is the digest of the uncompressed tar, while the blob is stored under the digest of the
  // gzip data. For a bottom layer the chain ID equals this digest, so one value serves as the
  // blob's label and as the snapshot's name.
  const std::string chain = Sha256Digest(tar);
  ASSERT_THAT(WriteBlob(layer, {{"containerd.io/uncompressed", chain}}), IsOk());
  snapshots_v1::PrepareSnapshotRequest prep;
  prep.set_snapshotter("overlayfs");
  prep.set_key("extract-1 " + chain);
  snapshots_v1::PrepareSnapshotResponse prepared;
  ASSERT_THAT(svc_->snapshots->Prepare(Ctx().get(), prep, &prepared), IsOk());
  diff_v1::ApplyRequest apply;
  apply.mutable_diff()->set_media_type("application/vnd.oci.image.layer.v1.tar+gzip");
  apply.mutable_diff()->set_digest(Sha256Digest(layer));
  *apply.mutable_mounts() = prepared.mounts();
  diff_v1::ApplyResponse applied;
  ASSERT_THAT(svc_->diff->Apply(Ctx().get(), apply, &applied), IsOk());
  snapshots_v1::CommitSnapshotRequest commit;
  commit.set_snapshotter("overlayfs");
  // The commit must use the key just prepared; it turns that working snapshot into a committed one
  // named by the chain.
  commit.set_key(prep.key());
  commit.set_name(chain);
  (*commit.mutable_labels())["containerd.io/snapshot.ref"] = chain;
  google::protobuf::Empty empty;
  ASSERT_THAT(svc_->snapshots->Commit(Ctx().get(), commit, &empty), IsOk());
  // The request is reused with its snapshotter still set. It has to follow the commit, because a
  // parent must be a committed snapshot.
  prep.set_key("active-1");
  prep.set_parent(chain);
  ASSERT_THAT(svc_->snapshots->Prepare(Ctx().get(), prep, &prepared), IsOk());

  const std::string config = "{\"rootfs\":{}}";
  ASSERT_THAT(WriteBlob(config, {{"containerd.io/gc.ref.snapshot.overlayfs", chain}}), IsOk());
  const std::string manifest = "{\"manifest\":1}";
  ASSERT_THAT(WriteBlob(manifest, {{"containerd.io/gc.ref.content.config", Sha256Digest(config)},
                                   {"containerd.io/gc.ref.content.l.0", Sha256Digest(layer)}}),
              IsOk());
  images_v1::CreateImageRequest create;
  auto* img = create.mutable_image();
  img->set_name("docker.io/library/test:1");
  img->mutable_target()->set_media_type("application/vnd.oci.image.manifest.v1+json");
  img->mutable_target()->set_digest(Sha256Digest(manifest));
  img->mutable_target()->set_size(static_cast<std::int64_t>(manifest.size()));
  images_v1::CreateImageResponse created;
  ASSERT_THAT(svc_->images->Create(Ctx().get(), create, &created), IsOk());
  leases_v1::CreateRequest lease;
  lease.set_id("pin-1");
  (*lease.mutable_labels())["containerd.io/gc.ref.content.image"] = img->name();
  leases_v1::CreateResponse leased;
  ASSERT_THAT(svc_->leases->Create(Ctx().get(), lease, &leased), IsOk());

  // A partial ingest, cut mid-stream.
  const std::string big(300000, 'b');
  daemon_->CutWriteStreams(100000);
  // The write must fail and leave 100000 of the 300000 bytes under this ref; the resume at the end
  // starts from there.
  ASSERT_THAT(WriteBlob(big, {}, "test", "layer-big", 65536), Not(IsOk()));
  ASSERT_EQ(daemon_->Ingests("test").at(0).offset, 100000);

  daemon_.reset();
  EXPECT_FALSE(fs::exists(opts.state_dir + "/metadata.json.tmp"));
  const std::string report = RunInspect(opts.state_dir);
  EXPECT_THAT(report, HasSubstr("docker.io/library/test:1 -> application/vnd.oci.image.manifest.v1+json " +
                                Sha256Digest(manifest)));
  EXPECT_THAT(report, HasSubstr("pin-1"));
  EXPECT_THAT(report, HasSubstr("containerd.io/uncompressed=" + chain));
  EXPECT_THAT(report, HasSubstr("layer-big 100000/300000"));
  EXPECT_THAT(report, HasSubstr("active-1 active on " + chain));
  // The sizes come from the tar built above: "ID=test\n" is 8 bytes and hello is 1234; the
  // directory is listed without a size.
  EXPECT_THAT(report, HasSubstr("files of docker.io/library/test:1 (overlayfs " + chain + "):\n"
                                "      etc/\n      etc/os-release 8\n      hello 1234\n"));

  StartDaemon(opts);
  ASSERT_EQ(daemon_->Images("test").size(), 1u);
  // The time is compared with the reply to the original Create, so a daemon that stamped images
  // anew on loading would fail here.
  EXPECT_EQ(daemon_->Images("test")[0].created_at(), created.image().created_at());
  ASSERT_EQ(daemon_->Leases("test").size(), 1u);
  EXPECT_EQ(daemon_->Leases("test")[0].labels().at("containerd.io/gc.ref.content.image"),
            img->name());
  namespaces_v1::GetNamespaceRequest get;
  get.set_name("test");
  namespaces_v1::GetNamespaceResponse ns;
  ASSERT_THAT(svc_->namespaces->Get(Ctx().get(), get, &ns), IsOk());
  EXPECT_EQ(ns.namespace_().labels().at("containerd.io/defaults/snapshotter"), "overlayfs");
  EXPECT_EQ(daemon_->Blob("test", Sha256Digest(layer))->labels.at("containerd.io/uncompressed"),
            chain);
  snapshots_v1::StatSnapshotRequest stat;
  stat.set_snapshotter("overlayfs");
  stat.set_key("active-1");
  snapshots_v1::StatSnapshotResponse st;
  ASSERT_THAT(svc_->snapshots->Stat(Ctx().get(), stat, &st), IsOk());
  EXPECT_EQ(st.info().parent(), chain);
  const fs::path flat = fs::path(dir_) / "flat";
  ASSERT_THAT(daemon_->FlattenSnapshot("test", "overlayfs", "active-1", flat.string()), IsOk());
  // Nothing was applied to active-1 itself, so this file can only come from its parent, which
  // shows that the link and the parent's content were both restored.
  EXPECT_EQ(fs::file_size(flat / "hello"), 1234u);

  // The ingest resumes at its offset, and its digest comes out right.
  ASSERT_THAT(WriteBlob(big, {}, "test", "layer-big", 65536), IsOk());
  const auto writes = daemon_->Calls("/containerd.services.content.v1.Content/Write");
  std::size_t sent = 0;
  for (const auto& c : writes) sent += c.data_bytes;
  // Only the missing 300000 - 100000 = 200000 bytes may be sent. The bytes of the cut stream went
  // to the first daemon and are not in this one's call log.
  EXPECT_EQ(sent, big.size() - 100000);
  EXPECT_TRUE(daemon_->Ingests("test").empty());

  // Every change is on disk at once: a third daemon sees the new blob.
  StartDaemon(opts);
  EXPECT_TRUE(daemon_->Blob("test", Sha256Digest(big)).has_value());
}

}  // namespace
}  // namespace ctrimg::testenv
