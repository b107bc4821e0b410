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
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "base/errors.h"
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

class StandinDaemon {
 public:
  // Starts serving on opts.socket_path. Aborts the process with a clear
  // message on failure (for tests); TryStart reports the failure instead.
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
  // Drop every injected status and delay that has not been used up yet.
  void ClearFaults();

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

 private:
  class Impl;
  explicit StandinDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ctrimg::testenv
