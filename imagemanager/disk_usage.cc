// Disk usage of the namespace's images, and the prune that removes the
// images nothing needs.
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "base/quote.h"
#include "daemon/call.h"
#include "imagemanager/containerd.h"

#include "daemon/client.h"
#include "daemon/image_listing.h"
#include "daemon/image_records.h"
#include "imagemanager/prune_announcement.h"
#include "imagemanager/store_usage.h"
#include "daemon/content_store.h"
#include "transfer/stored_image.h"
#include "oci/reference.h"

namespace ctrimg {
namespace {

using ContainersStub = containers_v1::Containers::StubInterface;
using ImagesStub = images_v1::Images::StubInterface;

// The blobs and snapshots one image uses, as far as the store holds them.
struct ImageParts {
  std::set<std::string> blobs;
  std::set<SnapshotRef> snapshots;
};

ImageParts PartsOf(const DaemonConnection& d, const RequestContext& rc, const StoreUsage& store,
                   const images_v1::Image& img) {
  ImageParts p;
  const transfer::Descriptor target = TargetOf(img);
  if (store.blobs.contains(target.digest)) p.blobs.insert(target.digest);
  transfer::StoredWalk walk;
  walk.platforms.all = true;
  walk.stored_only = true;
  // A document that cannot be read leaves the image with what was found.
  auto image = transfer::ReadStoredImage(d, rc, target, walk);
  if (!image.ok()) return p;
  for (const auto& b : image->blobs) {
    if (store.blobs.contains(b.digest)) p.blobs.insert(b.digest);
  }
  for (const auto& m : image->manifests) {
    auto config = store.blobs.find(m.manifest.config.digest);
    if (config == store.blobs.end()) continue;
    for (SnapshotRef top : SnapshotsNamedBy(config->second)) {
      // Down the chain of parents; a loop ends where it closes.
      for (SnapshotRef s = top; !s.second.empty();) {
        auto it = store.snapshots.find(s);
        if (it == store.snapshots.end() || !p.snapshots.insert(s).second) break;
        s.second = it->second.parent;
      }
    }
  }
  return p;
}

int64_t StoreBytes(const StoreUsage& u) { return u.totals.ContentBytes + u.totals.SnapshotBytes; }

// NAME@DIGEST with no tag: what a pull by digest records, and what is left
// when a tag moved on.
bool BareDigest(const std::string& name) {
  auto ref = transfer::ParseReference(name);
  return ref.ok() && ref->HasDigest() && ref->Tag().empty();
}

// Aborts the ingests that no live lease holds: nothing will commit them.
// Gives the bytes they held. One that a writer holds open (the unavailable
// class) has found a writer again since the listing and stays.
Result<int64_t> AbortUnleasedIngests(const DaemonConnection& d, const RequestContext& rc, PruneResult& out) {
  auto ingests = UnleasedIngests(d, rc);
  if (!ingests.ok()) return Wrapf(ingests.error(), "failed to list ingests");
  int64_t freed = 0;
  for (const StoredIngest& i : *ingests) {
    auto r = transfer::AbortIngest(d, rc, i.ref);
    if (r.ok()) {
      out.AbortedIngests.push_back(i.ref);
      freed += i.bytes;
    } else if (!is(r.error(), ErrorClass::kUnavailable)) {
      out.Failed.emplace_back(i.ref, Wrapf(r.error(), "failed to abort ingest {}", Quote(i.ref)));
    }
  }
  return freed;
}

std::chrono::system_clock::time_point TimeOf(const google::protobuf::Timestamp& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

}  // namespace

Result<DiskUsageReport> Containerd::DiskUsage() {
  ASSIGN_OR_RETURN(ImagesAndPins listing, ListImagesAndPins(*client, ctx));
  auto store = ReadStoreUsage(*client, ctx);
  if (!store.ok()) return Wrapf(store.error(), "failed to read disk usage");
  std::vector<ImageParts> parts;
  std::unordered_map<std::string, int> users;  // blob → images that use it
  for (const auto& img : listing.images.images()) {
    parts.push_back(PartsOf(*client, ctx, *store, img));
    for (const auto& b : parts.back().blobs) users[b]++;
  }
  DiskUsageReport out;
  out.Totals = store->totals;
  out.Snapshotters = store->snapshotters;
  for (int i = 0; i < listing.images.images_size(); ++i) {
    const auto& img = listing.images.images(i);
    ImageUsage u;
    u.Name = img.name();
    u.Digest = img.target().digest();
    u.Pinned = listing.pinned.contains(img.name());
    for (const auto& b : parts[i].blobs) {
      const int64_t size = store->blobs.at(b).size;
      u.Size += size;
      if (users[b] == 1) u.Unique += size;
    }
    for (const auto& s : parts[i].snapshots) u.SnapshotSize += store->snapshots.at(s).usage;
    out.Images.push_back(std::move(u));
  }
  return out;
}

Result<PruneResult> Containerd::Prune(const PruneOptions& opts) {
  ASSIGN_OR_RETURN(ImagesAndPins listing, ListImagesAndPins(*client, ctx));
  auto containers = CallDaemon(*client, ctx, &DaemonServices::containers, &ContainersStub::List,
                               containers_v1::ListContainersRequest());
  if (!containers.ok()) return Wrapf(containers.error(), "failed to list containers");
  std::multimap<std::string, std::string> used;  // image name → container IDs
  for (const auto& c : containers->containers()) {
    if (!c.image().empty()) used.emplace(c.image(), c.id());
  }

  PruneResult out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& img : listing.images.images()) {
    const std::string& name = img.name();
    if (!opts.all && !BareDigest(name)) continue;
    if (opts.until) {
      // A record without a time of its own cannot be shown to be old.
      if (!img.has_updated_at() || img.updated_at().seconds() <= 0) continue;
      if (TimeOf(img.updated_at()) > now - *opts.until) continue;
    }
    if (listing.pinned.contains(name)) {
      out.Kept.emplace_back(name, "pinned");
      continue;
    }
    if (auto c = used.find(name); c != used.end()) {
      out.Kept.emplace_back(name, "used by container " + c->second);
      continue;
    }
    out.Removed.push_back(name);
  }
  if (opts.dry_run) return out;
  if (out.Removed.empty()) {
    ASSIGN_OR_RETURN(out.Freed, AbortUnleasedIngests(*client, ctx, out));
    return out;
  }
  if (opts.confirm && !opts.confirm(out.Removed)) {
    out.Confirmed = false;
    return out;
  }

