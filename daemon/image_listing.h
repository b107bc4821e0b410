// The two requests of a listing, shared by List and ListDetails: every image
// of the namespace and the set of names that some pin lease names.
#pragma once

#include <string>
#include <unordered_set>

#include "daemon/call.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "daemon/client.h"

namespace ctrimg {

struct ImagesAndPins {
  images_v1::ListImagesResponse images;  // in the order received
  std::unordered_set<std::string> pinned;
};

// One Leases List with an empty filter: the names that some pin lease names.
// Fails with "failed to list leases: %w".
Result<std::unordered_set<std::string>> ListPinnedNames(const DaemonConnection& d,
                                                        const RequestContext& rc);

// One Images List and one Leases List, both with empty filters. Fails with
// "failed to list images: %w" or "failed to list leases: %w".
Result<ImagesAndPins> ListImagesAndPins(const Client& client, const RequestContext& ctx);

}  // namespace ctrimg
