// The one-pass reader and the interpretation over the archive forms that
// tools write: OCI archives (plain, gzip, zstd), docker save in its legacy,
// skopeo and docker 25+ forms; and the archives that must be refused.
#include <unistd.h>

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/archive/archive_fixture.h"
#include "archive/layout.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer::archive {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace ::ctrimg::transfer::archive::testing;  // NOLINT: the fixture's builders

// Copies the keys in the container's own iteration order. The tests that compare the result with
// ElementsAre therefore expect sorted keys, not archive order: "index.json" comes before
// "oci-layout" although the archive holds them the other way round.
template <class M>
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Builds the entries in an order the tests depend on: the blobs follow img.blobs(), so the config
// is the first blob a sink is offered, and index.json comes last, after everything it describes. A
// one-pass reader thus meets the blobs before it can know what they are for.
std::vector<TarEntry> OciArchiveEntries(const OciImage& img) {
  std::vector<TarEntry> e = {Dir("./"), File("./oci-layout", R"({"imageLayoutVersion":"1.0.0"})"),
                             Dir("./blobs/"), Dir("./blobs/sha256/")};
  // Entry names carry a leading "./", while the tests look blobs up by BlobEntryPath without it.
  // The lookups therefore also check that the reader drops the prefix.
  for (const std::string& b : img.blobs()) e.push_back(File("./" + BlobEntryPath(b), b));
  auto desc = DescJson(kMediaTypeOCIManifest, img.manifest);
  // The two annotations feed different fields of the interpreted image: the full name becomes
  // `name`, and the short "1" becomes `tag`. Without the first one the image would have a tag but
  // no name, a case that the NameImages test covers.
  desc["annotations"] = {{"io.containerd.image.name", "docker.io/library/demo:1"},
                         {"org.opencontainers.image.ref.name", "1"}};
  e.push_back(File("./index.json", IndexJson({desc})));
  return e;
}

// Runs the same entries through the whole path, from pipe to reader to interpretation to names,
// once per outer compression. The expectations do not depend on the filter, so the outer
// compression must leave no trace in the result.
TEST(ReadArchive, OciArchivePlainGzipZstd) {
  const OciImage img;
  for (Filter f : {Filter::kNone, Filter::kGzip, Filter::kZstd}) {
    // Prints the enum's number, so a failure under 0 is the plain archive, under 1 gzip and under
    // 2 zstd.
    SCOPED_TRACE(static_cast<int>(f));
    KeepingSink sink;
    auto c = ReadThroughPipe(MakeArchive(OciArchiveEntries(img), f), sink.sink());
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT(Keys(c->documents), ElementsAre("index.json", "oci-layout"));
    // Four blobs are the config, the two layers and the manifest. Folder entries and the two
    // documents must not be counted among them.
    ASSERT_EQ(c->blobs.size(), 4u);
    for (const std::string& b : img.blobs()) {
      // Uses at() so that a missing path throws and fails the test, where operator[] would not
      // even compile on a const map and would hide the gap on a mutable one.
      const EntryInfo& info = c->blobs.at(BlobEntryPath(b));
      EXPECT_EQ(info.digest, Sha256Digest(b));
      EXPECT_EQ(info.size, static_cast<int64_t>(b.size()));
      EXPECT_EQ(sink.bytes.at(BlobEntryPath(b)), b);
    }
    // This is the compression of the blob's own bytes, not of the archive around it: the gzip
    // layer reports "gzip" even inside a plain archive, and the plain layer reports an empty
    // string even inside a gzip one.
    EXPECT_EQ(c->blobs.at(BlobEntryPath(img.gzip_layer)).compression, "gzip");
    EXPECT_EQ(c->blobs.at(BlobEntryPath(img.plain_layer)).compression, "");
    // The sink was told the digest the name gives before it read a byte.
    for (const EntryInfo& seen : sink.seen) EXPECT_EQ(seen.digest, Sha256Digest(sink.bytes.at(seen.path)));
    // JSON blobs are kept whole under their digest, and layers are not. The order is left open
    // because it would follow the hash values, which change with any change to the fixture.
    EXPECT_THAT(Keys(c->json_blobs), UnorderedElementsAre(Sha256Digest(img.manifest), Sha256Digest(img.config)));

    auto l = InterpretLayout(*c, "test.tar");
    ASSERT_THAT(l, IsOk());
    ASSERT_EQ(l->images.size(), 1u);
    EXPECT_EQ(l->images[0].name, "docker.io/library/demo:1");
    EXPECT_EQ(l->images[0].tag, "1");
    EXPECT_EQ(l->images[0].root.digest, img.digest());
    EXPECT_EQ(l->images[0].root.media_type, kMediaTypeOCIManifest);
    // The manifest already exists as a blob in the archive, so interpreting an OCI layout has
    // nothing to build. The docker save test shows the opposite case.
    EXPECT_TRUE(l->generated.empty());
    EXPECT_EQ(l->blob_paths.at(Sha256Digest(img.plain_layer)), BlobEntryPath(img.plain_layer));
    EXPECT_THAT(NamedDigests(*l, ""), IsOkAndHolds(ElementsAre(Pair("docker.io/library/demo:1", img.digest()))));
  }
}

