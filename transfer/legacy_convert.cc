/*
 * Reads a root manifest, changes its config's media type in memory and stores the result as new
 * content. Each step feeds the next: the encoded text gives the digest and size of the new
 * descriptor, and that same text is what gets written.
 */
#include "transfer/legacy_convert.h"

#include "base/log.h"
#include "transfer/blob_handler.h"
#include "oci/digest.h"
#include "transfer/content_writer.h"
#include "daemon/labels.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer {

Result<Descriptor> ConvertLegacyConfig(const DaemonConnection& d, const RequestContext& rc,
                                       const Descriptor& root, BufferPool& pool) {
  if (!IsManifestType(root.media_type)) {
    Log().warn("do nothing for media type: {}", root.media_type);
    return root;
  }
  auto doc = ReadContent(d, rc, root, kMaxDocumentSize);
  if (!doc.ok()) return Error::Wrap("failed to read index data", doc.error());
  auto manifest = DecodeManifest(*doc);
  if (!manifest.ok()) return Error::Wrap("failed to unmarshal data into manifest", manifest.error());
  if (manifest->config.media_type != kMediaTypeOctetStream) return root;

  manifest->config.media_type = kMediaTypeDockerConfig;
  const std::string bytes = EncodeManifest(*manifest);
  Descriptor converted;
  converted.media_type = root.media_type;
  // Digest and size must be taken after the last change to the manifest, from the very string that
  // is stored below.
  converted.digest = Sha256Digest(bytes);
  converted.size = static_cast<int64_t>(bytes.size());

  WriteOptions opts;
  opts.generated = true;
  // Child labels count on from the config: with two layers the config is 0 and the layers are 1
  // and 2.
  opts.commit_labels.emplace_back(std::string(kLabelChildOther) + "0", manifest->config.digest);
  if (manifest->layers) {
    for (size_t i = 0; i < manifest->layers->size(); ++i) {
      opts.commit_labels.emplace_back(std::string(kLabelChildOther) + std::to_string(i + 1),
                                      (*manifest->layers)[i].digest);
    }
  }
  WriteSource src;
  src.bytes = bytes;
  if (auto w = WriteContent(d, rc, converted, src, pool, opts); !w.ok()) {
    return Error::Wrap("failed to update content", w.error());
  }
  return converted;
}

}  // namespace ctrimg::transfer
