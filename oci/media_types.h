// Media types of OCI and Docker images, the families the pull tells apart,
// and the ingest reference each blob is written under.
#pragma once

#include <string>
#include <string_view>

#include "oci/descriptor.h"

namespace ctrimg::transfer {

inline constexpr char kMediaTypeDockerManifest[] =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kMediaTypeDockerManifestList[] =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kMediaTypeDockerSchema1[] =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr char kMediaTypeOCIManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kMediaTypeOCIIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kMediaTypeOCIConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kMediaTypeDockerConfig[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kMediaTypeCRIUCheckpoint[] =
    "application/vnd.containerd.container.criu.checkpoint.criu.tar";
inline constexpr char kMediaTypeCheckpointConfig[] =
    "application/vnd.containerd.container.checkpoint.config.v1+proto";
inline constexpr char kMediaTypeOctetStream[] = "application/octet-stream";
inline constexpr char kMediaTypeOCILayer[] = "application/vnd.oci.image.layer.v1.tar";
inline constexpr char kMediaTypeOCILayerGzip[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kMediaTypeOCILayerZstd[] = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr char kMediaTypeDockerLayerGzip[] =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";

// An image manifest: the OCI or the Docker schema 2 type.
bool IsManifestType(std::string_view mt);
// An index: the OCI index or the Docker manifest list.
bool IsIndexType(std::string_view mt);
// Any OCI layer type, or a Docker rootfs diff type (its part before the
// first "+"), foreign and non-distributable ones included.
bool IsLayerType(std::string_view mt);
// The four config types (image configs and checkpoint configs).
bool IsConfigType(std::string_view mt);
// The two image config types whose hand-over starts an image unpack.
bool IsImageConfigType(std::string_view mt);

// The reference a blob is written under in the content store: the prefix of
// its family ("manifest-", "index-", "layer-", "config-", "unknown-") and the
// digest, preceded by "NAME@" when the descriptor is annotated with
// "org.opencontainers.image.ref.name". Logs a warning for an unknown type.
std::string IngestRef(const Descriptor& desc);

}  // namespace ctrimg::transfer
