// Snapshot directories: the mounts that describe them, finding them again
// from mounts, and flattening a chain of them into one tree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "base/errors.h"
#include "testenv/daemon/state.h"
#include "types.pb.h"

namespace ctrimg::testenv::internal {

// The mounts that Prepare answers for `r` (a snapshot of `snaps`).
std::vector<containerd::types::Mount> MountsOf(const std::map<std::string, SnapshotRecord>& snaps,
                                               const std::string& snapshotter,
                                               const SnapshotRecord& r);

// The directory that receives a layer applied onto `mounts`: the "fs"
// directory of an active snapshot of `ns`, or an error when the mounts name
// none (mu held).
Result<std::string> ApplyTargetOf(const NamespaceState& ns,
                                  const google::protobuf::RepeatedPtrField<containerd::types::Mount>& mounts);

// The change directories of the snapshot `key` and its parents, base first
// (mu held). NOT_FOUND class when a snapshot of the chain is missing.
Result<std::vector<std::string>> ChainOf(const NamespaceState& ns, const std::string& snapshotter,
                                         const std::string& key);

// Lays the change directories (base first) over each other into `dest`,
// applying whiteouts: ".wh.NAME" removes NAME of the layers below, and
// ".wh..wh..opq" empties its directory of what the layers below put there.
// Symbolic links are copied as links and never followed.
Result<void> FlattenLayers(const std::vector<std::string>& dirs, const std::string& dest);

}  // namespace ctrimg::testenv::internal
