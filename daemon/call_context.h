// The gRPC context of one call, made from the request context it carries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <grpcpp/grpcpp.h>

#include "base/errors.h"
#include "daemon/request_context.h"

namespace ctrimg {

// One call's grpc::ClientContext made from a RequestContext: the metadata is
// set, and a stop request on the context's token cancels the call.
class CallContext {
 public:
  // Fails, without anything being sent, when a header value holds bytes
  // outside 0x20-0x7E (the unknown class, as the daemon's clients report it).
  static Result<std::unique_ptr<CallContext>> Make(
      const RequestContext& rc,
      std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

  grpc::ClientContext* get() { return &ctx_; }

  // Whether the context's stop signal was requested (see FailureOf).
  bool stop_requested() const { return stop_.stop_requested(); }

 private:
  CallContext() = default;
  grpc::ClientContext ctx_;
  std::stop_token stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace ctrimg
