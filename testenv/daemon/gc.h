// The stand-in's garbage collection, as the daemon collects: mark from the
// roots of every namespace, then sweep what nothing reaches.
//
// Roots: image records (their targets), containers (their snapshot and
// reference labels), leases that have not expired (every resource written,
// prepared or added under them) and ingests, which are never swept. From a
// blob, its "containerd.io/gc.ref.content.*" labels reach blobs and its
// "containerd.io/gc.ref.snapshot.SNAPSHOTTER" labels reach snapshots; from a
// snapshot, its parent and the same labels. A lease whose
// "containerd.io/gc.expire" time has passed is no root. Blob records are
// swept per namespace; a blob's file goes once no namespace holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "testenv/daemon/state.h"

namespace ctrimg::testenv::internal {

// The "containerd-lease" header of a request ("" when absent).
std::string RequestLease(const grpc::ServerContext& ctx);

// The bytes of the regular files under `dir` (each inode once) and the
// number of inodes, as the snapshotters' usage counts them.
std::pair<std::int64_t, std::int64_t> DirUsage(const std::string& dir);

// Runs collections on request and, when `interval` is positive, on a timer
// that collects only when something was deleted since the last run or a
// lease has expired. Thread-safe.
class Collector {
 public:
  Collector(DaemonState& st, std::chrono::milliseconds interval);
  ~Collector();  // Stop()

  void Start();
  // Ends the timer; Run still works afterwards.
  void Stop();

  // One collection now, under the state's lock (mu must not be held); the
  // run is kept as the state's last_gc and saved.
  GcRun Run();
  // Something was deleted: the timer's next tick collects.
  void MarkDue();

 private:
  bool Due();
  DaemonState& st_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards due_
  std::condition_variable_any cv_;
  bool due_ = false;
  std::mutex run_mu_;  // one run at a time
  std::jthread timer_;
};

}  // namespace ctrimg::testenv::internal
