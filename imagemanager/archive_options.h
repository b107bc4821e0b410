// The settings of an import from, and an export to, an image archive, for
// Containerd::Import and Containerd::Export. Plain structs: every field has
// the value a call without options uses.
#pragma once

#include <string>

#include "imagemanager/snapshotter_options.h"
#include "transfer/progress.h"
#include "oci/descriptor.h"
#include "oci/platform.h"

namespace ctrimg {

struct ImportOptions {
  // The platforms whose manifests are stored and whose layers are unpacked
  // (the first preferred that an index holds; the host's by default). With
  // all, every child of every index is stored; only the preferred
  // platform's is unpacked.
  transfer::PlatformSelection platforms;
  // The name of the images: a repository for images that the archive names
  // by a tag alone, or with a tag or digest the name of the archive's only
  // image. Empty: the names the archive gives.
  std::string name;
  // Whether, and into which snapshotter, the platform's layers are
  // unpacked, as for a pull.
  SnapshotterOptions snapshotter;
  // Told about the import's progress; not owned, and must outlive the call.
  transfer::TransferObserver* observer = nullptr;
};

// One image an import recorded.
struct ImportedImage {
  std::string Name;
  std::string Digest;  // the record's target
  bool operator==(const ImportedImage&) const = default;
};

enum class ArchiveFormat {
  kOci,     // an OCI image layout in a tar archive
  kDocker,  // what `docker save` writes: manifest.json beside the blobs
};

struct ExportOptions {
  ArchiveFormat format = ArchiveFormat::kOci;
  // The platforms whose manifest stands for each image (the first preferred
  // that an index holds; the host's by default). With all, the stored index
  // is written as it is, with every child (OCI only).
  transfer::PlatformSelection platforms;
  // Told of each image's entry as it is found (Resolved), of each blob as
  // it streams (exporting, then exported with its size as the offset) and,
  // once the archive is complete in its place, of the end, naming the last
  // image's entry; not owned, and must outlive the call.
  transfer::TransferObserver* observer = nullptr;
};

}  // namespace ctrimg
