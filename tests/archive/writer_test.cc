// The tar writer and the documents of both formats: what it writes reads
// back as the same image, with fixed metadata and folders first; what it
// must refuse; and an archive never finished is never whole.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testenv/temp_dir.h"
#include "tests/support/matchers.h"
#include "tests/archive/archive_fixture.h"
#include "archive/archive_writer.h"
#include "archive/layout.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer::archive {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::testing::Pair;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ::ctrimg::transfer::archive::testing;  // NOLINT: the fixture's builders

// A file that cannot be opened gives an empty string too, so a missing archive shows up in the
// checks on the content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The header fields of one tar entry; type holds libarchive's AE_IF* value, which tells folders
// from files.
struct Written {
  std::string path;
  int type;
  int perm;
  int64_t mtime, uid, gid, size;
};

// Every entry of a plain tar, as libarchive reads it.
std::vector<Written> ListTar(const std::string& tar) {
  std::vector<Written> out;
  struct archive* a = archive_read_new();
  // No decompression filter is enabled, so a compressed archive would not be listed.
  archive_read_support_format_tar(a);
  // libarchive reads straight from the caller's string, which has to stay unchanged until the
  // archive is freed.
  archive_read_open_memory(a, tar.data(), tar.size());
  struct archive_entry* e = nullptr;
  // Damage ends the loop just as the regular end does, so a broken tar gives a shorter list.
  // Callers should compare the whole list, as the test below does.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The path is copied into a std::string because libarchive reuses the entry, and the text it
    // points to, for the next header.
    out.push_back({archive_entry_pathname(e), static_cast<int>(archive_entry_filetype(e)),
                   static_cast<int>(archive_entry_perm(e)), archive_entry_mtime(e), archive_entry_uid(e),
                   archive_entry_gid(e), archive_entry_size(e)});
  }
  archive_read_free(a);
  return out;
}

TEST(ArchiveWriter, WritesAnOciArchiveTheReaderReadsBack) {
  testenv::TempDir dir;
  const OciImage img;
  ASSERT_THAT(WriteOciArchive(dir / "out.tar", img, "docker.io/library/demo:1"), IsOk());
  const std::string tar = Slurp(dir / "out.tar");

  std::vector<std::string> paths;
  for (const Written& w : ListTar(tar)) {
    SCOPED_TRACE(w.path);
    paths.push_back(w.path);
    const bool folder = w.type == AE_IFDIR;
    EXPECT_EQ(w.perm, folder ? 0755 : 0644);
    EXPECT_EQ(w.mtime, 0);
    EXPECT_EQ(w.uid, 0);
    EXPECT_EQ(w.gid, 0);
  }
  // The order is part of the check: each folder comes before what lies in it, and index.json comes
  // after all the blobs it leads to.
  std::vector<std::string> want = {"oci-layout", "blobs/", "blobs/sha256/"};
  for (const std::string& b : img.blobs()) want.push_back(BlobEntryPath(b));
  want.push_back("index.json");
  EXPECT_EQ(paths, want);

  KeepingSink sink;
  auto c = ReadThroughPipe(tar, sink.sink());
  ASSERT_THAT(c, IsOk());
  for (const std::string& b : img.blobs()) EXPECT_EQ(sink.bytes.at(BlobEntryPath(b)), b);
  auto l = InterpretLayout(*c, "out.tar");
  ASSERT_THAT(l, IsOk());
  EXPECT_THAT(NamedDigests(*l, ""), IsOkAndHolds(ElementsAre(Pair("docker.io/library/demo:1", img.digest()))));
}

