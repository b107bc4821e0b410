#include "base/daemon_call.h"

#include "base/grpc_error.h"

namespace ctrimg {
namespace {

// How gRPC words an unavailable answer when it could not (re)open the
// connection, as opposed to one that dropped while the call ran.
constexpr std::string_view kConnectFailed = "failed to connect to all addresses";

// An unavailable status that the transport made up rather than the daemon
// sent: the daemon answers only over a connection that stands.
bool LostConnection(const DaemonConnection& conn) {
  auto services = conn.Services();
  if (!services.ok() || !(*services)->channel) return true;
  return (*services)->channel->GetState(false) != GRPC_CHANNEL_READY;
}

}  // namespace

Error ClosingError() {
  return Error::Wrap(kConnectionClosing, Error::OfClass(ErrorClass::kCancelled));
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
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return {FromGrpcStatus(status)};
  if (std::string_view(status.error_message()).starts_with(kConnectFailed)) {
    CallFailure f = conn.Reconnect(status, may_resend);
    f.unreachable = !f.resend;
    return f;
  }
  return {FromGrpcStatus(status), LostConnection(conn)};
}

}  // namespace ctrimg
