// The conversion of a root manifest whose config has the generic media type
// "application/octet-stream" into one that names the Docker config type.
#pragma once

#include "base/errors.h"
#include "daemon/request_context.h"
#include "transfer/buffer_pool.h"
#include "daemon/content_store.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer {

// Gives the descriptor that the image record names: `root` unchanged unless
// it is a manifest whose config is "application/octet-stream"; then the
// manifest is written again with the Docker config type and stored (with
// reference labels for its config and layers), and its new digest and size
// are given. Errors: "failed to read index data: %w", "failed to unmarshal
// data into manifest: %w", "failed to update content: %w".
Result<Descriptor> ConvertLegacyConfig(const DaemonConnection& d, const RequestContext& rc,
                                       const Descriptor& root,
                                       BufferPool& pool = BufferPool::Shared());

}  // namespace ctrimg::transfer
