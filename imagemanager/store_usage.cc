/*
 * Reads a namespace's content, leases and snapshots through separate daemon calls and joins the
 * answers in memory. ReadStoreUsage gathers blobs first, because their labels, read by
 * SnapshotsNamedBy, tell which snapshotters to list besides the default one. UnleasedIngests
 * stands apart and subtracts what live leases hold from the ingests in progress. The calls are not
 * one atomic view, so a lease or snapshot that vanishes between its listing and its lookup is
 * skipped rather than treated as a failure.
 */
#include "imagemanager/store_usage.h"
#include "daemon/call.h"

#include <google/protobuf/util/time_util.h>

#include "daemon/lease.h"
#include "daemon/labels.h"
#include "daemon/snapshotter.h"

namespace ctrimg {
namespace {

using ContentStub = content_v1::Content::StubInterface;
using LeasesStub = leases_v1::Leases::StubInterface;
using SnapshotsStub = snapshots_v1::Snapshots::StubInterface;

}  // namespace

Result<std::vector<StoredIngest>> UnleasedIngests(const DaemonConnection& d, const RequestContext& rc) {
  ASSIGN_OR_RETURN(auto statuses, CallDaemon(d, rc, &DaemonServices::content, &ContentStub::ListStatuses,
                                             content_v1::ListStatusesRequest()));
  // With no ingest in progress the leases cannot change the answer, so they are not asked for.
  if (statuses.statuses().empty()) return std::vector<StoredIngest>();
  ASSIGN_OR_RETURN(auto leases, CallDaemon(d, rc, &DaemonServices::leases, &LeasesStub::List,
                                           leases_v1::ListRequest()));
  // Taken once, so that every lease is judged against the same moment.
  const google::protobuf::Timestamp now = google::protobuf::util::TimeUtil::GetCurrentTime();
  std::set<std::string> held;
  for (const auto& l : leases.leases()) {
    // A lease that has expired is the collector's, whether or not it has
    // come for it yet.
    if (auto expiry = LeaseExpiry(l); expiry && *expiry < now) continue;
    leases_v1::ListResourcesRequest req;
    req.set_id(l.id());
    auto resources = CallDaemon(d, rc, &DaemonServices::leases, &LeasesStub::ListResources, req);
    if (!resources.ok()) {
      // Deleted since the listing: it holds nothing now.
      if (is(resources.error(), ErrorClass::kNotFound)) continue;
      return resources.error();
    }
    for (const auto& r : resources->resources()) {
      // A lease lists resources of several types; the ids of ingests are the references that
      // ListStatuses reports, which makes the lookup below possible.
      if (r.type() == "ingests") held.insert(r.id());
    }
  }
  std::vector<StoredIngest> out;
  for (const auto& s : statuses.statuses()) {
    // The offset is how far the ingest has been written, and so the bytes it occupies now, not its
    // expected total.
    if (!held.contains(s.ref())) out.push_back({s.ref(), s.offset()});
  }
  return out;
}

std::vector<SnapshotRef> SnapshotsNamedBy(const StoredBlob& config) {
  const std::string_view prefix = transfer::kLabelGCSnapshotPrefix;
  std::vector<SnapshotRef> out;
  for (const auto& [k, v] : config.labels) {
    // An empty value names no snapshot key.
    if (!std::string_view(k).starts_with(prefix) || v.empty()) continue;
    std::string sn = k.substr(prefix.size());
    // Drops a suffix after the snapshotter's name: "overlayfs/1" gives "overlayfs". Without a
    // slash, find returns npos and the whole name stays.
    sn = sn.substr(0, sn.find('/'));
    if (!sn.empty()) out.emplace_back(std::move(sn), v);
  }
  return out;
}

Result<StoreUsage> ReadStoreUsage(const DaemonConnection& d, const RequestContext& rc) {
  StoreUsage u;
  ASSIGN_OR_RETURN(auto listed, CallDaemonStream(d, rc, &DaemonServices::content, &ContentStub::List,
                                                 content_v1::ListContentRequest()));
  for (const auto& msg : listed) {
    for (const auto& info : msg.info()) {
      StoredBlob& b = u.blobs[info.digest()];
      b.size = info.size();
      b.labels = {info.labels().begin(), info.labels().end()};
      u.totals.Blobs++;
      u.totals.ContentBytes += info.size();
    }
  }
  ASSIGN_OR_RETURN(auto statuses, CallDaemon(d, rc, &DaemonServices::content,
                                             &ContentStub::ListStatuses,
                                             content_v1::ListStatusesRequest()));
  for (const auto& s : statuses.statuses()) {
    u.totals.Ingests++;
    // Counts the bytes written so far; they are kept apart from ContentBytes, which covers
    // committed blobs.
    u.totals.IngestBytes += s.offset();
  }

  // A namespace the daemon does not know has no default of its own.
  std::string fallback = transfer::kDefaultSnapshotter;
  // Only "not found" keeps the built-in default; any other error ends the read, since usage of the
  // wrong snapshotter would look like a valid result.
  auto resolved = transfer::ResolveSnapshotter(d, rc);
  if (resolved.ok()) {
    fallback = *resolved;
  } else if (!is(resolved.error(), ErrorClass::kNotFound)) {
    return resolved.error();
  }
  std::set<std::string> named;
  for (const auto& [digest, b] : u.blobs) {
    for (const auto& [sn, key] : SnapshotsNamedBy(b)) named.insert(sn);
  }
  // Keeps the default from being listed and counted twice. With "overlayfs" as default and labels
  // naming "btrfs" and "overlayfs", the order is "overlayfs", "btrfs".
  named.erase(fallback);
  std::vector<std::string> order = {fallback};
  order.insert(order.end(), named.begin(), named.end());
  for (const std::string& sn : order) {
    snapshots_v1::ListSnapshotsRequest req;
    req.set_snapshotter(sn);
    auto snaps = CallDaemonStream(d, rc, &DaemonServices::snapshots, &SnapshotsStub::List, req);
    // The default snapshotter gets no such leniency: its failure would leave the totals without
    // the snapshots that matter most.
    if (!snaps.ok()) {
      // A label may name a snapshotter this daemon does not run.
      if (sn != fallback && is(snaps.error(), ErrorClass::kInvalidArgument)) continue;
      return snaps.error();
    }
    // Recorded once the listing has succeeded, so a snapshotter that holds no snapshots still
    // appears while a skipped one does not.
    u.snapshotters.push_back(sn);
    for (const auto& msg : *snaps) {
      for (const auto& info : msg.info()) {
        snapshots_v1::UsageRequest ureq;
        ureq.set_snapshotter(sn);
        ureq.set_key(info.name());
        auto usage = CallDaemon(d, rc, &DaemonServices::snapshots, &SnapshotsStub::Usage, ureq);
        if (!usage.ok()) {
          // Removed since the listing.
          if (is(usage.error(), ErrorClass::kNotFound)) continue;
          return usage.error();
        }
        // Keyed by snapshotter and name together, because two snapshotters can hold the same chain
        // under the same name. Map and totals are updated only after Usage succeeds, so a snapshot
        // removed meanwhile is in neither.
        u.snapshots[{sn, info.name()}] = {info.parent(), usage->size()};
        u.totals.Snapshots++;
        u.totals.SnapshotBytes += usage->size();
      }
    }
  }
  return u;
}

}  // namespace ctrimg
