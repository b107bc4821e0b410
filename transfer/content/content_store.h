// The daemon as the pull's tasks reach it, and the content store requests
// that several steps share: Info, whole-blob Read and label Update.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/daemon_services.h"
#include "base/errors.h"
#include "base/request_context.h"
#include "transfer/oci/descriptor.h"
#include "transfer/content/labels.h"

namespace ctrimg::transfer {

// 0001-01-01T00:00:00Z in seconds since the Unix epoch: the zero time, which
// is how the daemon's clients send a time they leave unset.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

// The largest image config read back into memory. A config reaches the
// store from the registry like any blob, with no limit of its own; real
// configs stay far below this.
inline constexpr int64_t kMaxConfigSize = 4 * 1024 * 1024;

// The daemon's services and the rule that turns a failed answer into an
// error. Shared, unchanged, by every task of a pull.
struct Daemon {
  std::shared_ptr<const DaemonServices> svc;
  // Turns a failed status into its error (the connection owner's rule);
  // empty means the plain class rule.
  std::function<Error(const grpc::Status&)> status_error;

  // The error of a failed call: "context canceled" when the call's own stop
  // signal cancelled it, else the status rule.
  Error Failed(const CallContext& cc, const grpc::Status& st) const;
};

// One unary call with the request context's metadata and stop signal.
// `call` sends the request on the given ClientContext.
template <class Resp, class Fn>
Result<Resp> Unary(const Daemon& d, const RequestContext& rc, Fn&& call,
                   std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
  auto cc = CallContext::Make(rc, deadline);
  if (!cc.ok()) return cc.error();
  Resp resp;
  grpc::Status st = call((*cc)->get(), &resp);
  if (!st.ok()) return d.Failed(**cc, st);
  return resp;
}

// The content store's record of a blob.
Result<content_v1::Info> ContentInfo(const Daemon& d, const RequestContext& rc,
                                     std::string_view digest);

// Sets labels on a blob with one Update naming exactly their keys; other
// labels stay. The info sent carries the digest and these labels, size 0
// and both times at the zero time. Fails with the daemon's error.
Result<void> UpdateLabels(const Daemon& d, const RequestContext& rc, std::string_view digest,
                          const Labels& labels);

// The whole content of the blob that `desc` names: its embedded data when
// that has the descriptor's size and digest, else Info and one Read from
// offset 0. A blob larger than `limit` bytes is refused before it is read,
// with "content %s of %d bytes exceeds the limit of %d bytes".
Result<std::string> ReadContent(const Daemon& d, const RequestContext& rc, const Descriptor& desc,
                                std::optional<int64_t> limit = std::nullopt);

}  // namespace ctrimg::transfer
