// Images in and out of archives: export from the store, import into a fresh
// one, tag and inspect, and the pull that keeps every platform.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/fifo.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/wait.h"
#include "archive/archive_writer.h"
#include "daemon/dial.h"
#include "oci/digest.h"
#include "transfer/chain_id.h"
#include "oci/platform.h"

namespace ctrimg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FailsWith;
using testing::IsOk;
using testing::kNs;
using testing::ReadFile;

// The files of a tar archive, by path.
std::map<std::string, std::string> TarFiles(const std::string& path) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  // Accepts a compressed tar as well as a plain one, so callers need not know which they have.
  archive_read_support_filter_all(a);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // If the open fails, the loop below ends at once and the caller gets an empty map.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  // The loop stops at the end of the archive and equally at a read error, so a damaged archive
  // gives the entries read up to that point.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    // The buffer takes its size from the entry's header before the data is read into it.
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    out[archive_entry_pathname(e)] = std::move(data);
  }
  archive_read_free(a);
  return out;
}

// A tar of `files` in the given order, written with the product's writer.
void WriteTar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto w = transfer::archive::ArchiveWriter::Open(fd, path);
  ASSERT_THAT(w, IsOk());
  // A failed ASSERT leaves only this helper. The calling test goes on, with the failure recorded.
  for (const auto& [p, data] : files) ASSERT_THAT((*w)->AddBytes(p, data), IsOk());
  ASSERT_THAT((*w)->Finish(), IsOk());
  ::close(fd);
}

class ArchiveTest : public testing::PullTest {
 protected:
  // The seeded image, pulled with every platform.
  testenv::SeededImage PullAll(const std::string& repo) {
    auto seeded = testenv::SeedImage(*registry_, repo, "1");
    PullOptions opts;
    opts.platforms.all = true;
    EXPECT_THAT(mgr_->Pull(Ref(repo, "1"), opts), IsOk());
    return seeded;
  }

  // A fresh daemon with nothing stored.
  void Restart() {
    // The old daemon is destroyed before its socket path is removed and a new one started. The
    // rest of dir_ stays, which is why archives exported earlier can still be imported afterwards.
    daemon_.reset();
    std::filesystem::remove_all(dir_ + "/containerd.sock");
    StartDaemon({});
  }

  // Looks the name up in the daemon's own image list rather than through the manager, so the
  // manager's results are checked against separate evidence.
  std::string Record(const std::string& name) const {
    for (const auto& img : daemon_->Images(kNs)) {
      if (img.name() == name) return img.target().digest();
    }
    return "";
  }

  // The image `ref` exported and laid out as a layout directory; gives its
  // path.
  std::string ExportLayout(const std::string& ref) {
    const std::string file = dir_ + "/app.tar";
    EXPECT_THAT(mgr_->Export({ref}, file, {}), IsOk());
    const std::string layout = dir_ + "/layout";
    for (const auto& [path, data] : TarFiles(file)) {
      std::filesystem::create_directories(std::filesystem::path(layout + "/" + path).parent_path());
      std::ofstream(layout + "/" + path, std::ios::binary) << data;
    }
    return layout;
  }

  // No record, no lease, and no ingest: an archive gives no offset that a
  // later import could resume from.
  void ExpectNothingLeftBehind() {
    EXPECT_TRUE(daemon_->Images(kNs).empty());
    EXPECT_TRUE(daemon_->Leases(kNs).empty());
    EXPECT_THAT(daemon_->Ingests(kNs), ::testing::IsEmpty());
  }
};

TEST_F(ArchiveTest, PullAllPlatformsStoresEveryManifestAndUnpacksTheHostsOnly) {
  auto seeded = PullAll("team/app");
  for (const auto& [platform, digest] : seeded.manifest_by_platform) {
    SCOPED_TRACE(platform);
    EXPECT_TRUE(daemon_->Blob(kNs, digest).has_value());
  }
  // Two layers of the amd64 manifest, applied; arm64's are stored only.
  EXPECT_EQ(daemon_->Snapshots(kNs, "overlayfs").size(), seeded.layer_digests.size());
  // The record points at the index, not at the host's manifest, which is what lets a later export
  // offer every platform.
  EXPECT_EQ(Record(Ref("team/app", "1")), seeded.index_digest);
}

