// Whole pulls: the real image manager on the stand-in daemon's socket in a
// temporary directory, and the local test registry on loopback.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "imagemanager/containerd.h"
#include "testenv/daemon/standin_daemon.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"
#include "tests/support/matchers.h"

namespace ctrimg::pulltest {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;

// The manager is created in this namespace, and BlobLabels and Flatten look things up in it. The
// two uses must agree, or the helpers would search where the pull stored nothing.
inline constexpr char kNs[] = "moby";

// Method paths the tests look for in the daemon's request log.
inline constexpr char kWrite[] = "/containerd.services.content.v1.Content/Write";
inline constexpr char kRead[] = "/containerd.services.content.v1.Content/Read";
inline constexpr char kUpdate[] = "/containerd.services.content.v1.Content/Update";
inline constexpr char kApply[] = "/containerd.services.diff.v1.Diff/Apply";
inline constexpr char kPrepare[] = "/containerd.services.snapshots.v1.Snapshots/Prepare";
inline constexpr char kCommit[] = "/containerd.services.snapshots.v1.Snapshots/Commit";
inline constexpr char kRemove[] = "/containerd.services.snapshots.v1.Snapshots/Remove";
inline constexpr char kImagesCreate[] = "/containerd.services.images.v1.Images/Create";
inline constexpr char kImagesUpdate[] = "/containerd.services.images.v1.Images/Update";
inline constexpr char kLeasesCreate[] = "/containerd.services.leases.v1.Leases/Create";
inline constexpr char kLeasesDelete[] = "/containerd.services.leases.v1.Leases/Delete";

// Binary mode keeps the bytes exactly as stored. A path that cannot be opened gives an empty
// string, the same as an empty file.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An image for linux/amd64 alone of `layers` layers, each one random file
// of `bytes`, in gzip framing without compression: big enough for a
// transfer to be stopped inside a layer, and quick to seed.
inline testenv::ImageRecipe BigImage(int layers, int64_t bytes) {
  testenv::ImageRecipe r;
  r.layers = layers;
  r.files_per_layer = 1;
  r.bytes_per_file = bytes;
  r.gzip_level = 0;
  r.platforms = {"linux/amd64"};
  return r;
}

class PullTest : public ::testing::Test {
 protected:
  // A fatal failure inside StartDaemon returns only from that method, so the registry is still
  // started; GoogleTest then skips the test body.
  void SetUp() override {
    StartDaemon({});
    registry_ = testenv::TestRegistry::Start();
  }

  // The manager is a client of the daemon, so it goes first, while its socket is still served.
  void TearDown() override {
    mgr_.reset();
    daemon_.reset();
    registry_.reset();
  }

  // Tests can call this again to get a daemon with other options. The old manager and daemon are
  // dropped first because the new daemon takes the same socket path, whatever path the caller put
  // in `opts`.
  void StartDaemon(testenv::DaemonOptions opts) {
    mgr_.reset();
    daemon_.reset();
    opts.socket_path = dir_ + "/containerd.sock";
    daemon_ = testenv::StandinDaemon::Start(std::move(opts));
    auto m = NewImageManager(daemon_->socket_path(), kNs);
    // On failure this returns with mgr_ still null.
    ASSERT_THAT(m, IsOk());
    mgr_ = std::move(*m);
  }

  std::string Ref(const std::string& repo, const std::string& tag) const {
    return registry_->host() + "/" + repo + ":" + tag;
  }

  // Bytes of blob data the client sent in Write streams.
  size_t WrittenBytes() const {
    // Sums the sizes without looking at offsets, so bytes sent twice count twice.
    size_t n = 0;
    for (const auto& c : daemon_->Calls(kWrite)) {
      n += c.data_bytes;
    }
    return n;
  }

  // Blob requests the registry answered, per digest.
  int BlobGets(const std::string& digest) const {
    // HEAD requests are left out, and since only the end of the path is compared, a digest fetched
    // from two repositories counts for both.
    int n = 0;
    for (const auto& r : registry_->Requests()) {
      if (r.method == "GET" && r.path.ends_with("/blobs/" + digest)) ++n;
    }
    return n;
  }

  std::map<std::string, std::string> BlobLabels(const std::string& digest) const {
    auto b = daemon_->Blob(kNs, digest);
    // ASSERT cannot be used in a function that returns a value, so a missing blob records a
    // failure and the caller goes on with an empty map.
    EXPECT_TRUE(b.has_value()) << "no blob " << digest;
    return b ? b->labels : std::map<std::string, std::string>{};
  }

  // The files of a committed snapshot and those below it.
  std::filesystem::path Flatten(const std::string& name) {
    // The counter gives each call its own directory, flat-1, then flat-2, so files of one snapshot
    // cannot mix with those of another.
    std::filesystem::path out = dir_ + "/flat-" + std::to_string(++flattened_);
    auto r = daemon_->FlattenSnapshot(kNs, "overlayfs", name, out.string());
    EXPECT_THAT(r, IsOk());
    return out;
  }

  // Declared first because dir_ is initialized from it, and so destroyed last, after the daemon
  // and manager that use the directory.
  testenv::TempDir tmp_{"pulltest-"};
  const std::string dir_ = tmp_.str();
  std::unique_ptr<testenv::StandinDaemon> daemon_;
  std::unique_ptr<testenv::TestRegistry> registry_;
  std::unique_ptr<Containerd> mgr_;
  int flattened_ = 0;
};

}  // namespace ctrimg::pulltest
