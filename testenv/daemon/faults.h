// Faults of the stand-in daemon that act inside a service rather than at the
// common entry (see StandinDaemon for what each one does).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

namespace ctrimg::testenv::internal {

class Faults {
 public:
  // Counts: < 0 forever, 0 off.
  void SetWrongDiffDigest(int count) {
    std::lock_guard l(mu_);
    wrong_diff_ = count;
  }
  bool TakeWrongDiffDigest() { return Take(&wrong_diff_); }

  void SetCutWrite(std::int64_t after_bytes, int count, grpc::StatusCode code) {
    std::lock_guard l(mu_);
    cut_after_ = after_bytes;
    cut_count_ = count;
    cut_code_ = code;
  }
  struct Cut {
    std::int64_t after = -1;  // < 0: the stream is not cut
    grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  };
  // Whether the Write stream that asks (once, when it opens) is to be cut.
  Cut TakeCutWrite() {
    std::lock_guard l(mu_);
    if (cut_count_ == 0) return {};
    if (cut_count_ > 0) --cut_count_;
    return {cut_after_, cut_code_};
  }

  void SetLeaseID(std::string id, int count) {
    std::lock_guard l(mu_);
    lease_id_ = std::move(id);
    lease_id_count_ = count;
  }
  // The ID a Lease Create is to use in place of the one asked for.
  std::optional<std::string> TakeLeaseID() {
    if (!Take(&lease_id_count_)) return std::nullopt;
    std::lock_guard l(mu_);
    return lease_id_;
  }

  enum class CommitMisreport { kNone, kSize, kDigest };
  void SetCommitMisreport(CommitMisreport what, int count) {
    std::lock_guard l(mu_);
    misreport_ = what;
    misreport_count_ = count;
  }
  CommitMisreport TakeCommitMisreport() {
    if (!Take(&misreport_count_)) return CommitMisreport::kNone;
    std::lock_guard l(mu_);
    return misreport_;
  }

  void SetShortWrites(int count) {
    std::lock_guard l(mu_);
    short_writes_ = count;
  }
  bool TakeShortWrite() { return Take(&short_writes_); }

  void Clear() {
    std::lock_guard l(mu_);
    wrong_diff_ = 0;
    cut_count_ = 0;
    lease_id_count_ = 0;
    misreport_count_ = 0;
    short_writes_ = 0;
  }

 private:
  bool Take(int* n) {
    std::lock_guard l(mu_);
    if (*n == 0) return false;
    if (*n > 0) --*n;
    return true;
  }
  std::mutex mu_;
  int wrong_diff_ = 0;
  std::int64_t cut_after_ = -1;
  int cut_count_ = 0;
  grpc::StatusCode cut_code_ = grpc::StatusCode::UNAVAILABLE;
  std::string lease_id_;
  int lease_id_count_ = 0;
  CommitMisreport misreport_ = CommitMisreport::kNone;
  int misreport_count_ = 0;
  int short_writes_ = 0;
};

}  // namespace ctrimg::testenv::internal