// A sink that resumes skips ahead; one that holds the blob already reads
// nothing. Either way the pass goes on, and the small JSON blobs are still
// kept whole.
TEST(ReadArchive, SinkMaySkipAheadOrReadNothing) {
  // The bytes come through a pipe, which cannot be rewound, so a sink may move forward in an entry
  // but not back. The sink here resumes the gzip layer at byte 100 and closes the other blobs
  // unread.
  const OciImage img;
  std::map<std::string, std::string> tails;
  BlobSink sink = [&](const EntryInfo& info, ReadSeeker& body) -> Result<std::string> {
    if (info.path == BlobEntryPath(img.gzip_layer)) {
      // After the seek to 100, a seek to 50 must fail and must also leave the position alone: the
      // read that follows is expected to give exactly the bytes from 100 on.
      EXPECT_THAT(body.Seek(100, Whence::kSet), IsOkAndHolds(100));
      EXPECT_THAT(body.Seek(50, Whence::kSet), FailsWith(HasSubstr("cannot seek back")));
      // On a read error this returns from the lambda, so the failure reaches the reader as the
      // sink's answer.
      ASSIGN_OR_RETURN(tails[info.path], ::ctrimg::testing::ReadStream(body));
    }
    RETURN_IF_ERROR(body.Close());
    // The digest is an optional that the entry's name fills in, and dereferencing it is valid here
    // because blobs/sha256 names give one. A sink used with legacy "<id>/layer.tar" entries could
    // not answer this way and would have to hash the bytes, as KeepingSink does.
    return *info.digest;
  };
  auto c = ReadThroughPipe(MakeArchive(OciArchiveEntries(img)), sink);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(tails.at(BlobEntryPath(img.gzip_layer)), img.gzip_layer.substr(100));
  // The sink closed both of these without reading a byte, so their content can only have been kept
  // by the reader itself. InterpretLayout needs it whatever the sink chooses to skip.
  EXPECT_EQ(c->json_blobs.at(img.digest()), img.manifest);
  EXPECT_EQ(c->json_blobs.at(Sha256Digest(img.config)), img.config);
}

// Gives a 64-character name, the length of a sha256 in hex, that is easy to tell apart in a
// failure. It is not the digest of any content here, so legacy layer folders have names that say
// nothing about their bytes.
std::string Id(char c) { return std::string(64, c); }

