#include "registry/endpoint.h"

#include <arpa/inet.h>

#include <cstring>
#include <variant>

#include "base/url.h"
#include "base/version.h"

namespace ctrimg::transfer {

const std::string& UserAgent() {
  static const std::string ua = std::string("containerd/") + kVersion + "+unknown";
  return ua;
}

std::string Endpoint::Url(std::string_view escaped_path) const {
  constexpr std::string_view kApi = "/v2";
  if (path_prefix != kApi && escaped_path.substr(0, kApi.size()) == kApi &&
      (escaped_path.size() == kApi.size() || escaped_path[kApi.size()] == '/')) {
    escaped_path.remove_prefix(kApi.size());
    return scheme + "://" + host + EscapePath(path_prefix) + std::string(escaped_path);
  }
  return scheme + "://" + host + std::string(escaped_path);
}

Result<Endpoint> EndpointFor(std::string_view domain) {
  Endpoint ep;
  ep.host = domain == kDefaultRegistryDomain ? std::string(kDefaultRegistryHost) : std::string(domain);
  ASSIGN_OR_RETURN(bool loopback, IsLoopbackHost(ep.host));
  ep.scheme = loopback ? "http" : "https";
  return ep;
}

namespace {

std::string ObjectPath(std::string_view repository, std::string_view kind, std::string_view object) {
  std::string base = CleanPath("/v2/" + std::string(repository));
  return EscapePath(base) + "/" + std::string(kind) + "/" + EscapePathSegment(object);
}

}  // namespace

std::string ManifestPath(std::string_view repository, std::string_view tag_or_digest) {
  return ObjectPath(repository, "manifests", tag_or_digest);
}

std::string BlobPath(std::string_view repository, std::string_view digest) {
  return ObjectPath(repository, "blobs", digest);
}

}  // namespace ctrimg::transfer