TEST_F(ArchiveTest, ExportThenImportGivesBackNamesDigestsAndFiles) {
  auto seeded = PullAll("team/app");
  const std::string ref = Ref("team/app", "1");
  const std::filesystem::path want_files = Flatten(transfer::ChainID(seeded.diff_ids));
  ExportOptions all, docker;
  all.platforms.all = true;
  docker.format = ArchiveFormat::kDocker;
  const struct {
    const char* label;
    ExportOptions opts;
    std::string root;  // what the archive's index names
  } cases[] = {
      {"host platform, oci", {}, seeded.amd64_manifest_digest},
      {"all platforms, oci", all, seeded.index_digest},
      {"host platform, docker", docker, seeded.amd64_manifest_digest},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = dir_ + "/out-" + std::to_string(++n) + ".tar";
    ASSERT_THAT(mgr_->Export({ref}, file, c.opts), IsOk());
    auto files = TarFiles(file);
    ASSERT_TRUE(files.contains("index.json"));
    auto index = nlohmann::json::parse(files["index.json"]);
    ASSERT_EQ(index["manifests"].size(), 1u);
    EXPECT_EQ(index["manifests"][0]["digest"], c.root);
    EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], ref);
    EXPECT_EQ(files.contains("manifest.json"), c.opts.format == ArchiveFormat::kDocker);
    // Every blob is under its digest, and only whole.
    for (const auto& [path, data] : files) {
      if (!path.starts_with("blobs/sha256/")) continue;
      EXPECT_EQ("sha256:" + path.substr(13), transfer::Sha256Digest(data)) << path;
    }
    // No temporary file stays beside the archive.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.path().filename().string().starts_with(".out-");
    EXPECT_EQ(entries, 0);
  }

  Restart();
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = dir_ + "/out-" + std::to_string(++n) + ".tar";
    auto imported = mgr_->Import(file, {});
    ASSERT_THAT(imported, IsOk());
    EXPECT_THAT(*imported, ElementsAre(ImportedImage{ref, c.root}));
    EXPECT_EQ(Record(ref), c.root);
    EXPECT_TRUE(daemon_->Leases(kNs).empty());
    // Unpacked into the same files as the pull gave.
    const std::filesystem::path got = Flatten(transfer::ChainID(seeded.diff_ids));
    for (const auto& f : std::filesystem::recursive_directory_iterator(want_files)) {
      if (!f.is_regular_file()) continue;
      auto rel = std::filesystem::relative(f.path(), want_files);
      EXPECT_EQ(ReadFile(got / rel), ReadFile(f.path())) << rel;
    }
  }
  // The same archive again writes no blob bytes, and changes nothing.
  const auto blobs_before = daemon_->Blobs(kNs).size();
  const auto snaps_before = daemon_->Snapshots(kNs, "overlayfs").size();
  daemon_->ClearCalls();
  ASSERT_THAT(mgr_->Import(dir_ + "/out-2.tar", {}), IsOk());
  EXPECT_EQ(WrittenBytes(), 0u);
  EXPECT_EQ(daemon_->Blobs(kNs).size(), blobs_before);
  EXPECT_EQ(daemon_->Snapshots(kNs, "overlayfs").size(), snaps_before);
}

TEST_F(ArchiveTest, ImportReadsALayoutDirectoryUnderAGivenName) {
  auto seeded = PullAll("team/app");
  const std::string layout = ExportLayout(Ref("team/app", "1"));
  Restart();
  ImportOptions named;
  named.name = "example.test/other:2";
  auto imported = mgr_->Import(layout, named);
  ASSERT_THAT(imported, IsOk());
  EXPECT_THAT(*imported, ElementsAre(ImportedImage{"example.test/other:2", seeded.amd64_manifest_digest}));
  EXPECT_EQ(daemon_->Snapshots(kNs, "overlayfs").size(), seeded.layer_digests.size());

  // A FIFO in a layer's place is refused, not waited on.
  Restart();
  const std::string layer = layout + "/blobs/sha256/" + seeded.layer_digests[0].substr(7);
  std::filesystem::remove(layer);
  ASSERT_TRUE(::ctrimg::testing::MakeFifo(layer));
  ::ctrimg::testing::FifoRescue rescue(layer);
  auto refused = mgr_->Import(layout, named);
  EXPECT_FALSE(rescue.rescued()) << "the import waited for a writer";
  EXPECT_THAT(refused, FailsWith(HasSubstr("is not a regular file")));
  ExpectNothingLeftBehind();
}

