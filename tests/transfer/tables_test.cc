// Tables of the pure rules of a pull: platforms, ingest references, label
// keys and values, chain IDs, document decoding and the converted manifest.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/unpack/chain_id.h"
#include "transfer/registry/resolver.h"
#include "transfer/content/labels.h"
#include "transfer/oci/media_types.h"
#include "transfer/oci/oci_document.h"
#include "transfer/oci/platform.h"
#include "transfer/unpack/snapshotter.h"

namespace ctrimg::transfer {
namespace {

// Well-formed digests of 64 hex digits. ChainID hashes them as text, so the chain digests expected
// below hold only for these exact strings.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kC = "sha256:" + std::string(64, 'c');

Platform P(std::string os, std::string arch, std::string variant = "") {
  Platform p;
  p.os = std::move(os);
  p.architecture = std::move(arch);
  p.variant = std::move(variant);
  return p;
}

Descriptor D(std::string mt, std::string digest) {
  Descriptor d;
  d.media_type = std::move(mt);
  d.digest = std::move(digest);
  return d;
}

// Names are folded to lower case and aliases replaced, and an empty OS comes out as linux. A
// variant that adds nothing to the architecture is dropped: macos/aarch64/v8 becomes darwin/arm64.
// For 32-bit arm one is filled in instead, v7 when none is given and v6 for armel.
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
    SCOPED_TRACE(c.in.os + "/" + c.in.architecture + "/" + c.in.variant);
    Platform n = Normalize(c.in);
    EXPECT_EQ(n.os, c.os);
    EXPECT_EQ(n.architecture, c.arch);
    EXPECT_EQ(n.variant, c.variant);
  }
}

// A lower rank is preferred, and no rank means no match. Aliases and v1 rank like plain amd64, so
// raw spellings may be passed in. v2 and v3 get no rank, because code built for them may use
// instructions that a plain amd64 machine lacks.
TEST(Platform, DefaultMatcherPrefersAmd64Then386) {
  PlatformMatcher m = PlatformMatcher::Default();
  struct Case {
    Platform p;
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
    EXPECT_EQ(m.Match(c.p), c.rank.has_value());
  }
  Platform with_version = P("linux", "amd64");
  with_version.os_version = "10.0";
  with_version.os_features = {"sse4"};
  EXPECT_TRUE(m.Match(with_version));
}

// Docker and OCI names of one kind share a prefix, and foreign and zstd layers count as layers.
// The tarx row starts like a Docker layer type but must fall to unknown, so a test of the
// beginning alone is not enough.
TEST(MediaTypes, IngestRefTable) {
  struct Case {
    std::string media_type, want;
  } cases[] = {
      {kMediaTypeDockerManifest, "manifest-" + kA},
      {kMediaTypeOCIManifest, "manifest-" + kA},
      {kMediaTypeDockerManifestList, "index-" + kA},
      {kMediaTypeOCIIndex, "index-" + kA},
      {kMediaTypeOCILayerGzip, "layer-" + kA},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", "layer-" + kA},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", "layer-" + kA},
      {"application/vnd.docker.image.rootfs.diff.tar+zstd", "layer-" + kA},
      {kMediaTypeOCIConfig, "config-" + kA},
      {kMediaTypeDockerConfig, "config-" + kA},
      {kMediaTypeCRIUCheckpoint, "config-" + kA},
      {kMediaTypeCheckpointConfig, "config-" + kA},
      {kMediaTypeOctetStream, "unknown-" + kA},
      {"application/vnd.docker.image.rootfs.diff.tarx", "unknown-" + kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    EXPECT_EQ(IngestRef(D(c.media_type, kA)), c.want);
  }
  // A ref name goes between prefix and digest. The digest stays, so that two contents under one
  // name keep different refs.
  Descriptor named = D(kMediaTypeOCIManifest, kA);
  named.annotations["org.opencontainers.image.ref.name"] = "v1.2";
  EXPECT_EQ(IngestRef(named), "manifest-v1.2@" + kA);
}

TEST(Labels, ChildKeysCountPerFamily) {
  std::vector<Descriptor> index;
  for (int i = 0; i < 5; ++i) index.push_back(D(kMediaTypeOCIManifest, kA));
  index.push_back(D(kMediaTypeOCIIndex, kB));
  Labels got = ChildLabels(index);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, "containerd.io/gc.ref.content.m." + std::to_string(i));
    EXPECT_EQ(got[i].second, kA);
  }
  EXPECT_EQ(got[5].first, "containerd.io/gc.ref.content.0");

  // Both config types share one family, whose first key has no number and whose second is config1.
  // The octet-stream child, fifth in the list, is number 0 of the family without a letter.
  Labels manifest = ChildLabels({D(kMediaTypeOCIConfig, kA), D(kMediaTypeOCILayerGzip, kB),
                                 D(kMediaTypeOCILayerGzip, kC), D(kMediaTypeDockerConfig, kC),
                                 D(kMediaTypeOctetStream, kB)});
  Labels want = {{"containerd.io/gc.ref.content.config", kA},
                 {"containerd.io/gc.ref.content.l.0", kB},
                 {"containerd.io/gc.ref.content.l.1", kC},
                 {"containerd.io/gc.ref.content.config1", kC},
                 {"containerd.io/gc.ref.content.0", kB}};
  EXPECT_EQ(manifest, want);
}

