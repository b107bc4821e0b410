/*
 * Sorts media types into families by comparing text, and builds from the family and the digest the
 * reference a blob is written under. Parameters or different letter case are not normalized.
 */
#include "oci/media_types.h"

#include "base/log.h"

namespace ctrimg::transfer {

bool IsManifestType(std::string_view mt) {
  return mt == kMediaTypeDockerManifest || mt == kMediaTypeOCIManifest;
}

bool IsIndexType(std::string_view mt) {
  return mt == kMediaTypeDockerManifestList || mt == kMediaTypeOCIIndex;
}

bool IsLayerType(std::string_view mt) {
  if (mt.starts_with("application/vnd.oci.image.layer.")) return true;
  // Cutting at the first "+" lets a Docker layer type carry a suffix and still match. Without a
  // "+", find gives npos and substr keeps the whole type.
  std::string_view base = mt.substr(0, mt.find('+'));
  return base == "application/vnd.docker.image.rootfs.diff.tar" ||
         base == "application/vnd.docker.image.rootfs.diff.tar.gzip" ||
         base == "application/vnd.docker.image.rootfs.foreign.diff.tar" ||
         base == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
}

bool IsConfigType(std::string_view mt) {
  return mt == kMediaTypeOCIConfig || mt == kMediaTypeDockerConfig ||
         mt == kMediaTypeCRIUCheckpoint || mt == kMediaTypeCheckpointConfig;
}

bool IsImageConfigType(std::string_view mt) {
  return mt == kMediaTypeOCIConfig || mt == kMediaTypeDockerConfig;
}

std::string IngestRef(const Descriptor& desc) {
  std::string base = desc.digest;
  // The name goes in front of the digest, so the same blob under two annotated names gets two
  // references, such as "layer-a@DIGEST" and "layer-b@DIGEST".
  if (auto it = desc.annotations.find("org.opencontainers.image.ref.name");
      it != desc.annotations.end()) {
    base = it->second + "@" + desc.digest;
  }
  const std::string& mt = desc.media_type;
  if (IsManifestType(mt)) return "manifest-" + base;
  if (IsIndexType(mt)) return "index-" + base;
  if (IsLayerType(mt)) return "layer-" + base;
  if (IsConfigType(mt)) return "config-" + base;
  Log().warn("reference for unknown type: {}", mt);
  return "unknown-" + base;
}

}  // namespace ctrimg::transfer
