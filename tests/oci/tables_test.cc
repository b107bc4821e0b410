// Tables of the image vocabulary: platforms, digests, document decoding and
// the converted manifest.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"

#include "tests/support/matchers.h"
#include "oci/digest.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "oci/platform.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Not;

// Pins down the image vocabulary by tables: how platforms are normalised, parsed and ranked, how
// manifests, indexes and configs are decoded, and the exact text a manifest is encoded to.
// Descriptors and platforms are built by small helpers, and the shared digests stand for content
// without being its real hash. The decoding tests compare whole error texts, so a change of
// wording in a decoder shows up here.
const std::string& kA = ::ctrimg::testing::kDigestA;
const std::string& kB = ::ctrimg::testing::kDigestB;
const std::string& kC = ::ctrimg::testing::kDigestC;

// Sets the three fields as given, without normalising them, so the tables can feed in raw
// spellings. The OS version and features keep their defaults.
Platform P(std::string os, std::string arch, std::string variant = "") {
  Platform p;
  p.os = std::move(os);
  p.architecture = std::move(arch);
  p.variant = std::move(variant);
  return p;
}

using ::ctrimg::testing::D;

// Normalising maps aliases to one spelling and drops a variant that says no more than the
// architecture does. amd64 loses "v1" but keeps "v2", and arm64 loses "8" and "v8". 32-bit arm
// always ends up with a variant in these rows: "7" becomes "v7", none at all becomes "v7", and
// "armel" becomes "v6". An empty OS is read as linux.
TEST(Platform, NormaliseTable) {
  struct Case {
    Platform in;
    std::string os, arch, variant;
  } cases[] = {
      {P("", "amd64"), "linux", "amd64", ""},
      {P("Linux", "X86_64"), "linux", "amd64", ""},
      {P("linux", "x86-64", "v1"), "linux", "amd64", ""},
      {P("linux", "amd64", "v2"), "linux", "amd64", "v2"},
      {P("linux", "i386", "whatever"), "linux", "386", ""},
      {P("macos", "aarch64", "v8"), "darwin", "arm64", ""},
      {P("linux", "arm64", "8"), "linux", "arm64", ""},
      {P("linux", "armhf"), "linux", "arm", "v7"},
      {P("linux", "armel"), "linux", "arm", "v6"},
      {P("linux", "arm"), "linux", "arm", "v7"},
      {P("linux", "arm", "7"), "linux", "arm", "v7"},
      {P("linux", "arm", "5"), "linux", "arm", "v5"},
      {P("linux", "arm", "6"), "linux", "arm", "v6"},
      {P("linux", "arm", "8"), "linux", "arm", "v8"},
      {P("windows", "AMD64"), "windows", "amd64", ""},
  };
  for (const Case& c : cases) {
    // The raw input labels the row, since several rows normalise to the same platform.
    SCOPED_TRACE(c.in.os + "/" + c.in.architecture + "/" + c.in.variant);
    Platform n = Normalize(c.in);
    EXPECT_EQ(n.os, c.os);
    EXPECT_EQ(n.architecture, c.arch);
    EXPECT_EQ(n.variant, c.variant);
  }
}