// The refused layer ends the import while the other layer's write may be
// anywhere from its opening to its commit; wherever the stop reached it, its
// ingest is aborted by the time the import returns.
TEST_F(ArchiveTest, RefusedImportHasAbortedEveryIngestWhenItReturns) {
  auto seeded = PullAll("team/app");
  ASSERT_GE(seeded.layer_digests.size(), 2u);
  const std::string layout = ExportLayout(Ref("team/app", "1"));
  const std::string layer = layout + "/blobs/sha256/" + seeded.layer_digests[0].substr(7);
  std::filesystem::remove(layer);
  ASSERT_TRUE(::ctrimg::testing::MakeFifo(layer));
  Restart();
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    // What an earlier round committed goes, so that every round writes.
    daemon_->CollectGarbage();
    ::ctrimg::testing::FifoRescue rescue(layer);
    ASSERT_THAT(mgr_->Import(layout, {}), FailsWith(HasSubstr("is not a regular file")));
    std::vector<std::string> left;
    for (const auto& i : daemon_->Ingests(kNs)) left.push_back(i.ref);
    ASSERT_THAT(left, ::testing::IsEmpty());
  }
}

TEST_F(ArchiveTest, BadArchivesFailClearlyAndLeaveNoRecordNorLease) {
  auto seeded = PullAll("team/app");
  const std::string ref = Ref("team/app", "1");
  const std::string good = dir_ + "/good.tar";
  ASSERT_THAT(mgr_->Export({ref}, good, {}), IsOk());
  auto files = TarFiles(good);
  const std::string layer_path = "blobs/sha256/" + seeded.layer_digests[0].substr(7);
  auto ordered = [&](std::map<std::string, std::string> f) {
    std::vector<std::pair<std::string, std::string>> v;
    v.emplace_back("oci-layout", f["oci-layout"]);
    for (auto& [p, d] : f) {
      if (p != "oci-layout" && p != "index.json") v.emplace_back(p, d);
    }
    v.emplace_back("index.json", f["index.json"]);
    return v;
  };
  auto tampered = files;
  tampered[layer_path][100] ^= 1;
  auto missing = files;
  missing.erase(layer_path);
  auto unnamed = files;
  {
    auto index = nlohmann::json::parse(unnamed["index.json"]);
    index["manifests"][0].erase("annotations");
    unnamed["index.json"] = index.dump();
  }
  auto undecodable = files;
  undecodable["index.json"] = "{\"manifests\": [";
  // The manifest's first layer descriptor `delta` bytes off its blob (the
  // digest right), under the index's entry for the rewritten manifest.
  const std::string manifest_path = "blobs/sha256/" + seeded.amd64_manifest_digest.substr(7);
  auto layer_size_off = [&](int64_t delta) {
    auto f = files;
    auto m = nlohmann::json::parse(f[manifest_path]);
    m["layers"][0]["size"] = m["layers"][0]["size"].get<int64_t>() + delta;
    const std::string bytes = m.dump();
    f.erase(manifest_path);
    f["blobs/sha256/" + transfer::Sha256Digest(bytes).substr(7)] = bytes;
    auto index = nlohmann::json::parse(f["index.json"]);
    index["manifests"][0]["digest"] = transfer::Sha256Digest(bytes);
    index["manifests"][0]["size"] = bytes.size();
    f["index.json"] = index.dump();
    return f;
  };
  auto index_entry_short = files;
  {
    auto index = nlohmann::json::parse(index_entry_short["index.json"]);
    index["manifests"][0]["size"] = index["manifests"][0]["size"].get<int64_t>() - 1;
    index_entry_short["index.json"] = index.dump();
  }
  const int64_t layer_size = seeded.layer_sizes[0];
  const auto manifest_size = static_cast<int64_t>(files[manifest_path].size());
  auto size_error = [](int64_t held, int64_t said) {
    return fmt::format("has {} bytes, not the {} its descriptor gives", held, said);
  };

  const std::string whole = ReadFile(good);
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // empty: `raw` instead
    std::string raw;
    std::string error;
  } cases[] = {
      {"bytes that do not match their name", ordered(tampered), "", "unexpected commit digest"},
      {"a blob missing", ordered(missing), "", "is missing from the archive"},
      {"no name", ordered(unnamed), "", "--name"},
      {"index.json that does not decode", ordered(undecodable), "", "index.json"},
      {"a layer one byte shorter than its descriptor", ordered(layer_size_off(1)), "",
       size_error(layer_size, layer_size + 1)},
      {"a layer one byte longer than its descriptor", ordered(layer_size_off(-1)), "",
       size_error(layer_size, layer_size - 1)},
      {"an index entry one byte short of its manifest", ordered(index_entry_short), "",
       size_error(manifest_size, manifest_size - 1)},
      // Cut inside a layer's bytes, and inside the index's.
      {"truncated in a blob", {}, whole.substr(0, whole.find(layer_path) + 512 + 100), "truncated"},
      {"truncated in a document", {}, whole.substr(0, whole.rfind("index.json") + 512 + 20), "truncated"},
  };
  Restart();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = dir_ + "/bad-" + std::to_string(++n) + ".tar";
    if (c.files.empty()) {
      std::ofstream(file, std::ios::binary) << c.raw;
    } else {
      WriteTar(file, c.files);
    }
    auto r = mgr_->Import(file, {});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("failed to import " + file));
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    ExpectNothingLeftBehind();
  }
}

