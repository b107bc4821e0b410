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

namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

using HostPort = std::pair<std::string, std::string>;

// The host and port of `hp`, or why it is not host:port.
std::variant<HostPort, std::string_view> Split(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return kMissingPort;
  std::string host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hp.size()) return kMissingPort;
    if (end + 1 != i) return hp[end + 1] == ':' ? kTooManyColons : kMissingPort;
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return kTooManyColons;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return "unexpected '[' in address";
  if (hp.substr(k).find(']') != std::string_view::npos) return "unexpected ']' in address";
  return HostPort{host, std::string(hp.substr(i + 1))};
}

Error SplitError(std::string_view hp, std::string_view why) {
  return Error::New("address " + std::string(hp) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto split = Split(hp);
  if (const auto* why = std::get_if<std::string_view>(&split)) return SplitError(hp, *why);
  return std::get<HostPort>(std::move(split));
}

bool IsLoopbackIp(std::string_view ip) {
  const std::string s(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

Result<bool> IsLoopbackHost(std::string_view host) {
  if (host == "::1" || host == "[::1]") return true;
  std::string name;
  auto split = Split(host);
  if (const auto* why = std::get_if<std::string_view>(&split)) {
    // A host without a port is fine; any other splitting problem is not.
    if (*why != kMissingPort) return SplitError(host, *why);
    name = std::string(host);
  } else if (std::get<HostPort>(split).second.empty()) {
    return Error::New("invalid host name format");
  } else {
    name = std::get<HostPort>(split).first;
  }
  if (name == "localhost") name = "127.0.0.1";
  return IsLoopbackIp(name);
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
