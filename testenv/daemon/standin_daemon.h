// A stand-in for the containerd daemon: a gRPC server over the project's own
// wire definitions, on a Unix socket and in-process, for tests and for the
// offline demonstration. It keeps images, leases, namespaces, content,
// snapshots and layer application the way the real daemon answers them where
// the client depends on it (status classes, offsets, digests, labels), and it
// records every call so that tests can check what the client sent.
//
// Every call, whatever its service, first passes one common entry: it is
// recorded, then delayed and answered with an injected status if a test asked
// for that, then its "containerd-namespace" header is checked (missing:
// FAILED_PRECONDITION, breaking the identifier rule: INVALID_ARGUMENT).
//
// Thread-safe: every method may be called from any thread while the daemon
// serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "base/errors.h"
#include "containers.pb.h"
#include "images.pb.h"
#include "leases.pb.h"
#include "snapshots.pb.h"

namespace ctrimg::testenv {

struct DaemonOptions {
  std::string socket_path;  // Unix socket to listen on (required)
  // Where blobs, ingests, snapshots and (when given) the metadata live. Empty:
  // a fresh temporary directory, removed on Stop; nothing then outlives the
  // process. Given: every change of the metadata is written there atomically,
  // commits are synced, and a later daemon on the same directory finds it all.
  std::string state_dir;
  std::set<std::string> snapshotters = {"overlayfs", "native"};
  // A Prepare whose "containerd.io/snapshot.ref" label names a committed
  // snapshot answers ALREADY_EXISTS, as a real daemon commonly does. False:
  // such a Prepare is accepted like any other.
  bool prepare_refuses_existing_ref = true;
  // Namespace labels set at start (namespace → labels); the namespaces are
  // created.
  std::map<std::string, std::map<std::string, std::string>> namespace_labels;
  // How often the garbage collector looks for work; a tick collects only
  // when something was deleted since the last collection or a lease has
  // expired. Zero: no timer (a synchronous image or lease delete still
  // collects before it answers, and CollectGarbage does at once).
  std::chrono::milliseconds gc_interval{0};
};

// One recorded request. Unary calls and server streams give one entry each.
// A Write stream gives one entry per message it receives, all with the same
// `stream_id`, numbered by `stream_index` from 0 (the message that opened the
// stream). The `data` bytes of Write messages are not kept: the recorded
// message has them cleared and `data_bytes` tells how many there were.
struct RecordedCall {
  std::string method;  // full path, "/containerd.services.images.v1.Images/List"
  std::multimap<std::string, std::string> metadata;  // request headers
  std::string ns, lease;  // "containerd-namespace", "containerd-lease" ("" if absent)
  std::string request;    // the decoded request message, protobuf text format (one line)
  std::shared_ptr<google::protobuf::Message> message;  // the decoded request itself
  std::uint64_t stream_id = 0;  // the same for every message of one stream
  int stream_index = 0;         // 0 for the first (or only) message
  std::size_t data_bytes = 0;   // length of the `data` field, which is not recorded
};

// A stored blob, as the content service of one namespace holds it.
struct BlobInfo {
  std::string digest;
  std::int64_t size = 0;
  std::map<std::string, std::string> labels;
};

// An ingest: the bytes held under a write reference before their commit.
struct IngestInfo {
  std::string ref;
  std::int64_t offset = 0;  // bytes held
  std::int64_t total = 0;   // as the writer announced it (0: not announced)
  std::string expected;     // as the writer announced it
  bool open = false;        // a writer holds the reference right now
};

// A snapshot of one snapshotter of a namespace.
struct SnapshotInfo {
  std::string name;    // the key of an active snapshot, the name of a committed one
  std::string parent;  // the committed snapshot below ("" for none)
  containerd::services::snapshots::v1::Kind kind =
      containerd::services::snapshots::v1::UNKNOWN;
  std::map<std::string, std::string> labels;
  std::string dir;  // the directory that holds this snapshot's own changes
};

// What one garbage collection freed: each blob record (per namespace) and
// snapshot it swept, and the bytes that left the disk.
struct GcReport {
  struct Freed {
    std::string ns;
    std::string kind;  // "blob" or "snapshots/SNAPSHOTTER"
    std::string name;  // the digest or the snapshot's key
    std::int64_t bytes = 0;
  };
  std::vector<Freed> freed;
  std::int64_t blob_bytes = 0;      // blob files deleted (a file shared by
                                    // namespaces goes with the last record)
  std::int64_t snapshot_bytes = 0;  // snapshot directories deleted
};

// The Inspect report of the state directory that a daemon left, read without
// serving.
Result<std::string> InspectStateDir(const std::string& state_dir);

class StandinDaemon {
 public:
  // Starts serving on opts.socket_path, whose folder must exist (it is not
  // created). Aborts the process with a clear message on failure (for tests);
  // TryStart reports the failure instead.
  static std::unique_ptr<StandinDaemon> Start(DaemonOptions opts);
  static Result<std::unique_ptr<StandinDaemon>> TryStart(DaemonOptions opts);
  ~StandinDaemon();  // Stop()

  // Stops serving: calls in flight are cancelled after a short grace period,
  // delayed calls end at once, the socket file is removed, and a temporary
  // state directory is deleted. Idempotent.
  void Stop();

