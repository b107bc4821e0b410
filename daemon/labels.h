// Labels that a pull sets on blobs and snapshots in the daemon.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer {

inline constexpr char kLabelChildConfig[] = "containerd.io/gc.ref.content.config";
inline constexpr char kLabelChildManifest[] = "containerd.io/gc.ref.content.m.";
inline constexpr char kLabelChildLayer[] = "containerd.io/gc.ref.content.l.";
inline constexpr char kLabelChildOther[] = "containerd.io/gc.ref.content.";
inline constexpr char kLabelDistributionSource[] = "containerd.io/distribution.source";
inline constexpr char kLabelUncompressed[] = "containerd.io/uncompressed";
inline constexpr char kLabelSnapshotRef[] = "containerd.io/snapshot.ref";
inline constexpr char kLabelSnapshotPrefix[] = "containerd.io/snapshot/";
inline constexpr char kLabelGCSnapshotPrefix[] = "containerd.io/gc.ref.snapshot.";
inline constexpr char kLabelExpire[] = "containerd.io/gc.expire";
inline constexpr char kLabelDefaultSnapshotter[] = "containerd.io/defaults/snapshotter";

// The longest key plus value the daemon accepts for one label.
inline constexpr size_t kMaxLabelSize = 4096;

using Labels = std::vector<std::pair<std::string, std::string>>;

// One reference label per child, in the children's order: the key of the
// child's family (config, manifest, layer, anything else) with the family's
// counter, the value the child's digest. A key that does not end in "." gets
// its counter only from the second child of its family on.
Labels ChildLabels(const std::vector<Descriptor>& children);

// "containerd.io/distribution.source.HOST" for a registry host written with
// an optional port and optional IPv6 brackets; both are dropped.
std::string DistributionSourceKey(std::string_view host);

// The repositories of an existing label value plus `repository`, sorted,
// without duplicates or empty entries, joined by ",".
std::string MergeDistributionSource(std::string_view existing, std::string_view repository);

// Refuses a label whose key and value together exceed kMaxLabelSize with
// "label key and value length (%d bytes) greater than maximum size (%d
// bytes), key: %s: invalid argument", the key cut to 64 bytes.
Result<void> CheckLabelSize(std::string_view key, std::string_view value);

// "NANOS-XXXX": the nanosecond within the current second and 3 secure
// random bytes in URL-safe base64. Unique enough for a key that lives for
// one request exchange.
std::string UniquePart();

}  // namespace ctrimg::transfer
