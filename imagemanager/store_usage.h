// What the store of a namespace holds, read once for the disk usage and the
// measurement of a prune: its blobs with their labels, the snapshots of the
// snapshotters looked at with their usage, and the ingests in progress.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/connection.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "imagemanager/containerd.h"

namespace ctrimg {

struct StoredBlob {
  int64_t size = 0;
  std::map<std::string, std::string> labels;
};

struct StoredSnapshot {
  std::string parent;
  int64_t usage = 0;
};

// (snapshotter, key)
using SnapshotRef = std::pair<std::string, std::string>;

struct StoreUsage {
  std::map<std::string, StoredBlob> blobs;  // by digest
  std::map<SnapshotRef, StoredSnapshot> snapshots;
  DiskUsageTotals totals;
  std::vector<std::string> snapshotters;
};

// The snapshots that the config `config` names for each snapshotter
// ("containerd.io/gc.ref.snapshot.SNAPSHOTTER" labels).
std::vector<SnapshotRef> SnapshotsNamedBy(const StoredBlob& config);

// An ingest in progress: its reference and the bytes it holds.
struct StoredIngest {
  std::string ref;
  int64_t bytes = 0;
};

// The ingests that no live lease holds (those of an interrupted pull, of an
// import killed midway), which nothing will commit. Asks ListStatuses
// first, then Leases List and the resources of each lease that has not
// expired ("containerd.io/gc.expire" in the past; one that does not parse
// counts as live), so that an ingest begun meanwhile is seen with its
// lease. Fails with the daemon's error.
Result<std::vector<StoredIngest>> UnleasedIngests(const DaemonConnection& d, const RequestContext& rc);

// Content List, ListStatuses, and for the namespace's default snapshotter
// and every one named by a blob's snapshot label, Snapshots List and a
// Usage per snapshot. A snapshotter named only by a label that the daemon
// does not serve is passed over. Fails with the daemon's error.
Result<StoreUsage> ReadStoreUsage(const DaemonConnection& d, const RequestContext& rc);

}  // namespace ctrimg