  // A channel to this server that bypasses the socket (same services, same
  // common entry, same 16 MiB message limits).
  std::shared_ptr<grpc::Channel> InProcessChannel();
  const std::string& socket_path() const;
  const std::string& state_dir() const;

  // --- Faults and delays on demand. `method` is a full method path.
  // Answer the next `count` calls of `method` with this status (count < 0:
  // every call), after they are recorded and before anything else is done.
  // For a Write stream the status ends the stream at its first message.
  void InjectStatus(const std::string& method, grpc::StatusCode code, std::string message,
                    int count = 1);
  // Hold the next `count` calls of `method` (count < 0: every call) for
  // `delay` before they are served; Stop and a cancelled call end the wait.
  void DelayCalls(const std::string& method, std::chrono::milliseconds delay, int count = 1);
  // Drop every fault and delay that has not been used up yet.
  void ClearFaults();

  // Named faults of the pull's calls (count < 0: every call; each may be
  // combined with the others):
  // The next `count` Prepare calls answer ALREADY_EXISTS (nothing is
  // created). Stat then answers by the real state, or, with
  // `stat_not_found`, the next `count` Stat calls answer NOT_FOUND.
  void FailPrepareWithAlreadyExists(int count, bool stat_not_found = false);
  // The next `count` Apply calls extract the layer as usual but report a
  // digest that is not the layer's.
  void ReportWrongDiffDigest(int count = 1);
  // The next `count` Write streams are refused at their first message with
  // UNAVAILABLE, as when another writer holds the reference.
  void RefuseWriteOpens(int count);
  // The next `count` Write streams end with `code` once they have received
  // `after_bytes` bytes of data; those bytes stay in the ingest, so a later
  // writer resumes after them.
  void CutWriteStreams(std::int64_t after_bytes, int count = 1,
                       grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);
  // The next `count` Lease Create calls create (and answer) the lease under
  // `id` instead of the ID asked for, as a daemon that picks IDs itself.
  void AnswerLeaseID(std::string id, int count = 1);
  // The next `count` successful commits of a Write stream store the blob as
  // usual but answer with a size one byte larger (kSize) or with another
  // digest (kDigest) than the blob's.
  enum class CommitMisreport { kSize, kDigest };
  void MisreportCommits(CommitMisreport what, int count = 1);
  // The next `count` WRITE messages with data keep all but their last byte
  // and answer with the offset so reached: a short write.
  void ShortenWrites(int count = 1);
  // The next `count` snapshot Remove calls fail with `code` and remove nothing.
  void FailRemove(int count = 1, grpc::StatusCode code = grpc::StatusCode::UNKNOWN,
                  std::string message = "failed to remove snapshot");

  // --- Garbage collection.
  // Runs one collection now, as a synchronous delete does, and tells what it
  // freed.
  GcReport CollectGarbage();

  // --- The request log.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;
  void ClearCalls();

  // --- State, for tests to arrange and inspect.
  // Replaces the labels of `ns`, creating the namespace.
  void SetNamespaceLabels(const std::string& ns, std::map<std::string, std::string> labels);
  // Namespaces in existence, in name order.
  std::vector<std::string> Namespaces() const;
  // Images and leases of `ns` in insertion order (empty for an unknown namespace).
  std::vector<containerd::services::images::v1::Image> Images(const std::string& ns) const;
  std::vector<containerd::services::leases::v1::Lease> Leases(const std::string& ns) const;
  // Stores the image (or lease) as given, replacing one of the same name (or
  // ID) in place; creates the namespace.
  void PutImage(const std::string& ns, const containerd::services::images::v1::Image& img);
  void PutLease(const std::string& ns, const containerd::services::leases::v1::Lease& lease);
  // Stores a container record (replacing one of the same ID), as the daemon
  // holds what a runtime client created; Containers List answers them.
  void PutContainer(const std::string& ns,
                    const containerd::services::containers::v1::Container& c);
  // What lease `id` of `ns` holds, as (type, id) pairs in order.
  std::vector<std::pair<std::string, std::string>> LeaseResources(const std::string& ns,
                                                                  const std::string& id) const;

  // Blobs of `ns` in digest order; one blob or nullopt.
  std::vector<BlobInfo> Blobs(const std::string& ns) const;
  std::optional<BlobInfo> Blob(const std::string& ns, const std::string& digest) const;
  // Where a committed blob's bytes are (the file may be shared by namespaces).
  std::string BlobPath(const std::string& digest) const;
  // Ingests of `ns` in reference order.
  std::vector<IngestInfo> Ingests(const std::string& ns) const;
  // Snapshots of one snapshotter of `ns`, in creation order.
  std::vector<SnapshotInfo> Snapshots(const std::string& ns, const std::string& snapshotter) const;
  // Lays the snapshot `name_or_key` and its parents over each other into
  // `dest_dir` (created if missing), applying whiteouts, so that a test sees
  // the files an image really holds.
  Result<void> FlattenSnapshot(const std::string& ns, const std::string& snapshotter,
                               const std::string& name_or_key, const std::string& dest_dir) const;
 private:
  class Impl;
  explicit StandinDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ctrimg::testenv
