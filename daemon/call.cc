#include "daemon/call.h"

#include "daemon/grpc_error.h"

namespace ctrimg {
namespace {

// How gRPC words an unavailable answer when it could not (re)open the
// connection, as opposed to one that dropped while the call ran.
constexpr std::string_view kConnectFailed = "failed to connect to all addresses";

}  // namespace

Error ClosingError() {
  return Error::Wrap(kConnectionClosing, Error::OfClass(ErrorClass::kCancelled));
}

CleanupCall ForCleanup(const RequestContext& rc) {
  if (!rc.stop.stop_requested()) return {rc, std::nullopt};
  return {rc.WithStop({}), std::chrono::system_clock::now() + kStoppedCleanupLimit};
}

CallFailure DaemonConnection::Reconnect(const grpc::Status& status, bool) const {
  return {FromGrpcStatus(status)};
}

CallFailure FailureOf(const DaemonConnection& conn, const CallContext& call,
                      const grpc::Status& status, bool may_resend) {
  if (status.error_code() == grpc::StatusCode::CANCELLED) {
    // Close cancels through the stop signal as well; its own text wins then.
    if (conn.closed()) return {ClosingError()};
    if (call.stop_requested()) return {Error::OfClass(ErrorClass::kCancelled)};
  }
  // The transport says so while the channel is in transient failure; a
  // connection that merely dropped leaves the channel idle, and the next
  // call then meets the failure to reconnect.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
      std::string_view(status.error_message()).starts_with(kConnectFailed)) {
    CallFailure f = conn.Reconnect(status, may_resend);
    f.unreachable = !f.resend;
    return f;
  }
  return {FromGrpcStatus(status)};
}

}  // namespace ctrimg
