// The one entry that every call of the stand-in daemon passes first: the
// request log, injected statuses, delays and the namespace header check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "testenv/daemon/standin_daemon.h"

namespace ctrimg::testenv::internal {

// The identifier rule that namespace names (and the daemon's other
// identifiers) obey: 1 to 76 characters, ASCII letters and digits in groups
// joined by single ".", "_" or "-". OK, or INVALID_ARGUMENT with the daemon's
// wording ("identifier \"x\" must match ...: invalid argument").
grpc::Status ValidateIdentifier(std::string_view name);

// A status whose message ends with the class text, as the daemon's errors do
// ("image \"x\": not found").
grpc::Status NotFound(std::string what);
grpc::Status AlreadyExists(std::string what);
grpc::Status InvalidArgument(std::string what);
grpc::Status FailedPrecondition(std::string what);
grpc::Status Unavailable(std::string what);

// The daemon's label rule: a key and its value together hold at most 4096
// bytes. OK, or INVALID_ARGUMENT.
inline constexpr std::size_t kMaxLabelSize = 4096;
grpc::Status ValidateLabel(const std::string& key, const std::string& value);
template <class Map>
grpc::Status ValidateLabels(const Map& labels) {
  for (const auto& [k, v] : labels) {
    grpc::Status s = ValidateLabel(k, v);
    if (!s.ok()) return s;
  }
  return grpc::Status::OK;
}

class CallGate {
 public:
  enum class NamespaceRule {
    kRequired,  // the header must be present and valid
    kIgnored,   // the call names its namespace in the request
  };
  struct Admission {
    grpc::Status status;  // not OK: answer this and do nothing else
    std::string ns;       // the namespace header ("" when absent)
    std::uint64_t stream_id = 0;
  };

  // The common entry: records the call, waits out a delay, answers an
  // injected status, then checks the namespace header. `taken_bytes` is the
  // length of a `data` field that the caller moved out of `request` before
  // (so that bulk data is never copied into the log).
  Admission Enter(grpc::ServerContext* ctx, std::string_view method,
                  const google::protobuf::Message& request,
                  NamespaceRule rule = NamespaceRule::kRequired, std::size_t taken_bytes = 0);
  // Records a further message of a stream opened by Enter (no faults apply).
  void RecordStreamMessage(grpc::ServerContext* ctx, std::string_view method,
                           const google::protobuf::Message& request, std::uint64_t stream_id,
                           int index, std::size_t taken_bytes = 0);

  void InjectStatus(const std::string& method, grpc::StatusCode code, std::string message,
                    int count);
  void DelayCalls(const std::string& method, std::chrono::milliseconds delay, int count);
  void ClearFaults();
  // Takes one use of an injected status for `method`, if any is left.
  bool TakeInjected(std::string_view method, grpc::Status* out);

  std::vector<RecordedCall> Calls(std::string_view method = {}) const;
  void ClearCalls();

  // Ends every delay at once and refuses later calls with UNAVAILABLE.
  void Shutdown();

 private:
  struct Injected {
    std::string method;
    int remaining;  // < 0: forever
    grpc::StatusCode code;
    std::string message;
  };
  struct Delay {
    std::string method;
    int remaining;
    std::chrono::milliseconds delay;
  };

  RecordedCall MakeRecord(grpc::ServerContext* ctx, std::string_view method,
                          const google::protobuf::Message& request) const;
  void Record(RecordedCall rc);
  std::chrono::milliseconds TakeDelay(std::string_view method);

  // The log keeps this many entries; older ones are dropped first, so a
  // long-running daemon's memory stays bounded.
  static constexpr std::size_t kMaxRecorded = 100000;

  mutable std::mutex log_mu_;
  std::deque<RecordedCall> log_;

  std::mutex fault_mu_;
  std::condition_variable fault_cv_;
  std::vector<Injected> injected_;
  std::vector<Delay> delays_;
  bool shutting_down_ = false;

  std::atomic<std::uint64_t> next_stream_id_{1};
};

}  // namespace ctrimg::testenv::internal