// The key takes the host without its port, and an IPv6 address also loses its brackets. Colons
// inside the brackets must not be taken for the start of a port: [::1]:5000 and [::1] give the
// same key.
TEST(Labels, DistributionSource) {
  struct KeyCase {
    std::string host, key;
  } keys[] = {
      {"registry.example.com", "containerd.io/distribution.source.registry.example.com"},
      {"127.0.0.1:5000", "containerd.io/distribution.source.127.0.0.1"},
      {"[::1]:5000", "containerd.io/distribution.source.::1"},
      {"[::1]", "containerd.io/distribution.source.::1"},
      {"localhost", "containerd.io/distribution.source.localhost"},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(DistributionSourceKey(c.host), c.key) << c.host;

  // The value is a comma-separated set. Merging m into z,,a,z drops the empty element and the
  // second z and sorts the rest to a,m,z. An empty repository adds nothing, and B stays ahead of
  // a, as byte order has it.
  struct ValueCase {
    std::string existing, repo, want;
  } values[] = {
      {"", "library/alpine", "library/alpine"},
      {"library/alpine", "library/alpine", "library/alpine"},
      {"library/busybox", "library/alpine", "library/alpine,library/busybox"},
      {"z,,a,z", "m", "a,m,z"},
      {"B,a", "", "B,a"},
  };
  for (const ValueCase& c : values) {
    EXPECT_EQ(MergeDistributionSource(c.existing, c.repo), c.want) << c.existing;
  }
}

// The limit covers key and value together. This key has 54 characters, so a value of 4042 reaches
// 4096 and passes, and one more gives the 4097 in the message.
TEST(Labels, SizeLimit) {
  std::string key = DistributionSourceKey("registry.example.com");
  EXPECT_TRUE(CheckLabelSize(key, std::string(kMaxLabelSize - key.size(), 'r')).ok());
  auto err = CheckLabelSize(key, std::string(kMaxLabelSize - key.size() + 1, 'r'));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text(),
            "label key and value length (4097 bytes) greater than maximum size (4096 bytes), "
            "key: containerd.io/distribution.source.registry.example.com: invalid argument");
  EXPECT_TRUE(is(err.error(), ErrorClass::kInvalidArgument));
  // 100 and 4000 exceed the limit by 4. The message shows just 64 characters of the key; finding
  // the colon right after them proves the cut, since an uncut key would have another k there.
  std::string long_key(100, 'k');
  auto cut = CheckLabelSize(long_key, std::string(4000, 'v'));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().text().find("key: " + std::string(64, 'k') + ": invalid"),
            std::string::npos);
}

