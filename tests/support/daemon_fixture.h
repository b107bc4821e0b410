// The image manager's tests, the pull tests and the unpack tests through
// whole pulls share one fixture: the real image manager on the stand-in
// daemon's socket in a temporary directory, in namespace "moby", and, for
// the tests that pull or push (`PullTest`), the local test registry on
// loopback.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "daemon/call.h"
#include "daemon/client.h"
#include "imagemanager/containerd.h"
#include "testenv/daemon/standin_daemon.h"
#include "testenv/registry/fixture.h"
#include "tests/support/matchers.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/wait.h"

namespace ctrimg::testing {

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

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An image record named `name` whose target is an index that the store
// need not hold.
inline containerd::services::images::v1::Image MakeImage(const std::string& name) {
  containerd::services::images::v1::Image img;
  img.set_name(name);
  img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
  img.mutable_target()->set_digest("sha256:" + std::string(64, 'a'));
  img.mutable_target()->set_size(100);
  return img;
}

inline containerd::services::leases::v1::Lease MakeLease(
    const std::string& id, std::map<std::string, std::string> labels) {
  containerd::services::leases::v1::Lease l;
  l.set_id(id);
  for (auto& [k, v] : labels) (*l.mutable_labels())[k] = v;
  return l;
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

// The image manager connected to the stand-in in namespace "moby"; no
// registry, which `PullTest` adds.
class DaemonTest : public StandinTest {
 protected:
  void SetUp() override { StartDaemon({}); }

  void TearDown() override {
    mgr_.reset();
    daemon_.reset();
    registry_.reset();
  }

  // (Re)starts the daemon with `opts` and connects a new image manager.
  void StartDaemon(testenv::DaemonOptions opts) {
    mgr_.reset();
    StartStandin(std::move(opts));
    auto m = NewImageManager(sock_, kNs);
    ASSERT_THAT(m, IsOk());
    mgr_ = std::move(*m);
  }

  std::string Ref(const std::string& repo, const std::string& tag) const {
    return registry_->host() + "/" + repo + ":" + tag;
  }

  // Bytes of blob data the client sent in Write streams.
  size_t WrittenBytes() const {
    size_t n = 0;
    for (const auto& c : daemon_->Calls(kWrite)) {
      n += c.data_bytes;
    }
    return n;
  }

  // Blob requests the registry answered, per digest.
  int BlobGets(const std::string& digest) const {
    int n = 0;
    for (const auto& r : registry_->Requests()) {
      if (r.method == "GET" && r.path.ends_with("/blobs/" + digest)) ++n;
    }
    return n;
  }

  std::map<std::string, std::string> BlobLabels(const std::string& digest) const {
    auto b = daemon_->Blob(kNs, digest);
    EXPECT_TRUE(b.has_value()) << "no blob " << digest;
    return b ? b->labels : std::map<std::string, std::string>{};
  }

  // The files of a committed snapshot and those below it.
  std::filesystem::path Flatten(const std::string& name) {
    std::filesystem::path out = dir_ + "/flat-" + std::to_string(++flattened_);
    auto r = daemon_->FlattenSnapshot(kNs, "overlayfs", name, out.string());
    EXPECT_THAT(r, IsOk());
    return out;
  }

  std::unique_ptr<testenv::TestRegistry> registry_;
  std::unique_ptr<Containerd> mgr_;
  int flattened_ = 0;
};

class PullTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    registry_ = testenv::TestRegistry::Start();
  }
};

}  // namespace ctrimg::testing