// Legacy docker save: <id>/layer.tar, a layer two images share written once
// and linked (to an entry before the link and to one after it), configs as
// <hex>.json documents.
TEST(ReadArchive, DockerSaveLegacyWithSharedLayers) {
  // The three layers differ in compression on purpose: plain, gzip and zstd each lead to a
  // different layer media type in the manifests built below.
  const std::string l1 = MakeArchive({File("a", "1")});
  const std::string l2 = MakeArchive({File("b", "2")}, Filter::kGzip);
  const std::string l5 = MakeArchive({File("c", "3")}, Filter::kZstd);
  const std::string c1 = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})";
  const std::string c2 = R"({"architecture":"arm64","variant":"v8","os":"linux"})";
  const std::string h1 = Sha256Digest(c1).substr(7), h2 = Sha256Digest(c2).substr(7);
  // Two items with one and two tags must give three images, the last two sharing one manifest. The
  // second item lists only linked paths, 3 and 4, which have to resolve to the files under 1 and
  // 5.
  const std::string manifest_json = Json(nlohmann::ordered_json::array(
      {{{"Config", h1 + ".json"},
        {"RepoTags", {"demo:1"}},
        {"Layers", {Id('1') + "/layer.tar", Id('2') + "/layer.tar"}}},
       {{"Config", h2 + ".json"},
        {"RepoTags", {"example.com:5000/team/app:2", "other/app:3"}},
        {"Layers", {Id('3') + "/layer.tar", Id('4') + "/layer.tar"}}}}));
  // The order of entries is part of the test. The link at 3 points back to a file already read,
  // while the link at 4 comes before its target at 5, so a link cannot be resolved or refused when
  // it is met. manifest.json comes after the layers, so the reader cannot use it to tell which
  // entries matter.
  const std::string tar = MakeArchive({
      File(Id('1') + "/VERSION", "1.0"), File(Id('1') + "/json", "{}"), File(Id('1') + "/layer.tar", l1),
      File(Id('2') + "/layer.tar", l2),
      Symlink(Id('3') + "/layer.tar", "../" + Id('1') + "/layer.tar"),
      Symlink(Id('4') + "/layer.tar", "../" + Id('5') + "/layer.tar"),
      File(Id('5') + "/layer.tar", l5),
      File(h1 + ".json", c1), File(h2 + ".json", c2),
      File("manifest.json", manifest_json),
      File("repositories", R"({"demo":{"1":")" + Id('2') + R"("}})"),
  });
  KeepingSink sink;
  auto c = ReadThroughPipe(tar, sink.sink());
  ASSERT_THAT(c, IsOk());
  // Links are not blobs: 3 and 4 are absent here, and a shared layer is stored and streamed once.
  EXPECT_THAT(Keys(c->blobs), ElementsAre(Id('1') + "/layer.tar", Id('2') + "/layer.tar", Id('5') + "/layer.tar"));
  // A symlink's target is recorded relative to the archive root, after joining it to the link's
  // folder: "../111.../layer.tar" seen from "333.../" becomes "111.../layer.tar".
  EXPECT_THAT(c->links, ElementsAre(Pair(Id('3') + "/layer.tar", Id('1') + "/layer.tar"),
                                    Pair(Id('4') + "/layer.tar", Id('5') + "/layer.tar")));
  EXPECT_TRUE(c->documents.contains(Id('1') + "/json"));
  EXPECT_TRUE(c->documents.contains("repositories"));

  auto l = InterpretLayout(*c, "test.tar");
  ASSERT_THAT(l, IsOk());
  // Builds the expected descriptor as text because the manifest's digest depends on every byte.
  // Field order (mediaType, size, digest) and the absence of spaces both matter, and DescJson
  // could not stand in for this: it puts digest before size.
  auto layer = [](std::string_view mt, const std::string& b) {
    return fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"}})", mt, b.size(), Sha256Digest(b));
  };
  auto manifest = [&](const std::string& config, const std::string& layers) {
    return fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":[{}]}})",
                       kMediaTypeDockerManifest, kMediaTypeDockerConfig, config.size(), Sha256Digest(config), layers);
  };
  // Plain and gzip layers take Docker media types, while the zstd layer below takes the OCI one.
  // The type follows from the compression found in the bytes, as all these files are simply called
  // layer.tar.
  const std::string m1 = manifest(c1, layer("application/vnd.docker.image.rootfs.diff.tar", l1) + "," +
                                          layer(kMediaTypeDockerLayerGzip, l2));
  const std::string m2 = manifest(c2, layer("application/vnd.docker.image.rootfs.diff.tar", l1) + "," +
                                          layer(kMediaTypeOCILayerZstd, l5));
  ASSERT_EQ(l->images.size(), 3u);
  // Short names are expanded: "demo:1" gains both the registry and "library/", and "other/app:3"
  // only the registry. A first part with a port, such as "example.com:5000", is taken as a
  // registry and stays as it is.
  EXPECT_EQ(l->images[0].name, "docker.io/library/demo:1");
  EXPECT_EQ(l->images[1].name, "example.com:5000/team/app:2");
  EXPECT_EQ(l->images[2].name, "docker.io/other/app:3");
  // The built manifest travels inside the root descriptor, since no entry of the archive holds it.
  // Digest and size must describe exactly these bytes.
  EXPECT_EQ(l->images[0].root.data, m1);
  EXPECT_EQ(l->images[0].root.digest, Sha256Digest(m1));
  EXPECT_EQ(l->images[0].root.size, static_cast<int64_t>(m1.size()));
  EXPECT_EQ(l->images[0].root.media_type, kMediaTypeDockerManifest);
  EXPECT_EQ(l->images[2].root.data, m2);
  // The platform comes from the second config, with its variant. The manifest has no such field,
  // so a caller can tell the architecture without decoding the config.
  ASSERT_TRUE(l->images[2].root.platform.has_value());
  EXPECT_EQ(l->images[2].root.platform->architecture, "arm64");
  EXPECT_EQ(l->images[2].root.platform->variant, "v8");
  // Holds what has to be stored besides the streamed blobs, by digest: both built manifests, and
  // both configs because the reader kept them as documents and not as blobs. The manifest m2
  // appears once although two images use it.
  EXPECT_THAT(l->generated, UnorderedElementsAre(Pair(Sha256Digest(c1), c1), Pair(Sha256Digest(c2), c2),
                                                 Pair(Sha256Digest(m1), m1), Pair(Sha256Digest(m2), m2)));
  // A digest maps to the path of the real file, never to a link, so the bytes can be found under a
  // path that `blobs` has.
  EXPECT_EQ(l->blob_paths.at(Sha256Digest(l1)), Id('1') + "/layer.tar");
  EXPECT_EQ(l->blob_paths.at(Sha256Digest(l5)), Id('5') + "/layer.tar");
}

