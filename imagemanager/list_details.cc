// The detailed listing: the records as List reads them, with each image's
// target, labels and the size of what a pull of it stores.
#include "imagemanager/containerd.h"

#include "daemon/client.h"
#include "daemon/image_listing.h"
#include "transfer/blob_handler.h"
#include "daemon/content_store.h"
#include "transfer/stored_image.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "oci/platform.h"

namespace ctrimg {
namespace {

// The config and layer bytes of the manifest that the host platform
// selects from `target`; none when a document is missing or unreadable.
std::optional<int64_t> StoredSize(const DaemonConnection& d, const RequestContext& rc,
                                  const transfer::Descriptor& target) {
  auto image = transfer::ReadStoredImage(d, rc, target);
  if (!image.ok()) return std::nullopt;
  const transfer::Manifest& m = image->manifests.front().manifest;
  int64_t n = m.config.size;
  if (m.layers) {
    for (const auto& l : *m.layers) n += l.size;
  }
  return n;
}

}  // namespace

Result<std::vector<ImageDetails>> Containerd::ListDetails() {
  ASSIGN_OR_RETURN(ImagesAndPins listing, ListImagesAndPins(*client, ctx));
  const auto& images = listing.images;
  const auto& pinned = listing.pinned;
  std::vector<ImageDetails> out;
  out.reserve(static_cast<size_t>(images.images_size()));
  for (const auto& img : images.images()) {
    ImageDetails d;
    d.Name = img.name();
    d.MediaType = img.target().media_type();
    d.Digest = img.target().digest();
    d.TargetSize = img.target().size();
    d.Labels = {img.labels().begin(), img.labels().end()};
    d.Pinned = pinned.contains(img.name());
    transfer::Descriptor target;
    target.media_type = d.MediaType;
    target.digest = d.Digest;
    target.size = d.TargetSize;
    d.Size = StoredSize(*client, ctx, target);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace ctrimg