  auto before = ReadStoreUsage(*client, ctx);
  if (!before.ok()) return Wrapf(before.error(), "failed to read disk usage");
  const std::vector<std::string> chosen = std::move(out.Removed);
  std::vector<std::string> removed;
  size_t handled = 0;
  bool stopped = false;
  auto done = RemoveUnlessPinned(
      *client, ctx, chosen,
      [&](const std::string& name) {
        ++handled;
        images_v1::DeleteImageRequest req;
        req.set_name(name);
        req.set_sync(true);
        auto r = CallDaemon(*client, ctx, &DaemonServices::images, &ImagesStub::Delete, req);
        if (r.ok()) {
          removed.push_back(name);
        } else if (!is(r.error(), ErrorClass::kNotFound)) {
          // Removed by someone else meanwhile is what was asked for; anything
          // else is a failure of this one.
          out.Failed.emplace_back(name, Wrapf(r.error(), "failed to delete image {}", name));
          stopped = is(r.error(), ErrorClass::kCancelled);
        }
        return !stopped;
      },
      [&](const std::string& name) {
        ++handled;
        out.Kept.emplace_back(name, "pinned");
      });
  out.Removed = std::move(removed);
  if (!done.ok()) {
    if (handled == 0) return done.error();
    for (size_t i = handled; i < chosen.size(); ++i) out.Failed.emplace_back(chosen[i], done.error());
  }
  // Stopped: nothing more is removed, and nothing measured.
  if (stopped) return out;
  ASSIGN_OR_RETURN(const int64_t ingest_bytes, AbortUnleasedIngests(*client, ctx, out));
  auto after = ReadStoreUsage(*client, ctx);
  if (!after.ok()) return Wrapf(after.error(), "failed to read disk usage");
  out.Freed = std::max<int64_t>(0, StoreBytes(*before) - StoreBytes(*after)) + ingest_bytes;
  return out;
}

}  // namespace ctrimg
