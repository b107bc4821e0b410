// One unary request to the daemon, the way every operation sends it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/daemon_services.h"
#include "base/errors.h"
#include "base/request_context.h"
#include "imagemanager/client.h"

namespace ctrimg {

// Sends `req` with `method` of the service `stub` on the client's connection,
// carrying the metadata of `rc`; the call is cancelled when rc.stop is
// requested or the client is closed.
//
//   Unary(*client, ctx, &DaemonServices::images,
//         &images_v1::Images::StubInterface::Get, req)
//
// Gives the answer, or: the closing error after Close; the unknown-class
// header error when rc holds an unprintable byte (nothing is sent); the bare
// cancelled class when rc.stop cancelled the call; otherwise the status
// turned into its error by Client::StatusError. Close cancels a call in
// flight through rc.stop, which is why rc must stem from the image manager's
// context (stopped by Client::ClosingToken). A request that could not
// leave because the transport was still backing off from a lost connection
// while the daemon is reachable again is sent once more.
template <class StubI, class Req, class Resp>
Result<Resp> Unary(const Client& client, const RequestContext& rc,
                   std::unique_ptr<StubI> DaemonServices::*stub,
                   grpc::Status (StubI::*method)(grpc::ClientContext*, const Req&, Resp*),
                   const std::type_identity_t<Req>& req,
                   std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
  ASSIGN_OR_RETURN(std::shared_ptr<const DaemonServices> services, client.Services());
  StubI& s = *((*services).*stub);
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::unique_ptr<CallContext> call, CallContext::Make(rc, deadline));
    Resp resp;
    grpc::Status st = (s.*method)(call->get(), req, &resp);
    if (st.ok()) return resp;
    // Close cancels through the context's stop signal as well; its own text
    // then wins over the bare cancelled class.
    if (st.error_code() == grpc::StatusCode::CANCELLED && call->stop_requested() &&
        !client.closed()) {
      return call->StatusError(st);
    }
    // A request that failed for want of a connection never reached the
    // daemon, so sending it once more is safe even when it changes state.
    bool retry = false;
    Error err = client.StatusError(st, attempt == 0 ? &retry : nullptr);
    if (!retry) return err;
  }
}

}  // namespace ctrimg
