// Unpacking a stored image in one pass, for pulls in which no image unpack
// task ran during the blob walk.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "daemon/request_context.h"
#include "daemon/content_store.h"
#include "oci/descriptor.h"
#include "oci/platform.h"

namespace ctrimg::transfer {

// Reads the manifest that `platforms` prefer (one, also when they select
// all) and its config from the content store and applies
// each layer whose chain ID the snapshotter lacks, one after another, from
// blobs already in the store; then labels the config with the chain ID of
// all layers ("" for none). `snapshotter` is the name the pull was asked
// for; empty resolves the namespace's default. Failures are the causes that
// the pull wraps in "failed to unpack image on snapshotter %s: %w": the
// manifest reader's, "failed to resolve rootfs: %w", "mismatched image
// rootfs and manifest layers", "failed to stat snapshot %s: %w", "failed to
// prepare extraction snapshot %q: %w", "failed to extract layer %s: %w",
// "wrong diff id calculated on extraction %q", "failed to commit snapshot
// %s: %w", or the daemon's.
Result<void> UnpackStoredImage(const DaemonConnection& d, const RequestContext& rc, const Descriptor& target,
                               const PlatformSelection& platforms, std::string_view snapshotter);

}  // namespace ctrimg::transfer
