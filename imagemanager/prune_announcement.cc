#include "imagemanager/prune_announcement.h"
#include "daemon/call.h"

#include <google/protobuf/util/time_util.h>

#include "base/task_group.h"
#include "daemon/image_listing.h"
#include "daemon/lease.h"
#include "oci/digest.h"

namespace ctrimg {
namespace {

using LeasesStub = leases_v1::Leases::StubInterface;
using google::protobuf::util::TimeUtil;

constexpr std::chrono::milliseconds kAwaitPause{20};

// One label per image, keyed by the digest of its name so that any name
// fits the daemon's limit on a label; the value shows the name where it fits.
constexpr std::string_view kAnnouncementPrefix = "ctrimg.prune/";

std::string AnnouncementKey(std::string_view name) {
  const std::string digest = transfer::Sha256Digest(name);
  return std::string(kAnnouncementPrefix) + digest.substr(digest.find(':') + 1);
}

// Only what a prune wrote counts, and it always writes an expiry; a label
// that does not parse must not hold a pin for ever.
bool Live(const leases_v1::Lease& l, const google::protobuf::Timestamp& now) {
  auto expiry = LeaseExpiry(l);
  return expiry && now < *expiry;
}

}  // namespace

Result<void> RemoveUnlessPinned(const DaemonConnection& d, const RequestContext& rc,
                                const std::vector<std::string>& names,
                                const std::function<bool(const std::string&)>& remove,
                                const std::function<void(const std::string&)>& keep) {
  size_t next = 0;
  while (next < names.size()) {
    const auto start = std::chrono::steady_clock::now();
    transfer::Labels labels;
    for (size_t i = next; i < names.size(); ++i) {
      std::string key = AnnouncementKey(names[i]);
      const bool fits = transfer::CheckLabelSize(key, names[i]).ok();
      labels.emplace_back(std::move(key), fits ? names[i] : "");
    }
    auto lease = CreateTemporaryLease(d, rc, kPruneAnnouncementLife, labels);
    if (!lease.ok()) return Wrapf(lease.error(), "failed to create lease");
    auto pinned = ListPinnedNames(d, rc);
    if (!pinned.ok()) {
      DeleteTemporaryLease(d, rc, *lease);
      return pinned.error();
    }
    bool more = true;
    for (const size_t first = next;
         more && next < names.size() &&
         (next == first || std::chrono::steady_clock::now() - start < kPruneAnnouncementUse);
         ++next) {
      if (pinned->contains(names[next])) {
        keep(names[next]);
      } else {
        more = remove(names[next]);
      }
    }
    DeleteTemporaryLease(d, rc, *lease);
    if (!more) break;
  }
  return Ok();
}

Result<void> AwaitPrunesOf(const DaemonConnection& d, const RequestContext& rc, std::string_view name) {
  const std::string key = AnnouncementKey(name);
  for (;;) {
    auto leases = CallDaemon(d, rc, &DaemonServices::leases, &LeasesStub::List, leases_v1::ListRequest());
    if (!leases.ok()) return Wrapf(leases.error(), "failed to list leases");
    const auto now = TimeUtil::GetCurrentTime();
    bool announced = false;
    for (const auto& l : leases->leases()) announced = announced || (l.labels().contains(key) && Live(l, now));
    if (!announced) return Ok();
    if (!SleepUnlessStopped(kAwaitPause, rc.stop)) return Error::OfClass(ErrorClass::kCancelled);
  }
}

}  // namespace ctrimg
