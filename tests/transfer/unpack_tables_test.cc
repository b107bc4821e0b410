// Tables of unpacking's pure rules: chain IDs, snapshotter names, extraction
// keys and snapshot labels.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"

#include "tests/support/matchers.h"
#include "oci/media_types.h"
#include "transfer/chain_id.h"
#include "daemon/snapshotter.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;

const std::string& kA = ::ctrimg::testing::kDigestA;
const std::string& kB = ::ctrimg::testing::kDigestB;
const std::string& kC = ::ctrimg::testing::kDigestC;

using ::ctrimg::testing::D;

// No layers give an empty chain ID, and a single layer's chain ID is its diff ID unhashed. From
// the second layer on, each step hashes the chain so far together with the next diff ID, so the
// order of the layers matters.
TEST(ChainID, Table) {
  EXPECT_EQ(ChainID(std::vector<std::string>{}), "");
  EXPECT_EQ(ChainID(std::vector<std::string>{kA}), kA);
  EXPECT_EQ(ChainID(std::vector<std::string>{kA, kB}),
            "sha256:ccd722928bd92476ba1745586fed6e45a102504185ad88cd89e01ff116fd146c");
  EXPECT_EQ(ChainID(std::vector<std::string>{kA, kB, kC}),
            "sha256:c1377126441fb2f5ec2c21ae2a60255331d639e830f0ee1b40a36e52d4c40588");
}

// Empty and overlong names have messages of their own; 76 characters pass and 77 do not. The
// pattern wants single separators between alphanumeric runs: "a..b" has two in a row, "-a" starts
// with one, and "/" is not a separator at all.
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
    // An empty error in the table stands for a name that is accepted.
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, FailsWith(ErrorClass::kInvalidArgument, c.error));
    }
  }
}

TEST(Snapshotter, ExtractionKeyAndLabels) {
  // The key is a number of up to nine digits without leading zeros, four URL-safe characters, a
  // space and the chain ID.
  std::regex form("extract-([0-9]|[1-9][0-9]{1,8})-[A-Za-z0-9_-]{4} " + kA);
  std::string k1 = ExtractionKey(kA), k2 = ExtractionKey(kA);
  EXPECT_TRUE(std::regex_match(k1, form)) << k1;
  // Two keys for the same chain differ, so two extractions of it do not share a snapshot name.
  EXPECT_NE(k1, k2);

  Descriptor layer = D(kMediaTypeOCILayerGzip, kB);
  // Only annotations under "containerd.io/snapshot/" or "containerd.io/snapshot." are candidates;
  // "containerd.io/snapshotter" merely starts alike and is dropped.
  layer.annotations = {{"containerd.io/snapshot/remote", "yes"},
                       {"containerd.io/snapshot.ref", "overridden"},
                       {"containerd.io/snapshotter", "not inherited"},
                       {"org.opencontainers.image.title", "x"}};
  // The reference passed in, kC, wins over the annotation of the same key, and the layer's own
  // digest kB does not appear.
  std::map<std::string, std::string> want = {{"containerd.io/snapshot/remote", "yes"},
                                             {"containerd.io/snapshot.ref", kC}};
  EXPECT_EQ(SnapshotLabels(layer, kC), want);
}

}  // namespace
}  // namespace ctrimg::transfer
