#include "imagemanager/image_transfer.h"

#include <set>

#include "base/mutex.h"
#include "daemon/snapshotter.h"
#include "transfer/legacy_convert.h"
#include "oci/media_types.h"
#include "transfer/image_unpack.h"
#include "transfer/unpacker.h"

namespace ctrimg {
namespace {

// With every platform stored, only the manifests the platforms prefer are
// unpacked: those the root leads to through the preferred entry of each
// index on the way.
class UnpackChoice {
 public:
  UnpackChoice(const transfer::PlatformMatcher& platforms, const transfer::Descriptor& root)
      : platforms_(platforms) {
    chosen_.insert(root.digest);
  }

  // Called for each blob with its children, before they are walked.
  void Note(const transfer::Descriptor& d, const std::vector<transfer::Descriptor>& children) {
    if (!transfer::IsIndexType(d.media_type)) return;
    MutexLock lock(mu_);
    if (!chosen_.contains(d.digest)) return;
    auto best = platforms_.Preferred(children, [](const transfer::Descriptor& e) {
      return transfer::IsManifestType(e.media_type) || transfer::IsIndexType(e.media_type);
    });
    if (best) chosen_.insert(children[*best].digest);
  }

  bool Chosen(const transfer::Descriptor& d) {
    MutexLock lock(mu_);
    return chosen_.contains(d.digest);
  }

 private:
  const transfer::PlatformMatcher& platforms_;
  Mutex mu_;
  std::set<std::string> chosen_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::string> ResolveSnapshotterOption(const DaemonConnection& daemon, const RequestContext& rc,
                                             const SnapshotterOptions& s) {
  if (!s.name.empty()) return s.name;
  auto resolved = transfer::ResolveSnapshotter(daemon, rc);
  if (!resolved.ok()) return Error::Wrap("unable to resolve snapshotter", resolved.error());
  return resolved;
}

Result<transfer::Descriptor> StoreImage(
    const DaemonConnection& daemon, const RequestContext& rc, transfer::BlobSource& source,
    const transfer::Descriptor& root, const StoreSteps& steps,
    const std::function<Result<void>(const transfer::Descriptor&)>& record) {
  transfer::BlobHandler blobs(daemon, rc, source, steps.platforms, steps.origin);
  blobs.set_observer(steps.observer);
  blobs.set_abort_failed_writes(steps.abort_failed_writes);
  const transfer::PlatformMatcher preferred = steps.platforms.Matcher();
  UnpackChoice choice(preferred, root);
  transfer::Descriptor target;
  target.media_type = root.media_type;
  target.digest = root.digest;
  target.size = root.size;
  {
    // The unpacker waits for its tasks when it goes, on every way out.
    transfer::Unpacker unpacker(blobs, steps.resolved_snapshotter);
    RETURN_IF_ERROR(blobs.Walk(
        root, rc.stop, [&](const transfer::Descriptor& d, std::vector<transfer::Descriptor> c) {
          if (!steps.snapshotter.unpack) return c;
          if (!steps.platforms.all) return unpacker.HandOver(d, std::move(c));
          choice.Note(d, c);
          // Another platform's manifest keeps its layers in the walk: they
          // are stored, not applied.
          if (transfer::IsManifestType(d.media_type) && !choice.Chosen(d)) return c;
          return unpacker.HandOver(d, std::move(c));
        }));
    if (blobs.needs_conversion()) {
      ASSIGN_OR_RETURN(target, transfer::ConvertLegacyConfig(daemon, rc, target));
    }
    RETURN_IF_ERROR(unpacker.Wait());
    RETURN_IF_ERROR(record(target));
    if (!steps.snapshotter.unpack || unpacker.unpack_count() > 0) return target;
  }
  // Without a snapshotter named, the default is resolved again.
  if (auto u = transfer::UnpackStoredImage(daemon, rc, target, steps.platforms,
                                           steps.snapshotter.name);
      !u.ok()) {
    return Error::Wrap(
        "failed to unpack image on snapshotter " + steps.snapshotter.NamedInFailure(steps.resolved_snapshotter),
        u.error());
  }
  return target;
}

transfer::RegistryOptions WithWaitsObserved(transfer::RegistryOptions registry,
                                            transfer::TransferObserver* observer) {
  if (observer != nullptr && !registry.backoff.on_wait) {
    registry.backoff.on_wait = [observer](const transfer::BackoffWait& w) { observer->RegistryWait(w); };
  }
  return registry;
}

}  // namespace ctrimg
