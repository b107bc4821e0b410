// The hosts directory: per-registry settings kept as the daemon's users
// keep them. For a registry host H (as written in references, with its
// port) DIR/H/hosts.toml is read, or DIR/_default/hosts.toml when there is
// no folder for H. A host folder without hosts.toml contributes its *.crt
// files as certificate authorities and its *.cert/*.key pairs as client
// certificates of the server.
//
// hosts.toml keys: `server = "URL"` (the upstream); `[host."URL"]` tables,
// the mirrors, tried in file order before the server; for each of them and
// at the top level for the server: `capabilities` (a list of "pull",
// "resolve", "push"; all three by default), `ca` (a path or a list of
// paths), `client` (a path, a list of paths, or a list of [cert, key]
// pairs; a lone path holds both), `skip_verify`, `header` (a table of
// header names to a text or a list of texts) and `override_path` (the URL's
// path stands instead of a path with "/v2" added). Relative paths resolve
// against the file's folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "registry/endpoint.h"
#include "http/client.h"

namespace ctrimg::transfer {

enum HostCapability : unsigned {
  kCapabilityPull = 1,
  kCapabilityResolve = 2,
  kCapabilityPush = 4,
};

// One host a pull may ask: a mirror or the server.
struct RegistryHost {
  Endpoint endpoint;  // scheme, host and the path that stands for "/v2"
  unsigned capabilities = kCapabilityPull | kCapabilityResolve | kCapabilityPush;
  TlsOptions tls;
  std::vector<std::pair<std::string, std::string>> headers;
  bool server = false;      // the upstream, tried last
  std::string config_path;  // the file or folder it came from; "" for built-in defaults
};

// The hosts for registry `domain` in the order they are tried: the mirrors
// of hosts.toml, then the server. With `hosts_dir` empty, or no folder that
// applies, only the server with today's defaults: https://registry-1.docker.io
// for docker.io, https://DOMAIN otherwise (http for a loopback host, or with
// `plain_http`). Errors: "failed to parse hosts file PATH: line L, column C:
// REASON" (malformed TOML), "invalid hosts file PATH: line L, column C:
// REASON" (a key of the wrong form), "failed to read CA certificate PATH:
// %w", "client certificate PATH has no key file PATH", and the endpoint
// errors of EndpointFor.
Result<std::vector<RegistryHost>> LoadRegistryHosts(std::string_view domain, const std::string& hosts_dir,
                                                    bool plain_http);

// Parses one hosts.toml text for registry `domain`; `path` names it in
// errors and its folder anchors relative paths.
Result<std::vector<RegistryHost>> ParseHostsFile(std::string_view domain, std::string_view toml_text,
                                                 const std::string& path, bool plain_http);

}  // namespace ctrimg::transfer
