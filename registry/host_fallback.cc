#include "registry/host_fallback.h"

#include "base/log.h"
#include "registry/errors.h"

namespace ctrimg::transfer {

bool ShouldTryNextHost(const Error& err) {
  if (is(err, ErrorClass::kCancelled)) return false;
  if (err.As<TransportFailure>() != nullptr) return true;
  if (const auto* s = err.As<UnexpectedStatus>(); s != nullptr && s->code >= 500) return true;
  return is(err, ErrorClass::kNotFound);
}

void LogSkippedHost(const Error& err, std::string_view host) {
  Log().info("host failed, trying next host host={} error={}", LogValue(host), LogValue(err.text()));
}

}  // namespace ctrimg::transfer
