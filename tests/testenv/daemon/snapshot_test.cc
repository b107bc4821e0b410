// Snapshots and layer application of the stand-in daemon: chains, the
// daemon's refusals, layers of each compression with their diff IDs,
// hostile layers, whiteouts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testenv/daemon/fixture.h"
#include "tests/testenv/daemon/layers.h"

namespace ctrimg::testenv {
namespace {

namespace fs = std::filesystem;
using transfer::Sha256Digest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kGzipLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";

std::string ReadFile(const fs::path& p) {
  // Binary mode and a buffer of the file's exact size keep every byte. A missing file makes
  // file_size throw, which fails the test.
  std::ifstream in(p, std::ios::binary);
  std::string s(fs::file_size(p), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// Every path under `root`, relative, directories with a trailing "/".
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    // is_directory follows links, so without the second check a link to a folder would be listed
    // as a folder. The iterator itself does not enter such links by default, so nothing outside
    // root gets into the list.
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.push_back(rel);
  }
  // Directory iteration has no fixed order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

class SnapshotTest : public DaemonTest {
 protected:
  // Returns the status unjudged. A given mounts vector is replaced even when the call fails, so
  // its old content is gone either way.
  grpc::Status Prepare(const std::string& key, const std::string& parent,
                       std::vector<types::Mount>* mounts = nullptr,
                       std::map<std::string, std::string> labels = {},
                       const std::string& sn = "overlayfs") {
    snapshots_v1::PrepareSnapshotRequest req;
    req.set_snapshotter(sn);
    req.set_key(key);
    req.set_parent(parent);
    for (auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    snapshots_v1::PrepareSnapshotResponse resp;
    grpc::Status s = svc_->snapshots->Prepare(Ctx().get(), req, &resp);
    if (mounts != nullptr) mounts->assign(resp.mounts().begin(), resp.mounts().end());
    return s;
  }
  // Also labels the new snapshot with its own name as containerd.io/snapshot.ref. After success
  // the key is gone and only the name can be looked up.
  grpc::Status Commit(const std::string& name, const std::string& key,
                      const std::string& sn = "overlayfs") {
    snapshots_v1::CommitSnapshotRequest req;
    req.set_snapshotter(sn);
    req.set_name(name);
    req.set_key(key);
    (*req.mutable_labels())["containerd.io/snapshot.ref"] = name;
    google::protobuf::Empty e;
    return svc_->snapshots->Commit(Ctx().get(), req, &e);
  }
  grpc::Status Stat(const std::string& key, snapshots_v1::Info* info = nullptr,
                    const std::string& sn = "overlayfs") {
    snapshots_v1::StatSnapshotRequest req;
    req.set_snapshotter(sn);
    req.set_key(key);
    snapshots_v1::StatSnapshotResponse resp;
    grpc::Status s = svc_->snapshots->Stat(Ctx().get(), req, &resp);
    if (info != nullptr) *info = resp.info();
    return s;
  }
  grpc::Status Remove(const std::string& key, const std::string& sn = "overlayfs") {
    snapshots_v1::RemoveSnapshotRequest req;
    req.set_snapshotter(sn);
    req.set_key(key);
    google::protobuf::Empty e;
    return svc_->snapshots->Remove(Ctx().get(), req, &e);
  }
  // Stores `blob` and applies it onto `mounts`.
  grpc::Status Apply(const std::string& blob, const std::string& media_type,
                     const std::vector<types::Mount>& mounts, types::Descriptor* applied) {
    // Some tests apply the same bytes more than once, for example the plain tar, so finding the
    // blob already stored is fine.
    grpc::Status w = WriteBlob(blob);
    EXPECT_TRUE(w.ok() || w.error_code() == grpc::StatusCode::ALREADY_EXISTS) << w.error_message();
    diff_v1::ApplyRequest req;
    req.mutable_diff()->set_media_type(media_type);
    // The request names the stored bytes, compressed or not. The descriptor that comes back in
    // applied describes the tar inside, so for a compressed layer the two digests differ.
    req.mutable_diff()->set_digest(Sha256Digest(blob));
    req.mutable_diff()->set_size(static_cast<std::int64_t>(blob.size()));
    for (const auto& m : mounts) *req.add_mounts() = m;
    diff_v1::ApplyResponse resp;
    grpc::Status s = svc_->diff->Apply(Ctx().get(), req, &resp);
    if (applied != nullptr) *applied = resp.applied();
    return s;
  }
  // Prepares a snapshot on `parent`, applies the tar (gzip) and commits it as `name`.
  void Layer(const std::string& name, const std::string& parent, const std::string& tar) {
    std::vector<types::Mount> mounts;
    // These ASSERTs end only Layer, not the test that called it; the failure is recorded, but the
    // test goes on to its next line.
    ASSERT_THAT(Prepare("extract " + name, parent, &mounts), IsOk());
    types::Descriptor applied;
    grpc::Status s = Apply(Gzip(tar), kGzipLayer, mounts, &applied);
    ASSERT_THAT(s, IsOk());
    ASSERT_THAT(Commit(name, "extract " + name), IsOk());
  }
};

// Builds the chain c1, c2 with active snapshots on top, and checks at each stage what the daemon
// hands out and what it refuses. The later steps count on the order in which the snapshots were
// made.
TEST_F(SnapshotTest, PrepareCommitStatChains) {
  std::vector<types::Mount> mounts;
  ASSERT_THAT(Prepare("k1", "", &mounts, {{"containerd.io/snapshot.ref", "c1"}}), IsOk());
  ASSERT_EQ(mounts.size(), 1u);
  // A snapshot without a parent has nothing to stack, so even the overlayfs snapshotter answers
  // with a bind mount of its folder.
  EXPECT_EQ(mounts[0].type(), "bind");
  // Kept because committing does not move the folder: the same path must turn up as the lower
  // directory of the snapshots built on c1.
  const std::string dir1 = mounts[0].source();
  EXPECT_TRUE(fs::is_directory(dir1));
  EXPECT_EQ(StatusText(Prepare("k1", "")), "6: snapshot \"k1\": already exists");
  EXPECT_EQ(StatusText(Commit("c1", "missing")), "5: snapshot \"missing\" does not exist: not found");
  ASSERT_THAT(Commit("c1", "k1"), IsOk());

  snapshots_v1::Info info;
  EXPECT_EQ(Stat("k1").error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_THAT(Stat("c1", &info), IsOk());
  EXPECT_EQ(info.name(), "c1");
  EXPECT_EQ(info.kind(), snapshots_v1::COMMITTED);
  EXPECT_EQ(info.labels().at("containerd.io/snapshot.ref"), "c1");

  ASSERT_THAT(Prepare("k2", "c1", &mounts), IsOk());
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].type(), "overlay");
  EXPECT_THAT(mounts[0].options(), ::testing::Contains("lowerdir=" + dir1));
  ASSERT_THAT(Stat("k2", &info), IsOk());
  EXPECT_EQ(info.kind(), snapshots_v1::ACTIVE);
  EXPECT_EQ(info.parent(), "c1");
  EXPECT_EQ(Prepare("k3", "k2").error_code(), grpc::StatusCode::INVALID_ARGUMENT);  // not committed
  ASSERT_THAT(Commit("c2", "k2"), IsOk());
  // The name c2 is taken as well, but the answer must be about the state: a committed snapshot
  // cannot be committed again.
  EXPECT_EQ(StatusText(Commit("c2", "c2")), "9: snapshot \"c2\" is not active: failed precondition");
  ASSERT_THAT(Prepare("k3", "c2", &mounts), IsOk());
  // Snapshots are listed in the order they were created, so index 1 is c2, after c1 and before k3.
  const auto dir2 = daemon_->Snapshots("test", "overlayfs")[1].dir;
  // The nearest parent comes first, since overlayfs puts the leftmost lower directory on top. In
  // reverse order, files of c1 would hide newer ones of c2.
  EXPECT_THAT(mounts[0].options(), ::testing::Contains("lowerdir=" + dir2 + ":" + dir1));
  ASSERT_THAT(Prepare("k4", "c2"), IsOk());
  EXPECT_EQ(StatusText(Commit("c1", "k4")), "6: snapshot \"c1\": already exists");

  EXPECT_EQ(StatusText(Prepare("k9", "nope")),
            "5: parent snapshot \"nope\" does not exist: not found");
  EXPECT_EQ(StatusText(Prepare("k9", "", nullptr, {}, "zfs")),
            "3: snapshotter not loaded: zfs: invalid argument");
  // Another snapshotter keeps its own snapshots; native hands out bind mounts.
  EXPECT_EQ(Stat("c1", nullptr, "native").error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_THAT(Prepare("n1", "", &mounts, {}, "native"), IsOk());
  EXPECT_EQ(mounts[0].type(), "bind");

  auto snaps = daemon_->Snapshots("test", "overlayfs");
  std::vector<std::string> names;
  for (auto& s : snaps) names.push_back(s.name);
  // k1 and k2 live on under their committed names c1 and c2. k4 is still there because its failed
  // commit left it active, and n1 is missing because it belongs to the native snapshotter.
  EXPECT_THAT(names, ElementsAre("c1", "c2", "k3", "k4"));

  EXPECT_EQ(Remove("c2").error_code(), grpc::StatusCode::FAILED_PRECONDITION);  // has children
  // Both k3 and k4 have c2 as parent, so they have to go before c2 can be removed.
  ASSERT_THAT(Remove("k3"), IsOk());
  ASSERT_THAT(Remove("k4"), IsOk());
  ASSERT_THAT(Remove("c2"), IsOk());
  EXPECT_FALSE(fs::exists(dir2));
  EXPECT_EQ(StatusText(Remove("c2")), "5: snapshot \"c2\" does not exist: not found");
  daemon_->FailRemove(1);
  // The forced failure hits just one call and must leave the snapshot in place, as the Stat after
  // it shows.
  EXPECT_EQ(Remove("c1").error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(Stat("c1"), IsOk());
}

// A client can put the name it is about to build into the ref label. If that name is already
// committed, Prepare refuses, and the client knows it can skip the layer.
TEST_F(SnapshotTest, PrepareOfACommittedRefAnswersAlreadyExistsUnlessSwitchedOff) {
  ASSERT_THAT(Prepare("k1", ""), IsOk());
  ASSERT_THAT(Commit("sha256:chain", "k1"), IsOk());
  const std::map<std::string, std::string> ref = {{"containerd.io/snapshot.ref", "sha256:chain"}};
  EXPECT_EQ(StatusText(Prepare("k2", "", nullptr, ref)),
            "6: target snapshot \"sha256:chain\": already exists");

  DaemonOptions opts;
  opts.prepare_refuses_existing_ref = false;
  // The new daemon starts without the earlier snapshots, which is why k1 and sha256:chain can be
  // created a second time.
  StartDaemon(opts);
  ASSERT_THAT(Prepare("k1", ""), IsOk());
  ASSERT_THAT(Commit("sha256:chain", "k1"), IsOk());
  EXPECT_THAT(Prepare("k2", "", nullptr, ref), IsOk());
  // With the early check switched off, the duplicate is found only here, after the work on k2
  // would have been done.
  EXPECT_EQ(Commit("sha256:chain", "k2").error_code(), grpc::StatusCode::ALREADY_EXISTS);

  // Forced answers for the client's retry paths.
  daemon_->FailPrepareWithAlreadyExists(2, /*stat_not_found=*/true);
  // Each forced refusal is paired with a Stat that denies a snapshot which does exist. The keys
  // k10 and k11 are new and carry no label, so nothing but the forced answer can refuse them.
  // After two rounds both calls behave normally again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Prepare("k" + std::to_string(10 + i), "").error_code(),
              grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(Stat("sha256:chain").error_code(), grpc::StatusCode::NOT_FOUND);
  }
  EXPECT_THAT(Prepare("k12", ""), IsOk());
  EXPECT_THAT(Stat("sha256:chain"), IsOk());
}

// Applies one tar in several wrappings and expects the same tree, digest and size each time, since
// the diff ID belongs to the uncompressed tar and not to the way it was packed.
TEST_F(SnapshotTest, ApplyEachCompressionGivesTheDiffId) {
  // The tar has no entry for etc/, so the daemon must create that folder itself and drop the
  // leading "./" from the name. The hard link comes after the file it points to, which has to
  // exist by then.
  const std::string tar = MakeTar({Dir("usr/"), Dir("usr/bin/"),
                                   File("usr/bin/tool", std::string(300000, 'x'), 0755),
                                   Symlink("bin", "usr/bin"), Hardlink("usr/bin/tool2", "usr/bin/tool"),
                                   File("./etc/conf", "a=1\n")});
  struct Case {
    const char* media_type;
    std::string blob;
  };
  // The pieces of the last case fit together without gap or overlap: 1 byte, none, 511 bytes up to
  // offset 512, 100000 bytes up to 100512, then the rest. The levels differ between members, which
  // a reader must not mind.
  const Case cases[] = {
      {"application/vnd.oci.image.layer.v1.tar+gzip", Gzip(tar)},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", Gzip(tar, 1)},
      {"application/vnd.oci.image.layer.v1.tar+zstd", Zstd(tar)},
      {"application/vnd.oci.image.layer.v1.tar", tar},
      // Two gzip members make one stream.
      {"application/vnd.oci.image.layer.v1.tar+gzip",
       Gzip(tar.substr(0, 10000)) + Gzip(tar.substr(10000))},
      // So do many, tiny and empty ones among them.
      {"application/vnd.oci.image.layer.v1.tar+gzip",
       Gzip(tar.substr(0, 1)) + Gzip("") + Gzip(tar.substr(1, 511), 1) +
           Gzip(tar.substr(512, 100000), 9) + Gzip(tar.substr(100512))},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    std::vector<types::Mount> mounts;
    ASSERT_THAT(Prepare("extract-" + std::to_string(i++), "", &mounts), IsOk());
    types::Descriptor applied;
    grpc::Status s = Apply(c.blob, c.media_type, mounts, &applied);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(applied.media_type(), "application/vnd.oci.image.layer.v1.tar");
    // The expected digest is taken from the plain tar in every case, also where the blob was
    // compressed or split.
    EXPECT_EQ(applied.digest(), Sha256Digest(tar));
    EXPECT_EQ(applied.size(), static_cast<std::int64_t>(tar.size()));
    const fs::path root = mounts[0].source();
    EXPECT_THAT(Tree(root), ElementsAre("bin", "etc/", "etc/conf", "usr/", "usr/bin/",
                                        "usr/bin/tool", "usr/bin/tool2"));
    EXPECT_EQ(fs::read_symlink(root / "bin"), "usr/bin");
    EXPECT_EQ(fs::file_size(root / "usr/bin/tool"), 300000u);
    // Two names for one file show that tool2 was made as a link and not as a copy.
    EXPECT_EQ(fs::hard_link_count(root / "usr/bin/tool"), 2u);
    EXPECT_EQ(fs::status(root / "usr/bin/tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }

  std::vector<types::Mount> mounts;
  ASSERT_THAT(Prepare("extract-x", "", &mounts), IsOk());
  EXPECT_EQ(StatusText(Apply(tar, "application/vnd.oci.image.layer.v1.tar+lz4", mounts, nullptr)),
            "12: unsupported diff media type: application/vnd.oci.image.layer.v1.tar+lz4: "
            "not implemented");
  const std::string gz = Gzip(tar);
  EXPECT_EQ(Apply(gz.substr(0, gz.size() / 2), kGzipLayer, mounts, nullptr).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);  // truncated
  EXPECT_EQ(Apply("not gzip at all", kGzipLayer, mounts, nullptr).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // Mounts must name an active snapshot of this daemon.
  std::vector<types::Mount> elsewhere = mounts;
  // The folder exists, so only the check that it belongs to a snapshot can refuse it.
  elsewhere[0].set_source(dir_);
  EXPECT_EQ(Apply(tar, "application/vnd.oci.image.layer.v1.tar", elsewhere, nullptr).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // The halved gzip may have unpacked some entries before it broke off, so the number of paths is
  // not fixed. It cannot exceed the seven that the complete tar gives.
  EXPECT_TRUE(Tree(mounts[0].source()).size() <= 7u);

  // Lets the next Apply succeed but report a digest that does not match, so that a client's own
  // comparison of diff IDs can be tested.
  daemon_->ReportWrongDiffDigest(1);
  types::Descriptor applied;
  ASSERT_THAT(Apply(tar, "application/vnd.oci.image.layer.v1.tar", mounts, &applied), IsOk());
  EXPECT_NE(applied.digest(), Sha256Digest(tar));
}

// Damages one good gzip layer in six ways. Each must be refused as an invalid argument, and the
// daemon's state folder must list the same paths as before outside the snapshot being filled.
TEST_F(SnapshotTest, DamagedGzipFailsClearlyAndWritesNothingOutsideTheSnapshot) {
  // Text-like data, so that the deflate stream is Huffman-coded throughout.
  std::string text;
  for (int i = 0; text.size() < 600000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  const std::string gz =
      Gzip(MakeTar({Dir("a/"), File("a/one", text), File("a/two", text.substr(1000))}));
  // Flips the bits of mask in one byte of a copy. Any mask but zero is sure to change the byte,
  // whatever its value was.
  auto damaged = [&](std::size_t at, unsigned char mask) {
    std::string d = gz;
    d[at] = static_cast<char>(d[at] ^ mask);
    return d;
  };
  struct Case {
    const char* name;
    std::string blob;
    const char* message;  // the whole text, or "" when only its start is fixed
  };
  // A gzip member ends with eight bytes, four of checksum and then four of length. Offset size - 8
  // hits the first and size - 4 the second, and both give the same text. Cutting three bytes
  // leaves an incomplete trailer, hence the unexpected EOF. Bytes after the trailer are read as
  // the header of another member.
  const Case cases[] = {
      {"header", damaged(0, 0xff), "gzip: invalid gzip header: invalid argument"},
      {"data check", damaged(gz.size() - 8, 0x01), "gzip: incorrect data check: invalid argument"},
      {"length check", damaged(gz.size() - 4, 0x01), "gzip: incorrect data check: invalid argument"},
      {"deflate data", damaged(gz.size() / 2, 0x5a), ""},
      {"cut short", gz.substr(0, gz.size() - 3), "gzip: unexpected EOF: invalid argument"},
      {"trailing garbage", gz + "not another gzip member", "gzip: invalid gzip header: invalid argument"},
  };
  const fs::path state = daemon_->state_dir();
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Mount> mounts;
    ASSERT_TRUE(Prepare("damaged-" + std::to_string(i++), "", &mounts).ok());
    ASSERT_TRUE(WriteBlob(c.blob).ok());
    // The slash at the end keeps a neighbour whose name merely starts the same, such as 10 next to
    // 1, from being taken for this snapshot's folder.
    const std::string own = fs::path(mounts[0].source()).lexically_relative(state).string() + "/";
    auto outside = [&] {
      std::vector<std::string> rest;
      for (auto& p : Tree(state)) {
        if (!p.starts_with(own)) rest.push_back(p);
      }
      return rest;
    };
    // Taken after Prepare and WriteBlob, so the snapshot and the stored blob are already in the
    // list and only the effects of Apply can make a difference.
    const std::vector<std::string> before = outside();
    grpc::Status s = Apply(c.blob, kGzipLayer, mounts, nullptr);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
    if (*c.message != '\0') {
      EXPECT_EQ(s.error_message(), c.message);
    } else {
      EXPECT_THAT(s.error_message(), ::testing::StartsWith("gzip: "));
    }
    EXPECT_EQ(outside(), before);
  }
}

// Each case tries another way out of the snapshot folder. All must be refused, the folder next to
// it must stay as it was, and nothing may appear in /tmp.
TEST_F(SnapshotTest, HostileLayersAreRefusedAndWriteNothingOutside) {
  const fs::path outside = fs::path(dir_) / "outside";
  fs::create_directories(outside);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first layer is applied.
  std::ofstream(outside / "victim") << "untouched";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  };
  // The ways out are parent steps in a name, an absolute name, a symlink made by an earlier entry
  // of the same tar, and a hard link whose target lies outside. In the symlink cases the name
  // looks harmless, so checking names alone would not catch them.
  const Case cases[] = {
      {"dot-dot", {File("../../../outside/victim", "owned")}},
      {"dot-dot inside", {Dir("a/"), File("a/../../outside/new", "owned")}},
      {"absolute", {File((outside / "new").string(), "owned")}},
      {"through symlink", {Symlink("evil", outside.string()), File("evil/new", "owned")}},
      {"through relative symlink",
       {Dir("d/"), Symlink("d/up", "../../../../../../../.."), File("d/up/tmp/new", "owned")}},
      {"hardlink out", {Hardlink("h", (outside / "victim").string())}},
      {"hardlink dot-dot", {Hardlink("h", "../outside/victim")}},
      {"hardlink through symlink", {Symlink("evil", outside.string()), Hardlink("h", "evil/victim")}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<types::Mount> mounts;
    ASSERT_THAT(Prepare("hostile-" + std::to_string(i++), "", &mounts), IsOk());
    grpc::Status s = Apply(Gzip(MakeTar(c.entries)), kGzipLayer, mounts, nullptr);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
    // No new file may have appeared, and the text check after it covers a write into the existing
    // one.
    EXPECT_THAT(Tree(outside), ElementsAre("victim"));
    EXPECT_EQ(ReadFile(outside / "victim"), "untouched");
    // The relative symlink climbs many levels, towards the file system root. If it were followed,
    // d/up/tmp/new would end up here.
    EXPECT_FALSE(fs::exists("/tmp/new"));
  }

  // Device nodes are skipped and setuid bits dropped; the rest is applied.
  std::vector<types::Mount> mounts;
  ASSERT_THAT(Prepare("odd", "", &mounts), IsOk());
  TarEntry dev{TarEntry::kCharDevice, "dev/null", "", 0666};
  ASSERT_THAT(
      Apply(Gzip(MakeTar({Dir("dev/"), dev, File("su", "x", 04755)})), kGzipLayer, mounts, nullptr),
      IsOk());
  const fs::path root = mounts[0].source();
  EXPECT_THAT(Tree(root), ElementsAre("dev/", "su"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "su").c_str(), &st), 0);
  // The mask 07777 keeps the setuid bit in view: 04755 in the tar has to arrive as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Puts two layers on top of each other and checks the merged tree, then the lower layer alone.
// Entries beginning with .wh. are markers that delete something from the layers below.
TEST_F(SnapshotTest, FlattenAppliesWhiteoutsOfEachLayerToTheOnesBelow) {
  Layer("l1", "", MakeTar({Dir("a/"), File("a/x", "1"), File("a/y", "2"), Dir("b/"),
                           File("b/z", "3"), Dir("c/"), File("c/k", "4"), File("top", "old"),
                           Symlink("link", "/etc")}));
  // Here a/.wh.x removes a/x and leaves a/y, .wh.b removes b with all it holds, and the opaque
  // marker hides the old content of c, so c/k goes and c/new stays. The last marker, with its
  // prefix taken off, names "..", and must not delete anything above the tree.
  Layer("l2", "l1", MakeTar({Dir("a/"), File("a/.wh.x", ""), File(".wh.b", ""), Dir("c/"),
                             File("c/.wh..wh..opq", ""), File("c/new", "5"), File("top", "new"),
                             // A directory where a link was: nothing leaves the tree.
                             Dir("link/"), File("link/passwd", "mine"), File(".wh...", "")}));
  // Markers are kept as files in the layer's own directory.
  const auto snaps = daemon_->Snapshots("test", "overlayfs");
  // Needed before the index below, since reading past the end of the vector would be undefined.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_TRUE(fs::exists(fs::path(snaps[1].dir) / "c/.wh..wh..opq"));

  const fs::path flat = fs::path(dir_) / "flat";
  ASSERT_THAT(daemon_->FlattenSnapshot("test", "overlayfs", "l2", flat.string()), IsOk());
  // No marker may show up in the merged tree, and link is now a real folder, hence its trailing
  // slash.
  EXPECT_THAT(Tree(flat), ElementsAre("a/", "a/y", "c/", "c/new", "link/", "link/passwd", "top"));
  EXPECT_EQ(ReadFile(flat / "top"), "new");
  // Had the old link been followed, the file would have been written to /etc instead of the tree.
  EXPECT_EQ(ReadFile(flat / "link/passwd"), "mine");

  const fs::path lower = fs::path(dir_) / "lower";
  ASSERT_THAT(daemon_->FlattenSnapshot("test", "overlayfs", "l1", lower.string()), IsOk());
  // Flattening l1 leaves out everything from l2: a/x, b and c/k are back, and link is a symlink
  // again, listed without a slash.
  EXPECT_THAT(Tree(lower), ElementsAre("a/", "a/x", "a/y", "b/", "b/z", "c/", "c/k", "link", "top"));
  EXPECT_THAT(daemon_->FlattenSnapshot("test", "overlayfs", "nope", lower.string()), Not(IsOk()));
}

}  // namespace
}  // namespace ctrimg::testenv
