// The settings of an import from, and an export to, an image archive, for
// Containerd::Import and Containerd::Export. Plain structs: every field has
// the value a call without options uses.
#pragma once

#include <string>
#include <vector>

#include "transfer/progress.h"
#include "oci/descriptor.h"

namespace ctrimg {

struct ImportOptions {
  // The platforms whose manifests are stored and whose layers are unpacked
  // (the first that an index holds). Empty: the host's.
  std::vector<transfer::Platform> platforms;
  // Every child of every index is stored; only the platforms' are unpacked.
  bool all_platforms = false;
  // The name of the images: a repository for images that the archive names
  // by a tag alone, or with a tag or digest the name of the archive's only
  // image. Empty: the names the archive gives.
  std::string name;
  // Whether the platform's layers are unpacked into snapshots.
  bool unpack = true;
  // The snapshotter to unpack into; empty: the namespace's default.
  std::string snapshotter;
  // As PullOptions::name_resolved_snapshotter.
  bool name_resolved_snapshotter = false;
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
  // The platform whose manifest stands for each image (the first that an
  // index holds). Empty: the host's.
  std::vector<transfer::Platform> platforms;
  // The stored index is written as it is, with every child (OCI only).
  bool all_platforms = false;
  // Told of each image's entry as it is found (Resolved), of each blob as
  // it streams (exporting, then exported with its size as the offset) and,
  // once the archive is complete in its place, of the end, naming the last
  // image's entry; not owned, and must outlive the call.
  transfer::TransferObserver* observer = nullptr;
};

}  // namespace ctrimg
