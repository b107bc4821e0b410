// Calling the daemon: the one layer that every request to it goes through,
// from the image manager and from a pull alike.
//
// Which calls are sent again. A connection that drops is opened again by the
// next request, which waits for that attempt. gRPC instead fails a request at
// once while it waits out its reconnect back-off ("failed to connect to all
// addresses"); such a request never left the process. So every call, unary
// or the opening of a stream, that failed that way is sent once more when the
// connection owner has a connection standing again (DaemonConnection::
// Reconnect). Nothing else is sent again: a call that reached the daemon, or
// whose connection broke while it ran, may have changed the daemon's state,
// and repeating it is the business of the step that made it (the image
// record loop, the wait for a held ingest, the Prepare attempts), not of this
// layer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "daemon/services.h"
#include "base/errors.h"
#include "daemon/call_context.h"
#include "daemon/request_context.h"

namespace ctrimg {

// What every call gets on a closed connection, and the text a second Close
// prints.
inline constexpr char kConnectionClosing[] = "grpc: the client connection is closing";
// "grpc: the client connection is closing: context canceled" (cancelled class).
Error ClosingError();

// What became of a failed call.
struct CallFailure {
  Error error;
  // No daemon answered: no connection could be made (the transport's
  // unavailable, as opposed to the daemon's own).
  bool unreachable = false;
  // The call never left the process and a connection stands again: sending
  // it once more reaches the daemon.
  bool resend = false;
};

// The connection that calls go over: the daemon's services and how a call
// that found no connection is reported. Thread-safe.
class DaemonConnection {
 public:
  virtual ~DaemonConnection() = default;

  // The services, or after Close the closing error.
  virtual Result<std::shared_ptr<const DaemonServices>> Services() const = 0;
  virtual bool closed() const = 0;

  // For a call that never left the process for want of a connection: the
  // error to report and, when `may_resend`, whether a connection stands
  // again so that the call may be sent once more. The default reports the
  // status by the class rule and never resends.
  virtual CallFailure Reconnect(const grpc::Status& status, bool may_resend) const;

 protected:
  DaemonConnection() = default;
  DaemonConnection(const DaemonConnection&) = default;
  DaemonConnection& operator=(const DaemonConnection&) = default;
};

// Fixed services on a channel that the caller owns and never closes (an
// in-process channel, a benchmark's connection): no dialling of its own.
class ChannelConnection final : public DaemonConnection {
 public:
  ChannelConnection() = default;
  explicit ChannelConnection(std::shared_ptr<grpc::ChannelInterface> channel)
      : services_(DaemonServices::On(std::move(channel))) {}

  Result<std::shared_ptr<const DaemonServices>> Services() const override { return services_; }
  bool closed() const override { return false; }

 private:
  std::shared_ptr<const DaemonServices> services_;
};

// The error of a failed call, the one place where a cancelled call is
// mapped: on a closed connection it is the closing error; cancelled through
// the call's own stop signal it is the bare cancelled class
// ("context canceled"); otherwise the status by the class rule
// (FromGrpcStatus), or the connection owner's report when no connection
// could be made. `may_resend` lets the owner reconnect for one more try.
CallFailure FailureOf(const DaemonConnection& conn, const CallContext& call,
                      const grpc::Status& status, bool may_resend);

// How long a call that cleans up after stopped work may take (a temporary
// lease deleted, an ingest aborted): the process that stopped the work is
// on its way out.
inline constexpr std::chrono::milliseconds kStoppedCleanupLimit{500};

// The context and deadline of a call that cleans up after work under `rc`:
// `rc` itself with no deadline; once rc's stop was requested, which would
// cancel the call at once, rc without its stop and a deadline
// kStoppedCleanupLimit from now.
struct CleanupCall {
  RequestContext rc;
  std::optional<std::chrono::system_clock::time_point> deadline;
};
CleanupCall ForCleanup(const RequestContext& rc);

// Sends `req` with `method` of the service `stub`, carrying the metadata of
// `rc`; the call is cancelled when rc.stop is requested (Close requests the
// image manager's). No deadline unless one is given.
//
//   CallDaemon(conn, rc, &DaemonServices::images,
//              &images_v1::Images::StubInterface::Get, req)
//
// Gives the answer or the error of FailureOf; also the closing error after
// Close and the unknown-class header error when rc holds an unprintable byte
// (nothing is sent then). Sent once more only as the file comment says.
template <class StubI, class Req, class Resp>
Result<Resp> CallDaemon(const DaemonConnection& conn, const RequestContext& rc,
                        std::unique_ptr<StubI> DaemonServices::*stub,
                        grpc::Status (StubI::*method)(grpc::ClientContext*, const Req&, Resp*),
                        const std::type_identity_t<Req>& req,
                        std::optional<std::chrono::system_clock::time_point> deadline =
                            std::nullopt) {
  ASSIGN_OR_RETURN(std::shared_ptr<const DaemonServices> services, conn.Services());
  StubI& s = *((*services).*stub);
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(std::unique_ptr<CallContext> call, CallContext::Make(rc, deadline));
    Resp resp;
    grpc::Status st = (s.*method)(call->get(), req, &resp);
    if (st.ok()) return resp;
    CallFailure f = FailureOf(conn, *call, st, first);
    if (!f.resend) return f.error;
  }
}

// The same for a server stream (a List call): every message it gives, in
// order. Sent once more only when it failed before its first message.
template <class StubI, class Req, class Resp>
Result<std::vector<Resp>> CallDaemonStream(
    const DaemonConnection& conn, const RequestContext& rc,
    std::unique_ptr<StubI> DaemonServices::*stub,
    std::unique_ptr<grpc::ClientReaderInterface<Resp>> (StubI::*method)(grpc::ClientContext*,
                                                                        const Req&),
    const std::type_identity_t<Req>& req) {
  ASSIGN_OR_RETURN(std::shared_ptr<const DaemonServices> services, conn.Services());
  StubI& s = *((*services).*stub);
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(std::unique_ptr<CallContext> call, CallContext::Make(rc));
    std::vector<Resp> out;
    auto reader = (s.*method)(call->get(), req);
    for (Resp msg; reader->Read(&msg);) out.push_back(std::move(msg));
    grpc::Status st = reader->Finish();
    if (st.ok()) return out;
    CallFailure f = FailureOf(conn, *call, st, first && out.empty());
    if (!f.resend) return f.error;
  }
}

}  // namespace ctrimg
