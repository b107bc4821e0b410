// Tag and inspect: a second name for a stored image, and what the store
// holds of one.
#include <ctime>

#include <fmt/format.h>

#include "imagemanager/containerd.h"

#include "daemon/client.h"
#include "daemon/call.h"
#include "daemon/image_records.h"
#include "daemon/lease.h"
#include "daemon/content_store.h"
#include "transfer/stored_image.h"
#include "oci/media_types.h"
#include "transfer/chain_id.h"
#include "daemon/snapshotter.h"

namespace ctrimg {
namespace {

using LeasesStub = leases_v1::Leases::StubInterface;

// Formats a daemon timestamp in UTC; an unset time, at or before the zero time, gives an empty
// string. Nanoseconds are written with nine digits, trailing zeros included, and left out when
// zero: 5000000 becomes ".005000000".
std::string Rfc3339Utc(const google::protobuf::Timestamp& t) {
  if (t.seconds() <= transfer::kZeroTimeSeconds) return "";
  std::time_t secs = static_cast<std::time_t>(t.seconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (t.nanos() > 0) out += fmt::format(".{:09}", t.nanos());
  return out + "Z";
}

// The entries of the index `d` and of the indexes it holds, as far as the
// store has them, each with whether the store holds it.
Result<void> ListPlatforms(const DaemonConnection& dc, const RequestContext& rc,
                           const transfer::Descriptor& d, int depth,
                           std::vector<ImageInspection::PlatformEntry>& out) {
  // The caller starts at depth 0. A target that is a plain manifest yields no entries, and an
  // index at the depth limit is listed by its parent but not opened, which bounds the recursion.
  if (!transfer::IsIndexType(d.media_type) || depth >= transfer::kMaxIndexDepth) return Ok();
  ASSIGN_OR_RETURN(std::string doc, transfer::ReadContent(dc, rc, d, transfer::kMaxManifestSize));
  ASSIGN_OR_RETURN(std::vector<transfer::Descriptor> entries, transfer::DecodeIndex(doc));
  for (const auto& e : entries) {
    // Not found is the answer "not stored" for this entry; other errors say nothing about presence
    // and end the walk.
    auto info = transfer::ContentInfo(dc, rc, e.digest);
    if (!info.ok() && !is(info.error(), ErrorClass::kNotFound)) return info.error();
    // Added before descending, so a nested index comes directly before its own entries.
    out.push_back({e, info.ok()});
    // A child that is not stored cannot be read, so descending into it would fail the whole
    // listing.
    if (info.ok()) RETURN_IF_ERROR(ListPlatforms(dc, rc, e, depth + 1, out));
  }
  return Ok();
}

}  // namespace

// Returns true when dst already existed and now points elsewhere or was rewritten, false when it
// is new.
Result<bool> Containerd::Tag(std::string_view src, std::string_view dst) {
  auto lease = CreateTemporaryLease(*client, ctx);
  if (!lease.ok()) return Wrapf(lease.error(), "failed to tag image {}", dst);
  const RequestContext leased = ctx.WithLease(*lease);
  // src may be removed at any moment, and what only it held collected: dst
  // is recorded only once the lease holds the target and the store is seen
  // to have it (and so what the target's labels reach).
  auto run = [&]() -> Result<bool> {
    // Read after the lease exists, so that the target can be put under it at once. A missing src
    // is reported with its own error, without the "failed to tag" prefix.
    ASSIGN_OR_RETURN(images_v1::Image img, GetImageRecord(*client, ctx, src));
    const transfer::Descriptor target = TargetOf(img);
    // Must come before the record is written: a dst whose target had been collected would name an
    // image that cannot be used.
    if (auto held = HoldContent(*client, leased, target.digest); !held.ok()) {
      return Wrapf(held.error(), "failed to tag image {}", dst);
    }
    transfer::Labels labels(img.labels().begin(), img.labels().end());
    auto w = WriteImageRecord(*client, ctx, dst, target, labels);
    if (!w.ok()) return Wrapf(w.error(), "failed to tag image {}", dst);
    return *w == RecordWrite::kReplaced;
  };
  Result<bool> out = run();
  // Reached on success and failure alike, because run returns its errors here instead of leaving
  // Tag. After a success the new record itself keeps the target from collection.
  DeleteTemporaryLease(*client, leased, *lease);
  return out;
}

Result<ImageInspection> Containerd::Inspect(std::string_view imageRef,
                                            const std::optional<transfer::Platform>& platform) {
  ASSIGN_OR_RETURN(images_v1::Image img, GetImageRecord(*client, ctx, imageRef));
  // Gathered in a lambda so that each failure after the record lookup gets the same "failed to
  // inspect image" prefix in one place.
  auto run = [&]() -> Result<ImageInspection> {
    ImageInspection out;
    out.Name = img.name();
    out.Target = TargetOf(img);
    out.Labels = {img.labels().begin(), img.labels().end()};
    out.CreatedAt = Rfc3339Utc(img.created_at());
    out.UpdatedAt = Rfc3339Utc(img.updated_at());

    ASSIGN_OR_RETURN(leases_v1::ListResponse leases,
                     CallDaemon(*client, ctx, &DaemonServices::leases, &LeasesStub::List,
                                leases_v1::ListRequest()));
    for (const auto& l : leases.leases()) {
      // A pin is a lease whose label holds the image's name; the stored name is compared, not the
      // text the caller passed.
      if (auto it = l.labels().find(kPinLabel); it != l.labels().end() && it->second == out.Name) {
        out.Pinned = true;
      }
    }

    RETURN_IF_ERROR(ListPlatforms(*client, ctx, out.Target, 0, out.Platforms));

    transfer::StoredWalk walk;
    // Without a platform the walk keeps its own default preference.
    if (platform) walk.platforms.preferred = {*platform};
    ASSIGN_OR_RETURN(transfer::StoredImage stored, transfer::ReadStoredImage(*client, ctx, out.Target, walk));
    const transfer::StoredManifest& m = stored.manifests.front();
    out.Manifest = m.descriptor;
    // Embedded content is dropped, so the result describes the manifest without carrying a copy of
    // its bytes.
    out.Manifest.data.reset();
    out.ConfigDigest = m.manifest.config.digest;
    std::vector<std::string> diff_ids;
    // A config of another type, as artifacts have, leaves Config and diff_ids empty; the layers
    // are then listed with Snapshot false.
    if (transfer::IsImageConfigType(m.manifest.config.media_type)) {
      ASSIGN_OR_RETURN(std::string cfg_doc,
                       transfer::ReadContent(*client, ctx, m.manifest.config, transfer::kMaxConfigSize));
      ASSIGN_OR_RETURN(transfer::ImageConfigDetails cfg, transfer::DecodeImageConfigDetails(cfg_doc));
      // Filled by position, so the order must follow the fields of Config; the last one, the
      // history, is filled by the loop below.
      out.Config = {cfg.os, cfg.architecture, cfg.variant, cfg.created, cfg.user, cfg.working_dir,
                    cfg.entrypoint, cfg.cmd, cfg.env, cfg.labels, {}};
      for (const auto& h : cfg.history) {
        out.Config.History.push_back({h.created, h.created_by, h.comment, h.empty_layer});
      }
      // Failing to decode the diff IDs does not fail the inspection; it only leaves the snapshots
      // unresolved.
      if (auto ids = transfer::DecodeImageConfig(cfg_doc); ids.ok()) diff_ids = ids->diff_ids;
    }

    ASSIGN_OR_RETURN(out.Snapshotter, transfer::ResolveSnapshotter(*client, ctx));
    transfer::Snapshots snaps(*client, out.Snapshotter);
    std::vector<transfer::Descriptor> layers;
    if (m.manifest.layers) {
      for (const auto& l : *m.manifest.layers) {
        // Diff IDs exist for filesystem layers only, so other entries must go before the two
        // counts are compared and paired by index.
        if (transfer::IsLayerType(l.media_type)) layers.push_back(l);
      }
    }
    std::string chain;
    bool below_present = true;
    for (size_t i = 0; i < layers.size(); ++i) {
      ImageInspection::Layer layer{layers[i], false};
      layer.Blob.data.reset();
      // A snapshot is named by the chain of every layer below it, which
      // the config's diff IDs give; without them nothing can be looked up.
      if (below_present && diff_ids.size() == layers.size()) {
        // The first layer's chain ID is its diff ID; each later one hashes the chain so far with
        // the next diff ID. Layers must therefore be taken from the base upward.
        chain = transfer::NextChainID(chain, diff_ids[i]);
        auto st = snaps.Stat(ctx, chain);
        if (!st.ok() && !is(st.error(), ErrorClass::kNotFound)) return st.error();
        layer.Snapshot = st.ok();
      }
      // A snapshot needs its parent, so after the first gap nothing above is asked for. With three
      // layers and the second missing, the results are true, false, false, after two Stat calls.
      below_present = below_present && layer.Snapshot;
      out.Layers.push_back(std::move(layer));
    }
    return out;
  };
  auto r = run();
  if (!r.ok()) return Wrapf(r.error(), "failed to inspect image {}", imageRef);
  return r;
}

}  // namespace ctrimg