// skopeo's docker archives name layers <hex>.tar (kept compressed here) and
// configs <hex>.json; a hard link shares a layer.
TEST(ReadArchive, SkopeoStyleDockerArchive) {
  // The layer's name is the hash of its compressed bytes, so the name can be checked against the
  // content as it is stored. The substr(7) below cuts off "sha256:", which is seven characters.
  const std::string layer = MakeArchive({File("x", "y")}, Filter::kGzip);
  const std::string config = R"({"architecture":"amd64","os":"linux"})";
  const std::string lh = Sha256Digest(layer).substr(7), ch = Sha256Digest(config).substr(7);
  const std::string tar = MakeArchive({
      File(lh + ".tar", layer),
      Hardlink("shared/layer.tar", lh + ".tar"),
      File(ch + ".json", config),
      File("manifest.json", R"([{"Config":")" + ch + R"(.json","RepoTags":null,"Layers":[")" + lh +
                                R"(.tar","shared/layer.tar"]}])"),
  });
  KeepingSink sink;
  auto c = ReadThroughPipe(tar, sink.sink());
  ASSERT_THAT(c, IsOk());
  // The hard link carries no bytes of its own and must not reach the sink, so one layer entry
  // gives one call.
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].digest, Sha256Digest(layer));
  EXPECT_EQ(sink.seen[0].compression, "gzip");
  // A hard link's target counts from the archive root, unlike a symlink's: it stays "<hex>.tar"
  // and is not joined to the link's folder "shared/".
  EXPECT_EQ(c->links.at("shared/layer.tar"), lh + ".tar");
  auto l = InterpretLayout(*c, "test.tar");
  ASSERT_THAT(l, IsOk());
  ASSERT_EQ(l->images.size(), 1u);
  // A null RepoTags still gives one image, with an empty name. Dropping it would lose an image
  // that a name flag might be able to name.
  EXPECT_EQ(l->images[0].name, "");
  auto m = DecodeManifest(*l->images[0].root.data);
  ASSERT_THAT(m, IsOk());
  // Both list items lead to the same blob, yet the manifest keeps two layers: the list is an
  // ordered stack, and removing a repeat would change its length and its match with the config.
  ASSERT_EQ(m->layers->size(), 2u);
  for (const Descriptor& d : *m->layers) {
    EXPECT_EQ(d.media_type, kMediaTypeDockerLayerGzip);
    EXPECT_EQ(d.digest, Sha256Digest(layer));
  }
  EXPECT_THAT(NameImages(*l, ""), FailsWith(HasSubstr("has no name: give --name")));
}

