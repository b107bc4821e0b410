/*
 * Turns an image that the content store holds into a chain of snapshots. The manifest gives the
 * layer blobs and the config gives their diff IDs, paired by index. Each layer's chain ID becomes
 * the parent of the next, so the layers must go bottom up, and an error ends the run before the
 * config is labelled.
 */
#include "transfer/image_unpack.h"


#include "base/log.h"
#include "base/quote.h"
#include "transfer/blob_handler.h"
#include "transfer/stored_image.h"
#include "transfer/chain_id.h"
#include "transfer/layer_apply.h"
#include "daemon/labels.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "daemon/snapshotter.h"

namespace ctrimg::transfer {
Result<void> UnpackStoredImage(const DaemonConnection& d, const RequestContext& rc, const Descriptor& target,
                               const PlatformSelection& platforms, std::string_view snapshotter) {
  ASSIGN_OR_RETURN(StoredImage image, ReadStoredImage(d, rc, target, {.platforms = platforms.Narrowed()}));
  const Manifest& manifest = image.manifests.front().manifest;
  std::vector<Descriptor> layers;
  if (manifest.layers) {
    for (const Descriptor& l : *manifest.layers) {
      // Entries of other types are dropped before the count is compared with the diff IDs, since
      // layers[i] has to belong to diff_ids[i].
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
    // For diff IDs A and B, the first round computes NextChainID("", A), and the second passes
    // that result as the parent together with B.
    std::string chain = NextChainID(parent, diff_ids[i]);
    RETURN_IF_ERROR(ApplyLayer(d, rc, snaps, kStoredImageLayerRules,
                               {layers[i], parent, chain, diff_ids[i], {}}));
    parent = std::move(chain);
  }
  return UpdateLabels(d, rc, manifest.config.digest, {{kLabelGCSnapshotPrefix + name, parent}});
}

}  // namespace ctrimg::transfer
