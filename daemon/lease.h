// The temporary lease that a transfer into the store (a pull, an import, a
// tag) holds for its duration, so that what it writes is not collected
// before the image record names it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/call.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "daemon/labels.h"

namespace ctrimg {

// How long the lease lives when nobody deletes it (a process killed
// mid-transfer): the daemon's collector takes it after that.
inline constexpr auto kTemporaryLeaseLife = std::chrono::hours(24);

// Creates a lease with a random ID and the expiry label, kTemporaryLeaseLife
// from now in the local time zone. Gives its ID.
Result<std::string> CreateTemporaryLease(const DaemonConnection& d, const RequestContext& rc);
// The same with a life of its own and `labels` beside the expiry label.
Result<std::string> CreateTemporaryLease(const DaemonConnection& d, const RequestContext& rc,
                                         std::chrono::seconds life, const transfer::Labels& labels);

// When the lease expires, as its expiry label says; none without a label
// that reads as a time.
std::optional<google::protobuf::Timestamp> LeaseExpiry(const leases_v1::Lease& lease);

// Deletes the lease, asynchronously on the daemon's side. A failed deletion
// leaves it to expire. After a stop, rc's own stop would cancel the deletion
// at once, so it gets a short deadline of its own instead.
void DeleteTemporaryLease(const DaemonConnection& d, const RequestContext& rc, const std::string& id);

// Adds the blob `digest` to the lease that rc carries, so that no collection
// takes it, or what its reference labels reach, while the lease lives; then
// makes sure that the store still holds it, since a collection may have come
// first. Fails with the daemon's error: not found when the blob is gone.
Result<void> HoldContent(const DaemonConnection& d, const RequestContext& rc, std::string_view digest);

// Runs `body` with rc carrying a new temporary lease, and deletes the lease
// on every way out, once `body` (which must have ended all its tasks) has
// returned. Fails with the lease's creation error or with `body`'s.
Result<void> UnderTemporaryLease(const DaemonConnection& d, const RequestContext& rc,
                                 const std::function<Result<void>(const RequestContext&)>& body);

}  // namespace ctrimg
