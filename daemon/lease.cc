/*
 * Creates, fills and deletes leases through the daemon's leases stub. UnderTemporaryLease ties the
 * steps together: it creates a lease, hands the body a context that carries its ID, and deletes
 * the lease once the body returns, whether that succeeded or failed. HoldContent takes the lease
 * ID from its context, so it needs one made with WithLease, such as the one the body receives.
 */
#include "daemon/lease.h"
#include "daemon/call.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "daemon/content_store.h"

namespace ctrimg {
namespace {

using LeasesStub = leases_v1::Leases::StubInterface;

// A time as RFC 3339 with whole seconds in the local time zone, "Z" for a
// zero offset.
std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so the divisions below work on a positive offset: -12600
  // seconds gives "-03:30" and 19800 gives "+05:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

Result<std::string> CreateTemporaryLease(const DaemonConnection& d, const RequestContext& rc) {
  return CreateTemporaryLease(d, rc, kTemporaryLeaseLife, {});
}

Result<std::string> CreateTemporaryLease(const DaemonConnection& d, const RequestContext& rc,
                                         std::chrono::seconds life, const transfer::Labels& labels) {
  leases_v1::CreateRequest req;
  req.set_id(transfer::UniquePart());
  // The caller's labels go in first, so an expiry label among them is overwritten by the one
  // computed from life.
  for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
  (*req.mutable_labels())[transfer::kLabelExpire] = LocalRFC3339(std::chrono::system_clock::now() + life);
  ASSIGN_OR_RETURN(leases_v1::CreateResponse resp,
                   CallDaemon(d, rc, &DaemonServices::leases, &LeasesStub::Create, req));
  // Falls back on the ID that was requested when the response names none, so the caller still has
  // an ID to delete by.
  return resp.lease().id().empty() ? req.id() : resp.lease().id();
}

std::optional<google::protobuf::Timestamp> LeaseExpiry(const leases_v1::Lease& lease) {
  auto it = lease.labels().find(transfer::kLabelExpire);
  google::protobuf::Timestamp t;
  if (it == lease.labels().end() || !google::protobuf::util::TimeUtil::FromString(it->second, &t)) {
    return std::nullopt;
  }
  return t;
}

void DeleteTemporaryLease(const DaemonConnection& d, const RequestContext& rc, const std::string& id) {
  leases_v1::DeleteRequest del;
  del.set_id(id);
  del.set_sync(false);
  const CleanupCall cleanup = ForCleanup(rc);
  (void)CallDaemon(d, cleanup.rc, &DaemonServices::leases, &LeasesStub::Delete, del, cleanup.deadline);
}

Result<void> HoldContent(const DaemonConnection& d, const RequestContext& rc, std::string_view digest) {
  leases_v1::AddResourceRequest add;
  add.set_id(rc.lease);
  add.mutable_resource()->set_id(std::string(digest));
  add.mutable_resource()->set_type("content");
  RETURN_IF_ERROR(CallDaemon(d, rc, &DaemonServices::leases, &LeasesStub::AddResource, add));
  RETURN_IF_ERROR(transfer::ContentInfo(d, rc, digest));
  return Ok();
}

Result<void> UnderTemporaryLease(const DaemonConnection& d, const RequestContext& rc,
                                 const std::function<Result<void>(const RequestContext&)>& body) {
  ASSIGN_OR_RETURN(std::string lease, CreateTemporaryLease(d, rc));
  const RequestContext leased = rc.WithLease(lease);
  // Held rather than returned at once, so that a failed body still reaches the deletion, whose own
  // failure cannot replace this result.
  Result<void> result = body(leased);
  DeleteTemporaryLease(d, leased, lease);
  return result;
}

}  // namespace ctrimg
