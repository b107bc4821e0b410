// Archives judged by the tools people already have: skopeo and podman write
// archives that import, and read what export writes.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/daemon_fixture.h"
#include "transfer/chain_id.h"

namespace ctrimg {
namespace {

using ::testing::ElementsAre;
using testing::IsOk;
using testing::kNs;
using testing::ReadFile;
using testsupport::RunResult;

// Runs a peer tool found on the system; its failure is the test's.
RunResult Peer(const std::string& tool, std::vector<std::string> args) {
  // HOME names a directory that does not exist, so a tool finds no per-user settings through it
  // that could change the outcome.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent"};
  RunResult r = testsupport::RunProgram(tool, {.args = std::move(args), .env = env}, std::chrono::seconds(300));
  // EXPECT rather than ASSERT, since an ASSERT returns no value and this function has to return
  // one. After a failure the caller still goes on with r, so the JSON parses below would throw on
  // empty output.
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  return r;
}

class PeerArchiveTest : public testing::PullTest {
 protected:
  void SetUp() override {
    // The base goes first, so the fixture is set up before a skip returns from here; TearDown
    // still runs after a skip.
    PullTest::SetUp();
    if (!std::filesystem::exists("/usr/bin/skopeo")) GTEST_SKIP() << "skopeo is not installed";
  }

  // The files an imported image unpacks to, flattened.
  std::map<std::string, std::string> Files(const testenv::SeededImage& seeded) {
    std::map<std::string, std::string> out;
    // The chain ID comes from the diff IDs that were seeded, not from the archive, so an import
    // that unpacked other layers would not be found under it.
    const auto root = Flatten(transfer::ChainID(seeded.diff_ids));
    for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
      // Keys are relative to root, so maps made from two different roots compare equal: root/etc/a
      // is kept as "etc/a". Directories are left out, and a link to a regular file counts under
      // its own name.
      if (f.is_regular_file()) out[std::filesystem::relative(f.path(), root).string()] = ReadFile(f.path());
    }
    return out;
  }