// The disk of the daemon's state fills up during an import: the import
// fails, and gives back what it took but had not committed, so that an
// import that fits goes in afterwards. The daemon is a process of its own,
// in a mount namespace of its own whose small tmpfs holds its state.
TEST_F(ArchiveTest, AnImportThatFillsTheDiskGivesBackItsIngests) {
  testenv::SeedImage(*registry_, "team/big", "1", testing::BigImage(2, 6 << 20));
  testenv::SeedImage(*registry_, "team/small", "1");
  for (const char* repo : {"team/big", "team/small"}) {
    ASSERT_THAT(mgr_->Pull(Ref(repo, "1")), IsOk());
    ASSERT_THAT(mgr_->Export({Ref(repo, "1")}, dir_ + "/" + std::string(repo).substr(5) + ".tar", {}), IsOk());
  }

  const std::string state = dir_ + "/full", socket = dir_ + "/full.sock";
  std::filesystem::create_directories(state);
  testsupport::ChildProcess daemon(
      "/usr/bin/unshare",
      {.args = {"-m", "--", "/bin/sh", "-c",
                "mount -t tmpfs -o size=8m tmpfs \"$0\" && exec \"$1\" --socket=\"$2\" --state=\"$0\" "
                "--gc-interval=0",
                state, CTRIMG_STANDIN_DAEMON, socket},
       .env = {"PATH=/usr/bin:/bin"}});
  // The socket file exists from bind(), a moment before the daemon listens.
  ASSERT_TRUE(::ctrimg::testing::WaitUntil([&] {
    return !DialAttempt(socket, DialClock::now() + std::chrono::milliseconds(100)).has_value();
  })) << "the daemon on a small disk did not start (this needs root)";
  auto m = NewImageManager(socket, kNs);
  ASSERT_THAT(m, IsOk());
  Containerd& full = **m;

  auto failed = full.Import(dir_ + "/big.tar", {});
  ASSERT_THAT(failed, FailsWith(HasSubstr("No space left on device")));
  auto usage = full.DiskUsage();
  ASSERT_THAT(usage, IsOk());
  EXPECT_EQ(usage->Totals.Ingests, 0);
  EXPECT_TRUE(usage->Images.empty());
  auto imported = full.Import(dir_ + "/small.tar", {});
  ASSERT_THAT(imported, IsOk());
  EXPECT_EQ(imported->size(), 1u);
}

TEST_F(ArchiveTest, PlatformsTheStoreOrTheArchiveLacksFailOnlyWhenChosen) {
  auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app", "1");
  ASSERT_THAT(mgr_->Pull(ref), IsOk());
  const std::string arm64 = seeded.manifest_by_platform.at("linux/arm64");
  // The store holds the host's platform alone: the whole index cannot go.
  ExportOptions all;
  all.platforms.all = true;
  auto r = mgr_->Export({ref}, dir_ + "/all.tar", all);
  EXPECT_THAT(r, FailsWith(ErrorClass::kNotFound, HasSubstr(arm64 + " (linux/arm64")));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/all.tar"));

  // An archive of the index with one platform's blobs: the host's imports,
  // every platform does not.
  PullOptions every;
  every.platforms.all = true;
  ASSERT_THAT(mgr_->Pull(ref, every), IsOk());
  ASSERT_THAT(mgr_->Export({ref}, dir_ + "/all.tar", all), IsOk());
  auto files = TarFiles(dir_ + "/all.tar");
  files.erase("blobs/sha256/" + arm64.substr(7));
  std::vector<std::pair<std::string, std::string>> ordered(files.begin(), files.end());
  WriteTar(dir_ + "/partial.tar", ordered);
  Restart();
  ImportOptions import_all;
  import_all.platforms.all = true;
  auto failed = mgr_->Import(dir_ + "/partial.tar", import_all);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().text(), HasSubstr(arm64));
  ExpectNothingLeftBehind();
  auto host = mgr_->Import(dir_ + "/partial.tar", {});
  ASSERT_THAT(host, IsOk());
  EXPECT_THAT(*host, ElementsAre(ImportedImage{ref, seeded.index_digest}));
}

