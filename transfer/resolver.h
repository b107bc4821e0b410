// Resolution of a reference to the root descriptor of its image.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "transfer/fetch_stream.h"
#include "transfer/http_client.h"
#include "transfer/media_types.h"
#include "transfer/reference.h"
#include "transfer/registry_request.h"

namespace ctrimg::transfer {

// Largest manifest a resolution accepts (4 x 1048 x 1048 bytes).
inline constexpr int64_t kMaxManifestSize = 4 * 1048 * 1048;
// Most bytes of a schema 1 manifest read to find its signed payload.
inline constexpr int64_t kMaxSchema1Size = 8000000;

inline constexpr std::string_view kMediaTypeSchema1 = kMediaTypeDockerSchema1;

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

// "sha256:" and the lowercase hex SHA-256 of `data`.
std::string Sha256Digest(std::string_view data);

// Resolves `ref` (already parsed into `parsed`, with an object and a valid
// digest if any) on `client`'s endpoint. The name given back is `ref` as
// passed in.
Result<Resolved> ResolveReference(RegistryClient& client, const Reference& parsed, std::string_view ref,
                                  std::stop_token stop);

// Renders a field value of a diagnostic line: bare when it is a plain
// word, else quoted.
std::string LogValue(std::string_view v);

}  // namespace ctrimg::transfer
