// The connection to the daemon.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/daemon_services.h"
#include "base/errors.h"

namespace ctrimg {

// Owns the gRPC connection to the daemon's socket and the service stubs on
// it. Thread-safe: requests share the connection and may run at once; one
// lock guards the stubs and Close.
class Client {
 public:
  // Dials "unix://" + socketPath with the connect policy (blocking, 10 s
  // limit, growing attempt windows, immediate failure on errors that are not
  // temporary). Fails with "failed to dial %q: %w".
  static Result<std::unique_ptr<Client>> Dial(std::string_view socketPath);

  // The services, or after Close the cancelled-class error
  // "grpc: the client connection is closing: context canceled".
  Result<std::shared_ptr<const DaemonServices>> Services() const;

  // The first Close succeeds; a second gives
  // "rpc error: code = Canceled desc = grpc: the client connection is closing".
  Result<void> Close();

  // Turns a failed status of a request into its error; an unavailable answer
  // after the connection dropped gets the dial error's text.
  Error StatusError(const grpc::Status& status) const;

 private:
  Client(std::string socketPath, std::shared_ptr<const DaemonServices> services);
  std::string socketPath_;
  mutable std::mutex mu_;
  std::shared_ptr<const DaemonServices> services_;  // null once closed
};

}  // namespace ctrimg
