// The one walk of an image as the daemon's content store holds it: from the
// root through indexes to manifests, and to their configs and layers, for a
// choice of platforms. Listing sizes, the unpack of a stored image, export
// and inspect all see an image through it.
#pragma once

#include <string>
#include <vector>

#include "daemon/connection.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "oci/descriptor.h"
#include "oci/oci_document.h"
#include "oci/platform.h"

namespace ctrimg::transfer {

// Nested indexes are followed this deep at most, so that a cycle of
// indexes in the store cannot loop.
inline constexpr int kMaxIndexDepth = 8;

struct StoredManifest {
  Descriptor descriptor;  // as its index names it (with its platform), or the root
  Manifest manifest;
};

struct StoredImage {
  // Every blob the image needs for the platforms walked, each once, parents
  // before their children: the root, nested indexes, manifests, then each
  // manifest's config and layers.
  std::vector<Descriptor> blobs;
  std::vector<StoredManifest> manifests;  // in walk order
};

struct StoredWalk {
  // With all, every manifest and index of every index instead of the
  // preferred one.
  PlatformSelection platforms;
  // Also asks the store for each config and layer, and fails, naming every
  // blob it lacks, when some are missing (with all platforms, a missing
  // index entry is named the same way instead of failing the walk at once).
  bool require_blobs = false;
  // With all platforms, an index entry that the store lacks is passed over
  // (what a pull of some platforms leaves), not a failure.
  bool stored_only = false;
};

// Reads the stored documents of the image `root`. Of an index, the entry
// followed is the preferred manifest or index for the platforms (entries of
// other types are never chosen), or every manifest and index with all
// platforms. Fails with "unexpected media type %s for %s" and
// "manifest %s" (no entry for the platforms), both of the not-found class,
// "manifest %s: indexes nested too deep", the readers' and decoders' errors,
// and with require_blobs "content missing from the store: D1, D2 (OS/ARCH)"
// (not-found class).
Result<StoredImage> ReadStoredImage(const DaemonConnection& d, const RequestContext& rc,
                                    const Descriptor& root, const StoredWalk& walk = {});

// An image as it leaves the store whole, by a push or an export.
struct WholeImage {
  // What stands for the image: with all platforms the root as stored, else
  // the platform's manifest as its index names it, so that its digest is
  // kept.
  Descriptor root;
  // Every blob it needs, parents first; without all platforms, the
  // indexes above the manifest stay behind.
  StoredImage stored;
};

// Reads the stored image `target` for `platforms` with all its blobs
// required; fails as ReadStoredImage does.
Result<WholeImage> ReadWholeImage(const DaemonConnection& d, const RequestContext& rc, const Descriptor& target,
                                  const PlatformSelection& platforms);

}  // namespace ctrimg::transfer
