// Tables of ingestion's pure rules: ingest references, label keys and values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"

#include "tests/support/matchers.h"
#include "daemon/labels.h"
#include "oci/media_types.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::testing::HasSubstr;

// These are references to the digests in the shared test support, not copies; the short names keep
// the table rows readable.
const std::string& kA = ::ctrimg::testing::kDigestA;
const std::string& kB = ::ctrimg::testing::kDigestB;
const std::string& kC = ::ctrimg::testing::kDigestC;

using ::ctrimg::testing::D;

// The media type alone picks the prefix of the reference, and the digest follows it. Docker and
// OCI types share a prefix, and foreign, nondistributable and zstd layers are still layers. The
// last row shows that a layer type must match beyond its beginning: "diff.tarx" starts like
// "diff.tar" but ends up as "unknown-".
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
  // A reference name annotation goes between the prefix and the digest, joined by "@", so the
  // digest stays part of the reference.
  Descriptor named = D(kMediaTypeOCIManifest, kA);
  named.annotations["org.opencontainers.image.ref.name"] = "v1.2";
  EXPECT_EQ(IngestRef(named), "manifest-v1.2@" + kA);
}

// Each family of keys has its own counter, starting at 0. Five manifests take m.0 to m.4; the
// index is the sixth child, yet gets plain 0 because nothing before it used that family.
TEST(Labels, ChildKeysCountPerFamily) {
  std::vector<Descriptor> index;
  // The same digest is used five times on purpose: repeated children are not merged, and each
  // keeps its own label.
  for (int i = 0; i < 5; ++i) index.push_back(D(kMediaTypeOCIManifest, kA));
  index.push_back(D(kMediaTypeOCIIndex, kB));
  Labels got = ChildLabels(index);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, "containerd.io/gc.ref.content.m." + std::to_string(i));
    EXPECT_EQ(got[i].second, kA);
  }
  EXPECT_EQ(got[5].first, "containerd.io/gc.ref.content.0");

  // The config family is numbered differently: the first has no number, the second is "config1"
  // without a dot. OCI and Docker configs count together, and the unknown type falls into the
  // plain family.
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

// A port and the brackets of an IPv6 address are left out of the key, while the colons inside the
// brackets stay: "[::1]:5000" and "[::1]" give the same key.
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

  // The value is a sorted, comma-separated set. "z,,a,z" merged with "m" loses the empty item and
  // the second "z" and becomes "a,m,z". An empty repository adds nothing, and "B" sorts before "a"
  // because capitals come first in byte order.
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

TEST(Labels, SizeLimit) {
  std::string key = DistributionSourceKey("registry.example.com");
  // The limit covers key and value together. This key has 54 characters, so a value of 4042 fills
  // the 4096 bytes exactly and passes; one more byte gives the 4097 in the message below.
  EXPECT_THAT(CheckLabelSize(key, std::string(kMaxLabelSize - key.size(), 'r')), IsOk());
  auto err = CheckLabelSize(key, std::string(kMaxLabelSize - key.size() + 1, 'r'));
  ASSERT_THAT(
      err,
      FailsWith(ErrorClass::kInvalidArgument,
                "label key and value length (4097 bytes) greater than maximum size (4096 bytes), "
                "key: containerd.io/distribution.source.registry.example.com: invalid argument"));
  // 100 + 4000 bytes is over the limit, and the message shows just the first 64 characters of the
  // key.
  std::string long_key(100, 'k');
  auto cut = CheckLabelSize(long_key, std::string(4000, 'v'));
  EXPECT_THAT(cut, FailsWith(HasSubstr("key: " + std::string(64, 'k') + ": invalid")));
}

}  // namespace
}  // namespace ctrimg::transfer