// Two or three parts are accepted, and none of them may be empty.
TEST(Platform, ParseAndFormat) {
  const struct {
    const char* in;
    bool ok;
    // The defaults let a refused row name just its input, and a row of two parts leave out the
    // variant.
    const char *os = "", *arch = "", *variant = "";
  } cases[] = {
      {"linux/amd64", true, "linux", "amd64"},
      {"linux/arm/v7", true, "linux", "arm", "v7"},
      {"linux", false},
      {"linux/", false},
      {"/amd64", false},
      {"linux//v7", false},
      {"linux/arm/v7/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParsePlatform(c.in);
    // Fatal on a mismatch, so the skip below is reached only for input that was meant to be
    // refused.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->os, c.os);
    EXPECT_EQ(got->architecture, c.arch);
    EXPECT_EQ(got->variant, c.variant);
    // Formatting gives back the very text that was parsed.
    EXPECT_EQ(FormatPlatform(*got), c.in);
  }
}

// The default matcher accepts two platforms and ranks them, the lower number being preferred.
// Candidates are compared in normalised form: "x86_64" and amd64 "v1" rank 0 like plain amd64,
// whereas "v2" and "v3" are no match at all.
TEST(Platform, DefaultMatcherPrefersAmd64Then386) {
  PlatformMatcher m = PlatformMatcher::Default();
  struct Case {
    Platform p;
    // No value means no match; 0 is the best rank and not a refusal.
    std::optional<size_t> rank;
  } cases[] = {
      {P("linux", "amd64"), 0},       {P("", "amd64"), 0},
      {P("linux", "x86_64"), 0},      {P("linux", "amd64", "v1"), 0},
      {P("linux", "386"), 1},         {P("linux", "i386"), 1},
      {P("linux", "amd64", "v2"), {}}, {P("linux", "amd64", "v3"), {}},
      {P("linux", "arm64"), {}},      {P("windows", "amd64"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.os + "/" + c.p.architecture + "/" + c.p.variant);
    EXPECT_EQ(m.Rank(c.p), c.rank);
    // Match() has to agree with Rank(), including for rank 0, which is why the presence of a rank
    // is compared and not its number.
    EXPECT_EQ(m.Match(c.p), c.rank.has_value());
  }
  // An OS version or feature on the candidate does not keep it from matching.
  Platform with_version = P("linux", "amd64");
  with_version.os_version = "10.0";
  with_version.os_features = {"sse4"};
  EXPECT_TRUE(m.Match(with_version));
}

// Empty input is valid and gives a full digest: the algorithm, a colon and 64 lower-case hex
// digits.
TEST(Digest, Sha256Text) {
  EXPECT_EQ(Sha256Digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The children of a manifest are its config followed by its layers; those of an index are its
// entries. The parent's digest kA is not the hash of either document, so decoding does not verify
// content against the descriptor.
TEST(Documents, ChildrenOfManifestAndIndex) {
  Descriptor manifest = D(kMediaTypeOCIManifest, kA);
  auto children = DecodeChildren(manifest, R"({"schemaVersion":2,
      "config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + kB +
                                                 R"(","size":5},
      "layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
                                                 kC + R"(","size":9,
                 "annotations":{"x":"y"},"urls":["https://a/b"],"data":"aGk="}]})");
  ASSERT_THAT(children, IsOk());
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].digest, kB);
  EXPECT_EQ((*children)[1].size, 9);
  EXPECT_EQ((*children)[1].annotations.at("x"), "y");
  // The member "data" is base64 in the document and held decoded in the descriptor.
  EXPECT_EQ((*children)[1].data, "hi");

  Descriptor index = D(kMediaTypeOCIIndex, kA);
  auto entries = DecodeChildren(index, R"({"manifests":[{"mediaType":")" +
                                           std::string(kMediaTypeOCIManifest) + R"(","digest":")" +
                                           kB + R"(","size":1,"platform":{"os":"linux",
      "architecture":"arm","variant":"v7","os.features":["f"]}}]})");
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 1u);
  // Checked before the dereferences below, as a descriptor may come without a platform.
  ASSERT_TRUE((*entries)[0].platform.has_value());
  EXPECT_EQ((*entries)[0].platform->variant, "v7");
  EXPECT_EQ((*entries)[0].platform->os_features, std::vector<std::string>{"f"});
}

