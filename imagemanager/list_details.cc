// The detailed listing: the records as List reads them, with each image's
// target, labels and the size of what a pull of it stores.
#include "imagemanager/containerd.h"
#include "imagemanager/image_listing.h"
#include "transfer/content/blob_handler.h"
#include "transfer/content/content_store.h"
#include "transfer/oci/media_types.h"
#include "transfer/oci/oci_document.h"
#include "transfer/oci/platform.h"

namespace ctrimg {
namespace {

// The config and layer bytes of the manifest that the host platform
// selects from `target`; none when a document is missing or unreadable.
std::optional<int64_t> StoredSize(const DaemonConnection& d, const RequestContext& rc,
                                  transfer::Descriptor target) {
  const auto platforms = transfer::PlatformMatcher::Default();
  // An index may name an index; a short chain of them is followed.
  for (int depth = 0; depth < 4; ++depth) {
    if (!transfer::IsIndexType(target.media_type) && !transfer::IsManifestType(target.media_type)) {
      return std::nullopt;
    }
    auto doc = transfer::ReadContent(d, rc, target, transfer::kMaxDocumentSize);
    if (!doc.ok()) return std::nullopt;
    auto children = transfer::DecodeChildren(target, *doc);
    if (!children.ok()) return std::nullopt;
    if (transfer::IsManifestType(target.media_type)) {
      int64_t n = 0;
      for (const auto& c : *children) n += c.size;
      return n;
    }
    auto best = platforms.Preferred(*children);
    if (!best) return std::nullopt;
    target = (*children)[*best];
  }
  return std::nullopt;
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
