// The image pull: a temporary lease around resolving the reference, the
// blob walk with its layer unpacking, the image record and, when no layer
// was unpacked on the way, the unpack of the stored image.
#include <chrono>
#include <ctime>

#include "base/quote.h"
#include "base/daemon_call.h"
#include "imagemanager/containerd.h"
#include "transfer/content/blob_handler.h"
#include "transfer/content/content_store.h"
#include "transfer/unpack/image_unpack.h"
#include "transfer/content/labels.h"
#include "transfer/content/legacy_convert.h"
#include "transfer/registry/reference.h"
#include "transfer/registry/registry_remote.h"
#include "transfer/unpack/snapshotter.h"
#include "transfer/unpack/unpacker.h"

namespace ctrimg {
namespace {

using ImagesStub = images_v1::Images::StubInterface;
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
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

Result<std::string> CreatePullLease(const Client& client, const RequestContext& ctx) {
  leases_v1::CreateRequest req;
  req.set_id(transfer::UniquePart());
  (*req.mutable_labels())[transfer::kLabelExpire] =
      LocalRFC3339(std::chrono::system_clock::now() + std::chrono::hours(24));
  ASSIGN_OR_RETURN(leases_v1::CreateResponse resp,
                   CallDaemon(client, ctx, &DaemonServices::leases, &LeasesStub::Create, req));
  return resp.lease().id().empty() ? req.id() : resp.lease().id();
}

// Rounds of Create and Update for the image record: bounded so that a
// daemon that keeps flipping between already-exists and not-found cannot
// hold the pull for ever.
constexpr int kMaxImageRecordRounds = 100;

// Create, or Update when a record of the name exists; a record that
// vanishes in between is created again.
Result<void> WriteImageRecord(const Client& client, const RequestContext& rc,
                              std::string_view name, const transfer::Descriptor& target) {
  images_v1::Image img;
  img.set_name(std::string(name));
  img.mutable_target()->set_media_type(target.media_type);
  img.mutable_target()->set_digest(target.digest);
  img.mutable_target()->set_size(target.size);
  img.mutable_created_at()->set_seconds(transfer::kZeroTimeSeconds);
  img.mutable_updated_at()->set_seconds(transfer::kZeroTimeSeconds);
  images_v1::CreateImageRequest create;
  *create.mutable_image() = img;
  images_v1::UpdateImageRequest update;
  *update.mutable_image() = img;

  std::optional<Error> last;
  for (int round = 0; round < kMaxImageRecordRounds; ++round) {
    auto c = CallDaemon(client, rc, &DaemonServices::images, &ImagesStub::Create, create);
    if (c.ok()) return Ok();
    if (!is(c.error(), ErrorClass::kAlreadyExists)) return c.error();
    auto u = CallDaemon(client, rc, &DaemonServices::images, &ImagesStub::Update, update);
    if (u.ok()) return Ok();
    if (!is(u.error(), ErrorClass::kNotFound)) return u.error();
    last = u.error();
  }
  return *last;
}

// Everything between creating the lease and deleting it. Every task it
// starts has ended when it returns.
Result<void> PullUnderLease(const Client& daemon, const RequestContext& rc, std::string_view ref,
                            const PullOptions& opts, std::string& digest) {
  Result<std::string> snapshotter = opts.snapshotter;
  if (opts.snapshotter.empty()) snapshotter = transfer::ResolveSnapshotter(daemon, rc);
  if (!snapshotter.ok()) return Error::Wrap("unable to resolve snapshotter", snapshotter.error());

  std::unique_ptr<transfer::Remote> remote = transfer::NewRegistryRemote(opts.registry);
  auto resolved = remote->Resolve(ref, rc.stop);
  if (!resolved.ok()) {
    return Wrapf(resolved.error(), "failed to resolve reference {}", Quote(ref));
  }
  // Resolution parsed the reference already; it names the blobs' source.
  auto parsed = transfer::ParseReference(ref);
  if (!parsed.ok()) return Wrapf(parsed.error(), "failed to resolve reference {}", Quote(ref));
  const transfer::Descriptor& root = resolved->descriptor;
  if (opts.observer != nullptr) opts.observer->Resolved(root);

  const transfer::PlatformMatcher platforms =
      opts.platform ? transfer::PlatformMatcher({*opts.platform})
                    : transfer::PlatformMatcher::Default();
  transfer::BlobHandler blobs(daemon, rc, *remote, platforms,
                              {parsed->domain, parsed->repository});
  blobs.set_observer(opts.observer);
  transfer::Descriptor target;
  {
    // The unpacker waits for its tasks when it goes, on every way out.
    transfer::Unpacker unpacker(blobs, *snapshotter);
    RETURN_IF_ERROR(blobs.Walk(root, rc.stop,
                               [&](const transfer::Descriptor& d, std::vector<transfer::Descriptor> c) {
                                 return unpacker.HandOver(d, std::move(c));
                               }));
    target.media_type = root.media_type;
    target.digest = root.digest;
    target.size = root.size;
    if (blobs.needs_conversion()) {
      ASSIGN_OR_RETURN(target, transfer::ConvertLegacyConfig(daemon, rc, target));
    }
    RETURN_IF_ERROR(unpacker.Wait());
    RETURN_IF_ERROR(WriteImageRecord(daemon, rc, ref, target));
    digest = target.digest;
    if (unpacker.unpack_count() > 0) return Ok();
  }
  // Without a snapshotter named, the default is resolved again.
  if (auto u = transfer::UnpackStoredImage(daemon, rc, target, platforms, opts.snapshotter);
      !u.ok()) {
    return Error::Wrap("failed to unpack image on snapshotter " + opts.snapshotter, u.error());
  }
  return Ok();
}

// How long the deletion of the pull lease may take once the pull was
// stopped: the process that stopped it is on its way out.
constexpr auto kStoppedLeaseDeleteLimit = std::chrono::milliseconds(500);

}  // namespace

Result<void> Containerd::Pull(std::string_view imageRef) { return Pull(imageRef, {}); }

Result<void> Containerd::Pull(std::string_view imageRef, const PullOptions& opts) {
  std::string digest;
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(std::string lease, CreatePullLease(*client, ctx));
    const RequestContext rc = ctx.WithLease(lease);

    Result<void> result = PullUnderLease(*client, rc, imageRef, opts, digest);

    // Every task has ended by now; the lease goes whatever the outcome, and
    // a failed deletion leaves it to expire. A stopped pull's context would
    // cancel the deletion at once, so it gets one of its own, bounded.
    leases_v1::DeleteRequest del;
    del.set_id(lease);
    del.set_sync(false);
    if (rc.stop.stop_requested()) {
      (void)CallDaemon(*client, rc.WithStop({}), &DaemonServices::leases, &LeasesStub::Delete, del,
                       std::chrono::system_clock::now() + kStoppedLeaseDeleteLimit);
    } else {
      (void)CallDaemon(*client, rc, &DaemonServices::leases, &LeasesStub::Delete, del);
    }
    return result;
  };
  Result<void> r = run();
  if (!r.ok()) r = Wrapf(r.error(), "failed to pull image {}", imageRef);
  if (opts.observer != nullptr) opts.observer->End(r.ok() ? "" : r.error().text(), digest);
  return r;
}

}  // namespace ctrimg