// The descriptor's media type says what the document should be, and the document's own members can
// contradict it. The mere presence of a member decides: "layers" set to null or an empty
// "manifests" is enough.
TEST(Documents, WrongKindsAndBadMembers) {
  const std::string m = kMediaTypeOCIManifest, i = kMediaTypeOCIIndex;
  // Put before errors about the document as a whole. The two rows with a member of the wrong JSON
  // type expect the decoder's message without it. The media type in parentheses is the
  // descriptor's, even where the document states another.
  const std::string pre = "children: invalid desc " + kA + ": ";
  struct Case {
    std::string media_type, doc, error;
  } cases[] = {
      {m, R"({"manifests":[]})", pre + "media-type: expected manifest but found index (" + m + ")"},
      {m, R"({"mediaType":")" + i + R"("})",
       pre + "media-type: expected manifest but found index (" + m + ")"},
      {i, R"({"layers":null})", pre + "media-type: expected index but found manifest (" + i + ")"},
      {i, R"({"config":{}})", pre + "media-type: expected index but found manifest (" + i + ")"},
      {i, R"({"mediaType":")" + m + R"("})",
       pre + "media-type: expected index but found manifest (" + i + ")"},
      {m, R"({"fsLayers":[]})", pre + "media-type: schema 1 not supported"},
      {m, "not json", pre + "invalid character in JSON document"},
      {m, R"({"layers":"x"})", "json: cannot unmarshal string into field Manifest.layers of type []Descriptor"},
      {m, R"({"config":{"size":"1"}})",
       "json: cannot unmarshal string into field Manifest.config.size of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = DecodeChildren(D(c.media_type, kA), c.doc);
    EXPECT_THAT(r, FailsWith(c.error));
  }
}

TEST(Documents, ImageConfig) {
  auto c = DecodeImageConfig(R"({"os":"linux","architecture":"amd64",
      "rootfs":{"type":"layers","diff_ids":[")" + kA + R"(",")" + kB + R"("]}})");
  // The order counts: diff IDs must come out as the document lists them.
  EXPECT_THAT(c, IsOkAndHolds(Field(&ImageConfig::diff_ids, ElementsAre(kA, kB))));
  // A string where an array belongs, and then a document that breaks off, must each fail and not
  // give an empty config.
  EXPECT_THAT(DecodeImageConfig(R"({"rootfs":{"diff_ids":"x"}})"), Not(IsOk()));
  EXPECT_THAT(DecodeImageConfig("["), Not(IsOk()));
}

// A manifest is addressed by the digest of its bytes, so the encoder's indentation, member order
// and escaping are all compared exactly; any change to them would give the same manifest another
// digest.
TEST(Documents, ConvertedManifestForm) {
  Manifest m;
  m.schema_version = 2;
  m.media_type = kMediaTypeDockerManifest;
  m.config = D(kMediaTypeDockerConfig, kA);
  m.config.size = 7;
  Descriptor l = D(kMediaTypeDockerLayerGzip, kB);
  l.size = 3;
  l.urls = {"https://example.com/a?x=1&y=<2>"};
  // Given as "b", "a" and expected as "a", "b": annotation keys are written in sorted order.
  l.annotations = {{"b", "x\u2028y"}, {"a", "1"}};
  l.data = "hi";
  l.platform = P("linux", "amd64", "v2");
  m.layers = std::vector<Descriptor>{l};
  // The accented letter is expected as plain UTF-8 and not as an escape, unlike "&", "<", ">" and
  // U+2028 above.
  m.annotations = {{"k", "caf\u00e9 \"q\"\n"}};
  const char* want = R"({
   "schemaVersion": 2,
   "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
   "config": {
      "mediaType": "application/vnd.docker.container.image.v1+json",
      "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": 7
   },
   "layers": [
      {
         "mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip",
         "digest": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
         "size": 3,
         "urls": [
            "https://example.com/a?x=1\u0026y=\u003c2\u003e"
         ],
         "annotations": {
            "a": "1",
            "b": "x\u2028y"
         },
         "data": "aGk=",
         "platform": {
            "architecture": "amd64",
            "os": "linux",
            "variant": "v2"
         }
      }
   ],
   "annotations": {
      "k": "café \"q\"\n"
   }
})";
  EXPECT_EQ(EncodeManifest(m), want);

  // Round trip of a decoded manifest: absent layers stay null, empty ones [].
  auto none = DecodeManifest(R"({"schemaVersion":2,"config":{"mediaType":"a","digest":")" + kA +
                             R"(","size":1}})");
  ASSERT_THAT(none, IsOk());
  // Absent and empty layers encode to different bytes, so decoding must keep them apart; otherwise
  // re-encoding would change the manifest's digest.
  EXPECT_NE(EncodeManifest(*none).find("\"layers\": null"), std::string::npos);
  auto empty = DecodeManifest(R"({"schemaVersion":2,"layers":[]})");
  ASSERT_THAT(empty, IsOk());
  EXPECT_NE(EncodeManifest(*empty).find("\"layers\": []"), std::string::npos);
}

}  // namespace
}  // namespace ctrimg::transfer
