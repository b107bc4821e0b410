// The registry endpoint a reference names, the URLs below it and the headers
// every registry request carries.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer {

// References write the default registry under this domain...
inline constexpr std::string_view kDefaultRegistryDomain = "docker.io";
// ...and its API is served from this host.
inline constexpr std::string_view kDefaultRegistryHost = "registry-1.docker.io";

// "containerd/<version>+unknown", the User-Agent of every request.
const std::string& UserAgent();

struct Endpoint {
  std::string scheme;  // "https", or "http" for a loopback host
  std::string host;    // host and port as written (after the default mapping)
  // What stands for "/v2" in the paths below the endpoint: a mirror may
  // serve the API under another path ("/v2" added to its URL's path, or
  // that path alone when the configuration says so).
  std::string path_prefix = "/v2";

  // scheme://host + path, `path` already escaped; a leading "/v2" of
  // `path` becomes the path prefix.
  std::string Url(std::string_view escaped_path) const;
};

// The endpoint of a reference's domain. Fails with "invalid host name format"
// (empty port after ":") or with the host splitter's text.
Result<Endpoint> EndpointFor(std::string_view domain);


// Escaped paths below the endpoint: /v2/<repository>/manifests/<object> and
// /v2/<repository>/blobs/<digest>. The repository is cleaned within /v2;
// the object always stays one path segment.
std::string ManifestPath(std::string_view repository, std::string_view tag_or_digest);
std::string BlobPath(std::string_view repository, std::string_view digest);

}  // namespace ctrimg::transfer
