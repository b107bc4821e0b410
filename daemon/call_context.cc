/*
 * Builds the gRPC context for one call, checking the header values before it attaches metadata,
 * deadline and stop signal.
 */
#include "daemon/call_context.h"

#include "base/quote.h"

namespace ctrimg {
namespace {

// An empty value passes; a tab (0x09) or a UTF-8 multibyte character fails.
bool Printable(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Error NonPrintable(std::string_view key) {
  return Error::Wrap(
      fmt::format("header key {} contains value with non-printable ASCII characters",
                  Quote(key)),
      Error::OfClass(ErrorClass::kUnknown));
}

}  // namespace

Result<std::unique_ptr<CallContext>> CallContext::Make(
    const RequestContext& rc, std::optional<std::chrono::system_clock::time_point> deadline) {
  if (!Printable(rc.ns)) return NonPrintable(kNamespaceHeader);
  if (!Printable(rc.lease)) return NonPrintable(kLeaseHeader);
  std::unique_ptr<CallContext> c(new CallContext());
  c->ctx_.AddMetadata(kNamespaceHeader, rc.ns);
  // An empty lease sends no header, while the namespace goes out even when empty.
  if (!rc.lease.empty()) c->ctx_.AddMetadata(kLeaseHeader, rc.lease);
  if (deadline) c->ctx_.set_deadline(*deadline);
  c->stop_ = rc.stop;
  if (rc.stop.stop_possible()) {
    grpc::ClientContext* ctx = &c->ctx_;
    // Runs at once if the stop was already requested. The raw pointer stays valid: on_stop_ is
    // declared after ctx_, so it is destroyed first, waiting for a callback running on another
    // thread.
    c->on_stop_.emplace(rc.stop, std::function<void()>([ctx] { ctx->TryCancel(); }));
  }
  return c;
}

}  // namespace ctrimg