// docker 25+ writes an OCI layout and manifest.json side by side: the index
// is the truth, and RepoTags name the entries that have no full name, also
// through a nested index.
TEST(ReadArchive, Docker25BothForms) {
  // Different seeds give each image its own layers, config and digests, so a tag attached to the
  // wrong image shows up in the digests compared below.
  const OciImage a(1), b(2, "arm64"), cimg(3);
  const std::string nested = IndexJson({DescJson(kMediaTypeOCIManifest, b.manifest)});
  std::vector<TarEntry> e = {File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})")};
  for (const OciImage* img : {&a, &b, &cimg}) {
    for (const std::string& blob : img->blobs()) e.push_back(File(BlobEntryPath(blob), blob));
  }
  e.push_back(File(BlobEntryPath(nested), nested));
  // Only the third image's descriptor has a full name of its own. The other two depend on
  // manifest.json for theirs.
  auto cdesc = DescJson(kMediaTypeOCIManifest, cimg.manifest);
  cdesc["annotations"] = {{"io.containerd.image.name", "docker.io/library/c:1"},
                          {"org.opencontainers.image.ref.name", "1"}};
  e.push_back(File("index.json", IndexJson({DescJson(kMediaTypeOCIManifest, a.manifest),
                                            DescJson(kMediaTypeOCIIndex, nested), cdesc})));
  // An item names a config and layers but no manifest digest, so a tag can be tied to an index
  // entry only through that content. For the second image this means looking inside the nested
  // index.
  auto item = [](const OciImage& img, std::vector<std::string> tags) {
    return nlohmann::ordered_json{{"Config", BlobEntryPath(img.config)},
                                  {"RepoTags", tags},
                                  {"Layers", {BlobEntryPath(img.plain_layer), BlobEntryPath(img.gzip_layer)}}};
  };
  e.push_back(File("manifest.json", Json(nlohmann::ordered_json::array(
                                        {item(a, {"a:1", "a:latest"}), item(b, {"b:2"}), item(cimg, {"c:other"})}))));
  KeepingSink sink;
  auto c = ReadThroughPipe(MakeArchive(e, Filter::kGzip), sink.sink());
  ASSERT_THAT(c, IsOk());
  auto l = InterpretLayout(*c, "test.tar");
  ASSERT_THAT(l, IsOk());
  // The first image takes both its tags. "b:2" goes to the nested index, the entry at the top
  // level, and not to the manifest inside it. The third keeps its annotated name, and "c:other"
  // has no effect.
  EXPECT_THAT(NamedDigests(*l, ""), IsOkAndHolds(ElementsAre(Pair("docker.io/library/a:1", a.digest()), Pair("docker.io/library/a:latest", a.digest()),
                               Pair("docker.io/library/b:2", Sha256Digest(nested)),
                               Pair("docker.io/library/c:1", cimg.digest()))));
  // Image 2 is the nested index because the first image fills positions 0 and 1, one for each of
  // its tags.
  EXPECT_EQ(l->images[2].root.media_type, kMediaTypeOCIIndex);
  EXPECT_TRUE(l->generated.empty());
}

TEST(ReadArchive, RefusedArchives) {
  const OciImage img;
  const std::string good = MakeArchive(OciArchiveEntries(img));
  std::string corrupt_gzip = MakeArchive(OciArchiveEntries(img), Filter::kGzip);
  // The first compressed block, right after the gzip header.
  for (size_t i = 10; i < 40; ++i) corrupt_gzip[i] ^= 0x55;
  // A well-formed digest of other bytes: the entry's name passes as a digest, so the failure has
  // to come from comparing it with the content.
  const std::string wrong = Sha256Digest("something else");
  // A plain string as `error` must equal the whole message, while HasSubstr asks for a part of it.
  // The partial form suits cases where the rest of the text depends on where the damage falls.
  struct Case {
    std::string what, tar;
    ::testing::Matcher<const std::string&> error;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), HasSubstr("truncated")},
      {"truncated gzip", MakeArchive(OciArchiveEntries(img), Filter::kGzip).substr(0, 700), HasSubstr("archive test.tar: ")},
      {"corrupt gzip", corrupt_gzip, HasSubstr("corrupt")},
      {"not an archive", ::ctrimg::testing::Pattern(5000),
       "archive test.tar: not a tar archive (plain, gzip or zstd): Unrecognized archive format"},
      {"empty", "", "archive test.tar: empty input: not an archive"},
      {"dot-dot path", MakeArchive({File("blobs/../../evil", "x")}),
       "archive test.tar: entry \"blobs/../../evil\": path holds \"..\""},
      {"absolute path", MakeArchive({File("/etc/passwd", "x")}), "archive test.tar: entry \"/etc/passwd\": absolute path"},
      {"absolute link", MakeArchive({Symlink("a/layer.tar", "/etc/shadow")}),
       "archive test.tar: entry \"a/layer.tar\": link to \"/etc/shadow\": absolute link target"},
      {"escaping symlink", MakeArchive({Symlink("a/layer.tar", "../../b/layer.tar")}),
       "archive test.tar: entry \"a/layer.tar\": link to \"../../b/layer.tar\": link leads outside the archive"},
      {"escaping hard link", MakeArchive({Hardlink("layer.tar", "../layer.tar")}),
       "archive test.tar: entry \"layer.tar\": link to \"../layer.tar\": link leads outside the archive"},
      {"document over the limit", MakeArchive({File("big.json", std::string(kMaxManifestSize + 1, ' '))}),
       fmt::format("archive test.tar: entry \"big.json\": document of {} bytes exceeds the limit of {}",
                   kMaxManifestSize + 1, kMaxManifestSize)},
      {"blob not its name", MakeArchive({File("blobs/sha256/" + wrong.substr(7), "x")}),
       fmt::format("archive test.tar: entry \"blobs/sha256/{}\": content has digest {}, not the one its name gives",
                   wrong.substr(7), Sha256Digest("x"))},
      {"config not its name", MakeArchive({File(wrong.substr(7) + ".json", "{}")}),
       HasSubstr("not the one its name gives")},
      {"document twice", MakeArchive({File("index.json", "{}"), File("index.json", "[]")}),
       "archive test.tar: entry \"index.json\": appears twice with different content"},
      {"blob twice", MakeArchive({File("a/layer.tar", "1"), File("a/layer.tar", "2")}),
       "archive test.tar: entry \"a/layer.tar\": appears twice with different content"},
      {"link over a file", MakeArchive({File("a/layer.tar", "1"), Symlink("a/layer.tar", "b")}),
       "archive test.tar: entry \"a/layer.tar\": a link where a file was"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeepingSink sink;
    EXPECT_THAT(ReadThroughPipe(c.tar, sink.sink()), FailsWith(c.error));
  }
}

