// The connection to the daemon.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "daemon/call.h"
#include "daemon/services.h"
#include "base/errors.h"

namespace ctrimg {

// The largest message sent or received on the connection.
inline constexpr int kMaxMessageBytes = 16 << 20;

// Owns the gRPC connection to the daemon's socket and the service stubs on
// it; every call goes over it through CallDaemon. Thread-safe: requests
// share the connection and may run at once; one lock guards the stubs and
// Close.
class Client final : public DaemonConnection {
 public:
  // Dials "unix://" + socketPath with the connect policy (blocking, 10 s
  // limit, growing attempt windows, immediate failure on errors that are not
  // temporary) and returns once the gRPC channel is ready. No request is
  // sent. Fails with "failed to dial %q: %w"; a relative path fails at once
  // with "failed to build resolver: invalid (non-empty) authority: AUTHORITY".
  // An empty path fails at once, without that wrapping, with
  // "no grpc connection or services is available: unavailable" (unavailable
  // class).
  static Result<std::unique_ptr<Client>> Dial(std::string_view socketPath);

  // The services, or after Close the cancelled-class error
  // "grpc: the client connection is closing: context canceled".
  Result<std::shared_ptr<const DaemonServices>> Services() const override;

  // The first Close succeeds and requests the closing token, which cancels
  // the calls in flight; a second gives
  // "rpc error: code = Canceled desc = grpc: the client connection is closing".
  Result<void> Close();

  // Requested by Close. The image manager's request context carries it, so
  // that Close also ends what runs below the image manager (a pull's streams,
  // tasks and registry transfers), which the client does not see call by
  // call.
  std::stop_token ClosingToken() const { return closing_.get_token(); }
  bool closed() const override;

  // A request that found no connection: one attempt of the client's own
  // tells a daemon that is gone (its dial error, in the text the transport
  // gives: "connection error: desc = ...: unavailable") from one that is
  // back while the transport still waits out its reconnect back-off. Then,
  // when `may_resend`, the back-off is cut short and the request may go
  // once more as soon as the new connection stands.
  CallFailure Reconnect(const grpc::Status& status, bool may_resend) const override;

 private:
  Client(std::string socketPath, std::shared_ptr<const DaemonServices> services);
  std::string socket_path_;
  mutable Mutex mu_;
  std::shared_ptr<const DaemonServices> services_ GUARDED_BY(mu_);  // null once closed
  bool closed_ GUARDED_BY(mu_) = false;
  std::stop_source closing_;
};

}  // namespace ctrimg