// Each case opens a new archive, takes one step that must fail, and then checks whether the writer
// can go on. A refused path leaves it usable. Content of the wrong length does not, since a tar
// header states the size ahead of the content.
TEST(ArchiveWriter, RefusedWrites) {
  testenv::TempDir dir;
  struct Case {
    std::string what;
    std::function<Result<void>(ArchiveWriter&)> step;
    ::testing::Matcher<const std::string&> error;
    bool usable_after;  // the archive can still be finished
    // Stays kNone unless a case names a class; here only the repeated entry does.
    ErrorClass cls = ErrorClass::kNone;
  } cases[] = {
      {"short body", [](ArchiveWriter& w) { BytesStream b("abc"); return w.AddStream("blobs/x", 10, b); },
       "archive out.tar: entry \"blobs/x\": content ended after 3 of 10 bytes", false},
      {"long body", [](ArchiveWriter& w) { BytesStream b("abcd"); return w.AddStream("blobs/x", 3, b); },
       "archive out.tar: entry \"blobs/x\": content holds more than 3 bytes", false},
      {"written twice",
       [](ArchiveWriter& w) -> Result<void> {
         RETURN_IF_ERROR(w.AddBytes("blobs/x", "a"));
         // The leading "./" is dropped before paths are compared, so this is the same entry as
         // "blobs/x", and the error shows the short form.
         return w.AddBytes("./blobs/x", "a");
       },
       "archive out.tar: entry \"blobs/x\": already written", true, ErrorClass::kAlreadyExists},
      {"folder named like a file",
       [](ArchiveWriter& w) -> Result<void> {
         // Once "blobs" exists as a file, it cannot also be the folder that "blobs/x" needs.
         RETURN_IF_ERROR(w.AddBytes("blobs", "a"));
         return w.AddBytes("blobs/x", "a");
       },
       "archive out.tar: entry \"blobs/x\": \"blobs\" is a file", true},
      {"dot-dot", [](ArchiveWriter& w) { return w.AddBytes("../x", "a"); },
       "archive out.tar: entry \"../x\": path holds \"..\"", true},
      {"absolute", [](ArchiveWriter& w) { return w.AddBytes("/x", "a"); },
       "archive out.tar: entry \"/x\": absolute path", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one file name, so O_TRUNC clears what the case before left.
    int fd = ::open((dir / "out.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto w = ArchiveWriter::Open(fd, "out.tar");
    ASSERT_THAT(w, IsOk());
    EXPECT_THAT(c.step(**w), FailsWith(c.cls, c.error));
    if (c.usable_after) {
      EXPECT_THAT((*w)->Finish(), IsOk());
    } else {
      // The first error sticks: a later entry that is fine by itself, and Finish, both report the
      // same text again.
      EXPECT_THAT((*w)->AddBytes("later", "x"), FailsWith(c.error));
      EXPECT_THAT((*w)->Finish(), FailsWith(c.error));
    }
    // The writer goes before the descriptor it was opened on is closed; the test owns that
    // descriptor.
    w->reset();
    ::close(fd);
  }
}

// A writer dropped without Finish (an export that failed half-way) leaves
// no end marks, so no reader takes the rest for a whole archive.
TEST(ArchiveWriter, NoEndWithoutFinish) {
  testenv::TempDir dir;
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish);
    int fd = ::open((dir / "out.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    {
      // The inner block destroys the writer before the file is closed and read, so anything its
      // destructor did would show in the result.
      auto w = ArchiveWriter::Open(fd, "out.tar");
      ASSERT_THAT(w, IsOk());
      ASSERT_THAT((*w)->AddBytes("index.json", "{}"), IsOk());
      if (finish) {
        ASSERT_THAT((*w)->Finish(), IsOk());
      }
    }
    ::close(fd);
    const std::string tar = Slurp(dir / "out.tar");
    // A tar ends with two zero blocks of 512 bytes, hence 1024. The size is tested first because
    // the subtraction would wrap on a shorter file. Without Finish, the last 1024 bytes still
    // reach back to "{}", which has at most 510 bytes of padding after it.
    const bool ends_whole = tar.size() >= 1024 && tar.find_first_not_of('\0', tar.size() - 1024) == std::string::npos;
    EXPECT_EQ(ends_whole, finish);
  }
}

// Compares whole texts, so key order, spacing and left-out fields are all fixed: a
// harmless-looking change to the serialization fails here.
TEST(ArchiveDocuments, Texts) {
  const std::string a = "sha256:" + std::string(64, 'a');
  Descriptor d;
  d.media_type = kMediaTypeOCIManifest;
  d.digest = a;
  d.size = 7;
  // Must survive next to the two name annotations that the index adds. The keys come out sorted,
  // which puts this one between them.
  d.annotations["org.example"] = "x";
  d.platform = Platform();
  d.platform->os = "linux";
  d.platform->architecture = "arm64";
  EXPECT_EQ(OciLayoutDocument(), R"({"imageLayoutVersion":"1.0.0"})");
  EXPECT_EQ(OciIndexDocument({{"docker.io/library/a:1", d}}),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
            R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + a +
                R"(","size":7,"annotations":{"io.containerd.image.name":"docker.io/library/a:1",)"
                R"("org.example":"x","org.opencontainers.image.ref.name":"docker.io/library/a:1"},)"
                R"("platform":{"architecture":"arm64","os":"linux"}}]})");
  // The second image has neither tags nor layers, and the two are written differently: RepoTags
  // becomes null, Layers an empty list.
  EXPECT_EQ(DockerManifestDocument({{"blobs/sha256/c", {"a:1", "b:2"}, {"blobs/sha256/l1", "blobs/sha256/l2"}},
                                    {"blobs/sha256/d", {}, {}}}),
            R"([{"Config":"blobs/sha256/c","RepoTags":["a:1","b:2"],"Layers":["blobs/sha256/l1","blobs/sha256/l2"]},)"
            R"({"Config":"blobs/sha256/d","RepoTags":null,"Layers":[]}])");
  // The algorithm before the colon becomes a folder and the hex part the file name.
  EXPECT_EQ(BlobPath(a), "blobs/sha256/" + std::string(64, 'a'));
}

}  // namespace
}  // namespace ctrimg::transfer::archive