// The failing entry is the config, the first blob in the archive. The oci-layout document before
// it must not reach the sink, or the error would name that entry and the call count would differ.
TEST(ReadArchive, SinkFailureEndsThePass) {
  const OciImage img;
  const std::string tar = MakeArchive(OciArchiveEntries(img));
  const std::string first = BlobEntryPath(img.config);
  struct Case {
    Result<std::string> answer;
    std::string error;
  } cases[] = {
      {Errorf("disk full"), "archive test.tar: entry \"" + first + "\": disk full"},
      {std::string("md5:abc"), "archive test.tar: entry \"" + first + "\": the sink gave no sha256 digest but \"md5:abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    int calls = 0;
    BlobSink sink = [&](const EntryInfo&, ReadSeeker&) -> Result<std::string> {
      ++calls;
      return c.answer;
    };
    EXPECT_THAT(ReadThroughPipe(tar, sink), FailsWith(c.error));
    // One call shows that the pass stops at the first bad answer; the three blobs left are not
    // offered.
    EXPECT_EQ(calls, 1);
  }
}

// Nothing is written to the pipe and its write end stays open, so the reader gets neither data nor
// an end of input. Only the stop request can end the wait; if it did not, the test would hang.
TEST(ReadArchive, StopEndsAWaitForInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::stop_source stop;
  // The pause lets the reader reach its wait first. `stop` is declared before the thread, so it is
  // destroyed after the thread has been joined.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  KeepingSink sink;
  // EXPECT and not ASSERT, so that a failure still goes on to close both ends of the pipe.
  EXPECT_THAT(ReadArchive(fds[0], "stdin", sink.sink(), stop.get_token()),
              FailsWith(ErrorClass::kCancelled, "archive stdin: context canceled"));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Makes by hand what the reader would return for a docker archive with one config and one
// three-byte layer. A case then varies only manifest.json or a link, and whatever fails is due to
// that change.
Contents DockerContents(std::string manifest_json) {
  Contents c;
  c.documents["manifest.json"] = std::move(manifest_json);
  c.documents["c.json"] = R"({"os":"linux","architecture":"amd64"})";
  EntryInfo layer;
  layer.path = "l/layer.tar";
  layer.size = 3;
  layer.digest = Sha256Digest("abc");
  c.blobs[layer.path] = layer;
  return c;
}

TEST(InterpretLayout, RefusedLayouts) {
  const std::string kA(std::string("sha256:") + std::string(64, 'a')), kB(std::string("sha256:") + std::string(64, 'b'));
  auto with_index = [](std::string index) {
    Contents c;
    c.documents["index.json"] = std::move(index);
    return c;
  };
  // Index.json leads to A, A to B and B back to A. The digests are invented because real documents
  // cannot hold each other's hashes, and this works as the contents are filled in directly, past
  // the reader's digest check.
  Contents loop = with_index(IndexJson({{{"mediaType", kMediaTypeOCIIndex}, {"digest", kA}, {"size", 1}}}));
  loop.json_blobs[kA] = IndexJson({{{"mediaType", kMediaTypeOCIIndex}, {"digest", kB}, {"size", 1}}});
  loop.json_blobs[kB] = IndexJson({{{"mediaType", kMediaTypeOCIIndex}, {"digest", kA}, {"size", 1}}});
  // The index is valid and empty, which leaves the version as the only thing to refuse.
  Contents bad_layout = with_index(IndexJson({}));
  bad_layout.documents["oci-layout"] = R"({"imageLayoutVersion":"2.0.0"})";
  // "x/layer.tar" becomes "y/layer.tar", then "x/layer.tar" again, without end. Following links
  // therefore needs a limit on the number of steps.
  Contents link_loop = DockerContents(R"([{"Config":"c.json","Layers":["x/layer.tar"]}])");
  link_loop.links["x"] = "y";
  link_loop.links["y"] = "x";
  Contents bad_config = DockerContents(R"([{"Config":"c.json","Layers":[]}])");
  bad_config.documents["c.json"] = R"({"os":7})";
  struct Case {
    std::string what;
    Contents c;
    ::testing::Matcher<const std::string&> error;
  } cases[] = {
      {"index.json not JSON", with_index("{not json"), "archive t.tar: index.json: invalid character in JSON document"},
      {"index.json of the wrong shape", with_index(R"({"manifests":"x"})"),
       HasSubstr("archive t.tar: index.json: json: cannot unmarshal string")},
      {"bad digest in index.json", with_index(IndexJson({{{"mediaType", kMediaTypeOCIManifest}, {"digest", "sha256:zz"}}})),
       HasSubstr("archive t.tar: index.json: manifest 0 has digest \"sha256:zz\": ")},
      {"loop of indexes", loop, HasSubstr("holds itself through its children")},
      {"layout version", bad_layout, "archive t.tar: oci-layout: unsupported image layout version \"2.0.0\""},
      {"neither", Contents{}, "archive t.tar: neither index.json nor manifest.json found: not an image archive"},
      {"manifest.json not an array", DockerContents("{}"), "archive t.tar: manifest.json: not a JSON array of images"},
      {"missing layer", DockerContents(R"([{"Config":"c.json","Layers":["m/layer.tar"]}])"),
       "archive t.tar: manifest.json: image 0: layer \"m/layer.tar\" is missing from the archive"},
      {"missing config", DockerContents(R"([{"Config":"d.json","Layers":[]}])"),
       "archive t.tar: manifest.json: image 0: config \"d.json\" is missing from the archive"},
      {"config without a string", DockerContents(R"([{"Layers":[]}])"),
       "archive t.tar: manifest.json: image 0: Config is not a string"},
      {"config that does not decode", bad_config, HasSubstr("archive t.tar: manifest.json: image 0: config \"c.json\": json: cannot unmarshal number")},
      {"loop of links", link_loop, HasSubstr("too many levels of links")},
      {"layer path climbing out", DockerContents(R"([{"Config":"c.json","Layers":["../l/layer.tar"]}])"),
       HasSubstr("path holds \"..\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(InterpretLayout(c.c, "t.tar"), FailsWith(c.error));
  }
}

// Traces one path through two kinds of link: "./a/layer.tar" loses its "./", the folder link turns
// it into "b/c/layer.tar", and the file link turns that into "d/layer.tar". Links must be tried
// again after each replacement.
TEST(ResolvePath, FollowsLinksThroughFoldersAndFiles) {
  Contents c;
  c.links["a"] = "b/c";        // a folder link
  c.links["b/c/layer.tar"] = "d/layer.tar";
  EXPECT_THAT(ResolvePath(c, "./a/layer.tar"), IsOkAndHolds(std::string("d/layer.tar")));
  // A path that no link touches comes back unchanged even though no such blob exists. Whether the
  // target is there is for the caller to check.
  EXPECT_THAT(ResolvePath(c, "x/y"), IsOkAndHolds(std::string("x/y")));
}

ArchiveImage Img(std::string name, std::string tag, char digest) {
  ArchiveImage i;
  i.name = std::move(name);
  i.tag = std::move(tag);
  i.root.digest = "sha256:" + std::string(64, digest);
  // A fixed origin, which the expected messages for bad archive names begin with.
  i.entry = "index.json: manifest 3";
  return i;
}

// A flag with only a repository names the images that have just a tag ("myrepo" and "3.20" give
// "myrepo:3.20") and leaves full names alone. A flag with a tag or digest replaces the name, which
// works only if the archive holds a single root digest.
TEST(NameImages, Rules) {
  // The digest letters carry the meaning: `same_root` shares 'a' with `named` under another name,
  // so the two count as one image, while `clash` has the same name with digest 'd', which must be
  // refused.
  const ArchiveImage named = Img("docker.io/library/a:1", "1", 'a'), tagged = Img("", "3.20", 'b'),
                     bare = Img("", "", 'c'), same_root = Img("docker.io/library/a:2", "", 'a'),
                     clash = Img("docker.io/library/a:1", "", 'd');
  using Names = std::vector<std::string>;
  // `want` is compared in order and without repeats: the same image listed twice gives its name
  // once. In the flag's error cases ":latest" appears even for the image tagged "3.20", because
  // the flag is checked before any image's tag is joined to it.
  struct Case {
    std::vector<ArchiveImage> images;
    std::string flag;
    Names want;
    std::string error;  // when not empty, the call fails with it
  } cases[] = {
      {{named}, "", {"docker.io/library/a:1"}, ""},
      {{named, tagged}, "", {}, "image sha256:" + std::string(64, 'b') + " has only the tag \"3.20\" and no name: give --name REPOSITORY"},
      {{bare}, "", {}, "image sha256:" + std::string(64, 'c') + " has no name: give --name"},
      {{named, tagged}, "myrepo", {"docker.io/library/a:1", "docker.io/library/myrepo:3.20"}, ""},
      {{tagged}, "registry.example:5000/team/x", {"registry.example:5000/team/x:3.20"}, ""},
      {{bare}, "myrepo", {}, "image sha256:" + std::string(64, 'c') + " has no name: give --name"},
      {{named}, "other:7", {"docker.io/library/other:7"}, ""},
      {{named, same_root}, "other:7", {"docker.io/library/other:7"}, ""},
      {{bare}, "user/app@sha256:" + std::string(64, 'e'), {"docker.io/user/app@sha256:" + std::string(64, 'e')}, ""},
      {{named, tagged}, "other:7", {}, "--name \"other:7\" names one image, but the archive holds 2"},
      {{named, named}, "", {"docker.io/library/a:1"}, ""},
      {{named, clash}, "", {}, "two images are named \"docker.io/library/a:1\": sha256:" + std::string(64, 'a') + " and sha256:" + std::string(64, 'd')},
      {{}, "", {}, "the archive holds no image"},
      // Names that every other command refuses are never recorded: the
      // archive's, naming the entry they came from, and the flag's.
      {{Img("example.test/" + std::string(300, 'a') + ":1", "", 'a')}, "", {},
       "index.json: manifest 3: invalid image reference \"example.test/" + std::string(300, 'a') +
           ":1\": repository name longer than 255 characters"},
      {{Img("example.test/app:1\x1b[2J", "", 'a')}, "", {},
       "index.json: manifest 3: invalid image reference \"example.test/app:1\\x1b[2J\": not a valid reference"},
      {{Img("example.test/app\n:1", "", 'a')}, "", {},
       "index.json: manifest 3: invalid image reference \"example.test/app\\n:1\": not a valid reference"},
      {{Img("example.test/caf\xc3\xa9:1", "", 'a')}, "", {},
       "index.json: manifest 3: invalid image reference \"example.test/caf\xc3\xa9:1\": invalid repository path component"},
      {{Img("example.test/UPPER:1", "", 'a')}, "", {},
       "index.json: manifest 3: invalid image reference \"example.test/UPPER:1\": invalid repository path component"},
      {{Img("example.test/app", "", 'a')}, "", {},
       "index.json: manifest 3: invalid image reference \"example.test/app\": names no tag or digest"},
      {{bare}, "http://x:1", {}, "--name: invalid image reference \"http://x:1\": not a valid reference"},
      {{bare}, std::string(10000, 'a'), {},
       "--name: invalid image reference \"docker.io/library/" + std::string(10000, 'a') +
           ":latest\": repository name longer than 255 characters"},
      {{bare}, "app\xff:1", {},
       "--name: invalid image reference \"docker.io/library/app\\xff:1\": invalid repository path component"},
      {{tagged}, "app\x1b", {},
       "--name: invalid image reference \"docker.io/library/app\\x1b:latest\": not a valid reference"},
      {{tagged}, "Team/app", {},
       "--name: invalid image reference \"docker.io/Team/app:latest\": invalid repository path component"},
      // A good name given replaces a bad one of the archive.
      {{Img("example.test/UPPER:1", "", 'a')}, "example.test/good:1", {"example.test/good:1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " -> " + (c.error.empty() ? "ok" : c.error));
    Layout l;
    l.images = c.images;
    auto got = NameImages(l, c.flag);
    if (!c.error.empty()) {
      EXPECT_THAT(got, FailsWith(c.error));
      // A failed result holds no names, so the checks below must not run on it.
      continue;
    }
    ASSERT_THAT(got, IsOk());
    Names names;
    for (const auto& [n, d] : *got) names.push_back(n);
    EXPECT_EQ(names, c.want);
  }
}

}  // namespace
}  // namespace ctrimg::transfer::archive
