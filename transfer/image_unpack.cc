#include "transfer/image_unpack.h"


#include "base/log.h"
#include "base/quote.h"
#include "transfer/blob_handler.h"
#include "transfer/stored_image.h"
#include "transfer/chain_id.h"
#include "daemon/labels.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "daemon/snapshotter.h"

namespace ctrimg::transfer {
namespace {

// Applies one missing layer; an already-exists answer of the daemon at
// Apply or Commit means the layer came in meanwhile. The extraction
// snapshot is removed whenever the layer is not committed from it.
Result<void> ApplyLayer(const DaemonConnection& d, const RequestContext& rc, const Snapshots& snaps,
                        const Descriptor& layer, const std::string& parent,
                        const std::string& chain, const std::string& diff_id) {
  ASSIGN_OR_RETURN(auto prepared, snaps.PrepareExtraction(rc, chain, parent, {}));
  const std::string& key = prepared->key;
  const auto& mounts = prepared->mounts;

  Result<void> r = [&]() -> Result<void> {
    auto applied = snaps.Apply(rc, layer, mounts);
    if (!applied.ok()) return Wrapf(applied.error(), "failed to extract layer {}", diff_id);
    if (*applied != diff_id) {
      return Errorf("wrong diff id calculated on extraction {}", Quote(*applied));
    }
    if (auto c = snaps.Commit(rc, chain, key, {}); !c.ok()) {
      return Wrapf(c.error(), "failed to commit snapshot {}", key);
    }
    return Ok();
  }();
  if (!r.ok()) {
    // An already-exists answer means the layer came in meanwhile: no
    // failure to report, but the extraction snapshot is of no further use
    // and goes all the same.
    const bool present = is(r.error(), ErrorClass::kAlreadyExists);
    if (!present) {
      Log().info("apply failure, attempting cleanup key={} error={}", key, r.error().text());
    }
    if (auto rm = snaps.Remove(rc, key); !rm.ok()) {
      Log().warn("extraction snapshot removal failed key={} error={}", key, rm.error().text());
    }
    if (present) return Ok();
    return r.error();
  }
  return UpdateLabels(d, rc, layer.digest, {{kLabelUncompressed, diff_id}});
}

}  // namespace

Result<void> UnpackStoredImage(const DaemonConnection& d, const RequestContext& rc, const Descriptor& target,
                               const PlatformMatcher& platforms, std::string_view snapshotter) {
  ASSIGN_OR_RETURN(StoredImage image, ReadStoredImage(d, rc, target, {.platforms = platforms}));
  const Manifest& manifest = image.manifests.front().manifest;
  std::vector<Descriptor> layers;
  if (manifest.layers) {
    for (const Descriptor& l : *manifest.layers) {
      if (IsLayerType(l.media_type)) layers.push_back(l);
    }
  }

  auto config_doc = ReadContent(d, rc, manifest.config, kMaxConfigSize);
  if (!config_doc.ok()) return Error::Wrap("failed to resolve rootfs", config_doc.error());
  auto config = DecodeImageConfig(*config_doc);
  if (!config.ok()) return Error::Wrap("failed to resolve rootfs", config.error());
  const std::vector<std::string>& diff_ids = config->diff_ids;
  if (diff_ids.size() != layers.size()) return Errorf("mismatched image rootfs and manifest layers");

  std::string name(snapshotter);
  if (name.empty()) {
    ASSIGN_OR_RETURN(name, ResolveSnapshotter(d, rc));
  }
  Snapshots snaps(d, name);

  std::string parent;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string chain = NextChainID(parent, diff_ids[i]);
    auto st = snaps.Stat(rc, chain);
    if (!st.ok()) {
      if (!is(st.error(), ErrorClass::kNotFound)) {
        return Wrapf(st.error(), "failed to stat snapshot {}", chain);
      }
      RETURN_IF_ERROR(ApplyLayer(d, rc, snaps, layers[i], parent, chain, diff_ids[i]));
    }
    parent = std::move(chain);
  }
  return UpdateLabels(d, rc, manifest.config.digest, {{kLabelGCSnapshotPrefix + name, parent}});
}

}  // namespace ctrimg::transfer
