// What every request to the daemon carries.
#pragma once

#include <stop_token>
#include <string>
#include <utility>

namespace ctrimg {

inline constexpr char kNamespaceHeader[] = "containerd-namespace";
inline constexpr char kLeaseHeader[] = "containerd-lease";

// The namespace and, during a pull, the temporary lease that every request
// names, plus the stop signal of the work the request belongs to. It has no
// deadline of its own.
struct RequestContext {
  std::string ns;
  std::string lease;     // sent only when not empty
  std::stop_token stop;  // a stop request cancels the calls in flight

  RequestContext WithLease(std::string id) const {
    RequestContext c = *this;
    c.lease = std::move(id);
    return c;
  }
  RequestContext WithStop(std::stop_token t) const {
    RequestContext c = *this;
    c.stop = std::move(t);
    return c;
  }
};

}  // namespace ctrimg