// A name in an archive that other commands would refuse is refused here,
// quoted, with the entry it came from; nothing of the import stays.
TEST_F(ArchiveTest, NamesOtherCommandsRefuseAreNeverImported) {
  PullAll("team/app");
  const std::string ref = Ref("team/app", "1");
  ExportOptions docker;
  docker.format = ArchiveFormat::kDocker;
  const std::string good = dir_ + "/good.tar";
  ASSERT_THAT(mgr_->Export({ref}, good, docker), IsOk());
  const auto files = TarFiles(good);

  const std::string long_repo = "example.test/" + std::string(300, 'a') + ":1";
  const struct {
    const char* annotation;  // of index.json's entry; null: RepoTags of manifest.json name it
    std::string name;
    std::string quoted;      // how the error shows it
    const char* entry;
  } cases[] = {
      {"io.containerd.image.name", long_repo, "\"" + long_repo + "\"", "index.json: manifest 0"},
      {"org.opencontainers.image.ref.name", "example.test/app:1\x1b]0;x\x07", "\"example.test/app:1\\x1b]0;x\\a\"",
       "index.json: manifest 0"},
      {"org.opencontainers.image.ref.name", "example.test/app:1\nctrimg: forged",
       "\"example.test/app:1\\nctrimg: forged\"", "index.json: manifest 0"},
      {nullptr, "Team/App:1", "\"docker.io/Team/App:1\"", "manifest.json: image 0"},
  };
  Restart();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    auto edited = files;
    auto index = nlohmann::json::parse(edited["index.json"]);
    index["manifests"][0].erase("annotations");
    if (c.annotation != nullptr) index["manifests"][0]["annotations"][c.annotation] = c.name;
    edited["index.json"] = index.dump();
    auto manifest = nlohmann::json::parse(edited["manifest.json"]);
    manifest[0]["RepoTags"] = c.annotation == nullptr ? nlohmann::json::array({c.name}) : nlohmann::json();
    edited["manifest.json"] = manifest.dump();
    std::vector<std::pair<std::string, std::string>> ordered(edited.begin(), edited.end());
    const std::string file = dir_ + "/named-" + std::to_string(++n) + ".tar";
    WriteTar(file, ordered);

    auto r = mgr_->Import(file, {});
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().text();
    EXPECT_THAT(text, ::testing::StartsWith("failed to import " + file + ": " + c.entry +
                                            ": invalid image reference " + c.quoted + ": "));
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }), 0);
    ExpectNothingLeftBehind();
  }
}

