// Resolution of a reference to the root descriptor of its image.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "oci/source.h"
#include "http/client.h"
#include "oci/digest.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "oci/reference.h"
#include "registry/request.h"

namespace ctrimg::transfer {

// Most bytes of a schema 1 manifest read to find its signed payload.
inline constexpr int64_t kMaxSchema1Size = 8000000;

// The "Accept" value of resolution requests.
inline constexpr std::string_view kResolveAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.oci.image.index.v1+json, */*";

// "Content-Type" cut at the first ";", with "text/plain" read as schema 1.
std::string ManifestMediaType(const Headers& headers);

// The signed payload of a schema 1 manifest (a JSON web signature): the
// first formatLength bytes of `body` followed by the decoded formatTail of
// the first signature's protected header.
Result<std::string> Schema1Payload(std::string_view body);

// Resolves `ref` (already parsed into `parsed`, with an object and a valid
// digest if any) on `client`'s endpoint. The name given back is `ref` as
// passed in.
Result<Resolved> ResolveReference(RegistryClient& client, const Reference& parsed, std::string_view ref,
                                  std::stop_token stop);

}  // namespace ctrimg::transfer