// A chain ID names a layer with everything below it. One layer gives its own digest unhashed; from
// the second on, the ID so far and the next digest, joined by a space, are hashed. Three digests
// thus take two hashing steps, the second starting from the ID of kA and kB.
TEST(ChainID, Table) {
  EXPECT_EQ(ChainID(std::vector<std::string>{}), "");
  EXPECT_EQ(ChainID(std::vector<std::string>{kA}), kA);
  EXPECT_EQ(ChainID(std::vector<std::string>{kA, kB}),
            "sha256:ccd722928bd92476ba1745586fed6e45a102504185ad88cd89e01ff116fd146c");
  EXPECT_EQ(ChainID(std::vector<std::string>{kA, kB, kC}),
            "sha256:c1377126441fb2f5ec2c21ae2a60255331d639e830f0ee1b40a36e52d4c40588");
  EXPECT_EQ(Sha256Digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// An empty error marks a valid name. The pattern wants single separators between runs of letters
// and digits: a..b has two in a row, -a starts with one. The empty name would fail the pattern
// too, yet expects its own message, so that check comes first.
TEST(Snapshotter, IdentifierRule) {
  struct Case {
    std::string name, error;
  } cases[] = {
      {"moby", ""},
      {"k8s.io", ""},
      {"a-b_c.d9", ""},
      {std::string(76, 'a'), ""},
      {"", "identifier must not be empty: invalid argument"},
      {std::string(77, 'a'), "identifier \"" + std::string(77, 'a') +
                                 "\" greater than maximum length (76 characters): invalid argument"},
      {"a..b", "identifier \"a..b\" must match ^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$: "
               "invalid argument"},
      {"-a", "identifier \"-a\" must match ^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$: "
             "invalid argument"},
      {"a/b", "identifier \"a/b\" must match ^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$: "
              "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateIdentifier(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(is(r.error(), ErrorClass::kInvalidArgument));
    }
  }
}

TEST(Snapshotter, ExtractionKeyAndLabels) {
  // The number has one to nine digits without leading zeros, and the four characters after it are
  // of the URL-safe base64 alphabet. The digest holds no regex metacharacters and needs no
  // escaping.
  std::regex form("extract-([0-9]|[1-9][0-9]{1,8})-[A-Za-z0-9_-]{4} " + kA);
  std::string k1 = ExtractionKey(kA), k2 = ExtractionKey(kA);
  EXPECT_TRUE(std::regex_match(k1, form)) << k1;
  EXPECT_NE(k1, k2);

  // Annotations pass on only under containerd.io/snapshot/ with its final slash, which leaves out
  // snapshotter. The layer's own snapshot.ref gives way to the chain ID passed in.
  Descriptor layer = D(kMediaTypeOCILayerGzip, kB);
  layer.annotations = {{"containerd.io/snapshot/remote", "yes"},
                       {"containerd.io/snapshot.ref", "overridden"},
                       {"containerd.io/snapshotter", "not inherited"},
                       {"org.opencontainers.image.title", "x"}};
  std::map<std::string, std::string> want = {{"containerd.io/snapshot/remote", "yes"},
                                             {"containerd.io/snapshot.ref", kC}};
  EXPECT_EQ(SnapshotLabels(layer, kC), want);
}

// The config comes first, then the layers in order. Neither document states its own mediaType, so
// the descriptor's type decides how each is read.
TEST(Documents, ChildrenOfManifestAndIndex) {
  Descriptor manifest = D(kMediaTypeOCIManifest, kA);
  auto children = DecodeChildren(manifest, R"({"schemaVersion":2,
      "config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + kB +
                                                 R"(","size":5},
      "layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
                                                 kC + R"(","size":9,
                 "annotations":{"x":"y"},"urls":["https://a/b"],"data":"aGk="}]})");
  ASSERT_TRUE(children.ok()) << children.error().text();
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].digest, kB);
  EXPECT_EQ((*children)[1].size, 9);
  EXPECT_EQ((*children)[1].annotations.at("x"), "y");
  EXPECT_EQ((*children)[1].data, "hi");

  Descriptor index = D(kMediaTypeOCIIndex, kA);
  auto entries = DecodeChildren(index, R"({"manifests":[{"mediaType":")" +
                                           std::string(kMediaTypeOCIManifest) + R"(","digest":")" +
                                           kB + R"(","size":1,"platform":{"os":"linux",
      "architecture":"arm","variant":"v7","os.features":["f"]}}]})");
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE((*entries)[0].platform.has_value());
  EXPECT_EQ((*entries)[0].platform->variant, "v7");
  EXPECT_EQ((*entries)[0].platform->os_features, std::vector<std::string>{"f"});
}

// A member's presence gives a document away as the other kind, whatever it holds: manifests with
// an empty list, layers with null. A contradicting mediaType counts as well. The last two rows are
// right in kind but wrong in type; their errors name the member's path and lack the children
// prefix.
TEST(Documents, WrongKindsAndBadMembers) {
  const std::string m = kMediaTypeOCIManifest, i = kMediaTypeOCIIndex;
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
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Documents, ImageConfig) {
  auto c = DecodeImageConfig(R"({"os":"linux","architecture":"amd64",
      "rootfs":{"type":"layers","diff_ids":[")" + kA + R"(",")" + kB + R"("]}})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->diff_ids, (std::vector<std::string>{kA, kB}));
  EXPECT_FALSE(DecodeImageConfig(R"({"rootfs":{"diff_ids":"x"}})").ok());
  EXPECT_FALSE(DecodeImageConfig("[").ok());
}

// The output is compared byte for byte, since a manifest is addressed by the digest of its bytes:
// one changed space would give it another name. Annotations are sorted by key, so a is written
// before b although it is listed second below.
TEST(Documents, ConvertedManifestForm) {
  Manifest m;
  m.schema_version = 2;
  m.media_type = kMediaTypeDockerManifest;
  m.config = D(kMediaTypeDockerConfig, kA);
  m.config.size = 7;
  Descriptor l = D(kMediaTypeDockerLayerGzip, kB);
  l.size = 3;
  l.urls = {"https://example.com/a?x=1&y=<2>"};
  l.annotations = {{"b", "x\u2028y"}, {"a", "1"}};
  l.data = "hi";
  l.platform = P("linux", "amd64", "v2");
  m.layers = std::vector<Descriptor>{l};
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
  ASSERT_TRUE(none.ok());
  EXPECT_NE(EncodeManifest(*none).find("\"layers\": null"), std::string::npos);
  auto empty = DecodeManifest(R"({"schemaVersion":2,"layers":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(EncodeManifest(*empty).find("\"layers\": []"), std::string::npos);
}

}  // namespace
}  // namespace ctrimg::transfer