// What export -o finds at its path decides how the archive gets there: a
// file or nothing is replaced whole through a file beside it; anything else
// is written into and stays what it was.
TEST_F(ArchiveTest, ExportReplacesOnlyAFileAndWritesIntoAnythingElse) {
  PullAll("team/app");
  const std::string ref = Ref("team/app", "1");
  const std::string plain = dir_ + "/plain.tar";
  ASSERT_THAT(mgr_->Export({ref}, plain, {}), IsOk());
  const std::string archive = ReadFile(plain);
  ASSERT_FALSE(archive.empty());

  const std::string d = dir_ + "/targets";
  std::filesystem::create_directories(d + "/folder");
  std::ofstream(d + "/old.tar") << "old";
  std::ofstream(d + "/held.tar") << "held";
  ASSERT_EQ(::mknod((d + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod((d + "/full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("held.tar", d + "/to-file");
  std::filesystem::create_symlink("made.tar", d + "/to-nothing");
  std::filesystem::create_symlink("null", d + "/to-null");
  std::filesystem::create_symlink("to-null", d + "/to-to-null");
  std::filesystem::create_symlink("folder", d + "/to-folder");

  using std::filesystem::file_type;
  const struct {
    const char* path;
    file_type type;          // what the path is afterwards, links not followed
    const char* holds;       // the file that then holds the archive, or ""
    const char* error;       // what the export fails with, or ""
  } cases[] = {
      {"new.tar", file_type::regular, "new.tar", ""},
      {"old.tar", file_type::regular, "old.tar", ""},
      // The link stays, and what it names is the archive.
      {"to-file", file_type::symlink, "held.tar", ""},
      {"to-nothing", file_type::symlink, "made.tar", ""},
      {"null", file_type::character, "", ""},
      {"to-null", file_type::symlink, "", ""},
      {"to-to-null", file_type::symlink, "", ""},
      {"full", file_type::character, "", "No space left on device"},
      {"folder", file_type::directory, "", "is a directory"},
      {"to-folder", file_type::symlink, "", "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = d + "/" + c.path;
    daemon_->ClearCalls();
    auto r = mgr_->Export({ref}, path, {});
    if (*c.error == '\0') {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, FailsWith(ErrorClass::kNone, HasSubstr(c.error)));
    }
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), c.type);
    if (*c.holds != '\0') {
      EXPECT_EQ(ReadFile(d + "/" + c.holds), archive);
    }
  }
  // A folder is refused before the store is read.
  daemon_->ClearCalls();
  ASSERT_FALSE(mgr_->Export({ref}, d + "/folder", {}).ok());
  EXPECT_TRUE(daemon_->Calls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(d + "/folder"));
  EXPECT_EQ(std::filesystem::read_symlink(d + "/to-file"), "held.tar");
  // Nothing was left beside what was written.
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  // A FIFO gets the archive through it. A second writer of our own keeps
  // the reader from seeing the end before the export writes, and lets it
  // see one when the export never opens the FIFO at all. The reading end
  // is open before the export starts: an archive smaller than the pipe's
  // buffer may be written and closed before a thread got to open it.
  const std::string fifo = d + "/fifo";
  const int keep = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] {
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
  });
  auto r = mgr_->Export({ref}, fifo, {});
  ::close(keep);
  reader.join();
  EXPECT_THAT(r, IsOk());
  EXPECT_EQ(std::filesystem::symlink_status(fifo).type(), file_type::fifo);
  EXPECT_EQ(got.size(), archive.size());
  EXPECT_TRUE(got == archive);
}

TEST_F(ArchiveTest, TagAndInspect) {
  auto seeded = PullAll("team/app");
  const std::string ref = Ref("team/app", "1");
  EXPECT_THAT(mgr_->Tag(ref, "example.test/copy:1"), testing::IsOkAndHolds(false));
  EXPECT_THAT(mgr_->Tag(ref, "example.test/copy:1"), testing::IsOkAndHolds(true));
  EXPECT_EQ(Record("example.test/copy:1"), seeded.index_digest);
  EXPECT_THAT(mgr_->Tag("example.test/none:1", "example.test/copy:2"),
              FailsWith(ErrorClass::kNone, "image example.test/none:1 not found"));
  ASSERT_THAT(mgr_->Pin(ref), IsOk());

  auto got = mgr_->Inspect(ref);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Name, ref);
  EXPECT_EQ(got->Target.digest, seeded.index_digest);
  EXPECT_TRUE(got->Pinned);
  ASSERT_EQ(got->Platforms.size(), 2u);
  EXPECT_TRUE(got->Platforms[0].Stored && got->Platforms[1].Stored);
  EXPECT_EQ(got->Manifest.digest, seeded.amd64_manifest_digest);
  EXPECT_EQ(got->ConfigDigest, seeded.config_digest);
  EXPECT_EQ(got->Config.Architecture, "amd64");
  ASSERT_EQ(got->Layers.size(), seeded.layer_digests.size());
  for (size_t i = 0; i < got->Layers.size(); ++i) {
    EXPECT_EQ(got->Layers[i].Blob.digest, seeded.layer_digests[i]);
    EXPECT_TRUE(got->Layers[i].Snapshot);
  }
  // Another platform is stored but not unpacked.
  auto arm = mgr_->Inspect(ref, transfer::ParsePlatform("linux/arm64"));
  ASSERT_THAT(arm, IsOk());
  EXPECT_EQ(arm->Manifest.digest, seeded.manifest_by_platform.at("linux/arm64"));
  for (const auto& l : arm->Layers) EXPECT_FALSE(l.Snapshot);
}

}  // namespace
}  // namespace ctrimg
