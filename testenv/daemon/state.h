// What the stand-in daemon holds, per namespace, and where it keeps it on
// disk. All records are guarded by DaemonState::mu; the bytes of an ingest
// belong to the one writer that holds it open.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>

#include "base/errors.h"
#include "containers.pb.h"
#include "images.pb.h"
#include "leases.pb.h"
#include "snapshots.pb.h"
#include "oci/digest.h"

namespace ctrimg::testenv::internal {

namespace images_v1 = ::containerd::services::images::v1;
namespace leases_v1 = ::containerd::services::leases::v1;
namespace snapshots_v1 = ::containerd::services::snapshots::v1;
namespace containers_v1 = ::containerd::services::containers::v1;

using ::ctrimg::transfer::Sha256;
using ::ctrimg::transfer::Sha256Digest;
using Labels = std::map<std::string, std::string>;
using google::protobuf::Timestamp;

Timestamp Now();

struct BlobRecord {
  std::int64_t size = 0;
  Timestamp created_at, updated_at;
  Labels labels;
};

// Bytes held under a write reference. The metadata fields are guarded by
// DaemonState::mu; the data file, `hash` and the writes to `offset` belong to the
// writer that holds the ingest open.
struct Ingest {
  std::string ref;
  std::string dir;  // holds the "data" file
  std::int64_t total = 0;
  std::string expected;
  Timestamp started_at;
  bool open = false;

  std::atomic<std::int64_t> offset{0};
  std::atomic<std::int64_t> updated_ns{0};  // updated_at, nanoseconds since the epoch
  // The digest of the bytes held, kept as they arrive; empty after a restart
  // until the writer rebuilds it once from the file.
  std::optional<Sha256> hash;

  std::string DataPath() const { return dir + "/data"; }
};

struct SnapshotRecord {
  std::string parent;
  snapshots_v1::Kind kind = snapshots_v1::ACTIVE;
  Labels labels;
  Timestamp created_at, updated_at;
  std::string dir;  // this snapshot's own changes live in dir + "/fs"
  std::uint64_t seq = 0;  // creation order
};

struct NamespaceState {
  Labels labels;
  std::vector<images_v1::Image> images;  // insertion order
  std::vector<leases_v1::Lease> leases;  // insertion order
  std::map<std::string, BlobRecord> blobs;  // by digest
  std::map<std::string, std::shared_ptr<Ingest>> ingests;  // by ref
  // snapshotter → key (active) or name (committed) → record
  std::map<std::string, std::map<std::string, SnapshotRecord>> snapshots;
  // lease ID → what it holds: (type, id), type "content", "ingests" or
  // "snapshots/SNAPSHOTTER"
  std::map<std::string, std::set<std::pair<std::string, std::string>>> lease_resources;
  std::vector<containers_v1::Container> containers;  // insertion order
};

// What one garbage collection freed.
struct GcRun {
  struct Freed {
    std::string ns, kind, name;  // kind "blob" or "snapshots/SNAPSHOTTER"
    std::int64_t bytes = 0;      // a blob's file, a snapshot's own files
  };
  Timestamp at;
  std::vector<Freed> freed;
  std::int64_t blob_bytes = 0;      // of blob files removed from disk
  std::int64_t snapshot_bytes = 0;  // of snapshot directories removed
};

class DaemonState {
 public:
  // `root` holds blobs/, ingest/, snapshots/ and, when `durable`, the
  // metadata file.
  DaemonState(std::string root, bool durable);

  // Creates the directories and, when durable, loads what an earlier daemon
  // left there.
  Result<void> Open();

  mutable std::mutex mu;
  std::map<std::string, NamespaceState> namespaces;  // guarded by mu

  // The namespace, created on first use (mu held).
  NamespaceState& Ensure(const std::string& ns);
  // The namespace or nullptr (mu held).
  NamespaceState* Find(const std::string& ns);
  const NamespaceState* Find(const std::string& ns) const;

  // Writes the metadata atomically when durable (mu held). A failure is
  // answered as INTERNAL; the change stays in memory.
  grpc::Status Save();

  // Adds the resource to `lease` of `ns` when the lease exists (mu held): what a
  // request carrying the lease writes or prepares stays while the lease does.
  void HoldUnderLease(NamespaceState& ns, const std::string& lease, std::string type,
                      std::string id);

  // The ingest `ref` of `ns` is committed or aborted (mu held): no lease
  // holds it any more, as the daemon drops an ingest from its leases then.
  void ReleaseIngest(NamespaceState& ns, const std::string& ref);

  // Whether some namespace holds a record of the blob (mu held): its file
  // stays until none does.
  bool BlobHeld(const std::string& digest) const;

  // The last collection, kept with the metadata (guarded by mu).
  std::optional<GcRun> last_gc;

  bool durable() const { return durable_; }
  // Where a committed blob lives (shared by all namespaces).
  std::string BlobPath(const std::string& digest) const;
  // A fresh directory for an ingest or a snapshot (mu held).
  Result<std::string> NewDir(const std::string& kind);
  std::uint64_t NextSeq() { return next_seq_++; }  // mu held

 private:
  Result<void> Load();
  std::string root_;
  bool durable_;
  std::uint64_t next_id_ = 1;   // directory names; guarded by mu
  std::uint64_t next_seq_ = 1;  // guarded by mu
};

}  // namespace ctrimg::testenv::internal