  void Restart() {
    // The old daemon is destroyed before its successor starts.
    daemon_.reset();
    StartDaemon({});
  }
};

TEST_F(PeerArchiveTest, ArchivesThatSkopeoWroteImportUnderTheirNames) {
  auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app", "1");
  PullOptions all;
  // Each platform has to be present locally, because the export below writes them all and the
  // first case copies them with --all.
  all.platforms.all = true;
  ASSERT_THAT(mgr_->Pull(ref, all), IsOk());
  // Taken before the first Restart, from the image as the registry served it; each import is held
  // against this map.
  const auto want = Files(seeded);
  // skopeo's source: an OCI layout directory of the image, every platform.
  ExportOptions every;
  every.platforms.all = true;
  ASSERT_THAT(mgr_->Export({ref}, dir_ + "/src.tar", every), IsOk());
  const std::string layout = dir_ + "/layout";
  std::filesystem::create_directories(layout);
  ASSERT_EQ(std::system(("tar -C " + layout + " -xf " + dir_ + "/src.tar").c_str()), 0);

  const struct {
    const char* label;
    std::string dest;
    std::vector<std::string> extra;
    std::string root;  // the digest the import records
  } cases[] = {
      {"oci archive, every platform", "oci-archive:" + dir_ + "/multi.tar:" + ref, {"--all"}, seeded.index_digest},
      {"oci archive, one platform", "oci-archive:" + dir_ + "/one.tar:" + ref,
       {"--override-arch", "amd64", "--override-os", "linux"}, seeded.amd64_manifest_digest},
      // skopeo writes a docker archive of one platform, with docker's own
      // media types: the digest is that of the manifest the import builds.
      {"docker archive", "docker-archive:" + dir_ + "/docker.tar:" + ref,
       {"--override-arch", "amd64", "--override-os", "linux"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--insecure-policy", "copy", "-q"};
    // The extra flags are options of copy and go ahead of the two positional arguments, source and
    // destination.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("oci:" + layout + ":" + ref);
    args.push_back(c.dest);
    Peer("/usr/bin/skopeo", args);
    Restart();
    // Cuts the path out of transport:path:reference. For "oci-archive:/t/one.tar:h/app:1" the
    // first colon is at 11 and ":h/app:1" starts at 22, so 10 characters from 12 give
    // "/t/one.tar". The whole reference is searched for because it has colons of its own.
    const std::string file = c.dest.substr(c.dest.find(':') + 1, c.dest.rfind(":" + ref) - c.dest.find(':') - 1);
    auto imported = mgr_->Import(file, {});
    ASSERT_THAT(imported, IsOk());
    // One record is expected even for the archive of every platform, whose root is the index. The
    // ASSERT also guards the [0] below.
    ASSERT_EQ(imported->size(), 1u);
    EXPECT_EQ((*imported)[0].Name, ref);
    if (!c.root.empty()) {
      EXPECT_EQ((*imported)[0].Digest, c.root);
    }
    EXPECT_EQ(Files(seeded), want);
    EXPECT_TRUE(daemon_->Leases(kNs).empty());
  }
}

TEST_F(PeerArchiveTest, SkopeoAndPodmanAcceptWhatExportWrites) {
  auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app", "1");
  ASSERT_THAT(mgr_->Pull(ref), IsOk());
  const std::string oci = dir_ + "/app-oci.tar", docker = dir_ + "/app-docker.tar";
  ASSERT_THAT(mgr_->Export({ref}, oci, {}), IsOk());
  ExportOptions d;
  d.format = ArchiveFormat::kDocker;
  ASSERT_THAT(mgr_->Export({ref}, docker, d), IsOk());

  auto inspected = nlohmann::json::parse(Peer("/usr/bin/skopeo", {"inspect", "oci-archive:" + oci}).out);
  // Pull and Export ran without a platform choice, and the digest expected here is the amd64
  // manifest's, not the index's.
  EXPECT_EQ(inspected["Digest"], seeded.amd64_manifest_digest);
  EXPECT_EQ(inspected["Layers"].size(), seeded.layer_digests.size());
  // A copy checks every blob against its digest.
  Peer("/usr/bin/skopeo", {"--insecure-policy", "copy", "-q", "oci-archive:" + oci, "oci:" + dir_ + "/copied:x"});
  auto from_docker = nlohmann::json::parse(Peer("/usr/bin/skopeo", {"inspect", "docker-archive:" + docker}).out);
  EXPECT_EQ(from_docker["Layers"].size(), seeded.layer_digests.size());
  EXPECT_THAT(from_docker["RepoTags"], ::testing::IsEmpty());  // skopeo lists tags of a registry only
  Peer("/usr/bin/skopeo", {"--insecure-policy", "copy", "-q", "docker-archive:" + docker, "oci:" + dir_ + "/copied2:x"});

  // Placed after the skopeo checks, so those have run without podman too, and a failure among them
  // still fails the test.
  if (!std::filesystem::exists("/usr/bin/podman")) GTEST_SKIP() << "podman is not installed";
  // Global options, so they come before the subcommand. They keep podman's storage and state below
  // the test's directory, and vfs needs no overlay mounts. The loads and the listing must share
  // them, or the listing would look into another store.
  const std::vector<std::string> store = {"--root", dir_ + "/podman-root", "--runroot", dir_ + "/podman-run",
                                          "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs",
                                          "--events-backend", "none"};
  for (const std::string& file : {oci, docker}) {
    SCOPED_TRACE(file);
    std::vector<std::string> args = store;
    args.insert(args.end(), {"load", "-q", "-i", file});
    RunResult loaded = Peer("/usr/bin/podman", args);
    EXPECT_THAT(loaded.out, ::testing::HasSubstr("Loaded image"));
  }
  std::vector<std::string> list = store;
  list.insert(list.end(), {"images", "--format", "{{.Repository}}:{{.Tag}}"});
  EXPECT_THAT(Peer("/usr/bin/podman", list).out, ::testing::HasSubstr(ref));
}

}  // namespace
}  // namespace ctrimg
