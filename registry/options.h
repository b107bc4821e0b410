// What a pull may be told about registries beyond the reference: a login,
// the credentials file, the hosts directory, plain HTTP and patience with
// registries that ask for it. A
// default-made RegistryOptions configures nothing: every request is then
// anonymous and goes to the reference's own registry, and no file is read.
#pragma once

#include <optional>
#include <string>

#include "http/backoff.h"
#include "registry/credentials.h"

namespace ctrimg::transfer {

// The most connections to a host that a pull spreads its downloads over.
// Each costs a thread, and past about 10 the pieces held ahead, not the
// connections, bound a pull's speed.
inline constexpr unsigned kMaxConnections = 16;

struct RegistryOptions {
  // Credentials for the reference's registry host (a command-line login).
  // They take precedence over the credentials file for that host and go to
  // no other host (neither mirrors nor redirect targets).
  std::optional<Credential> user;
  // A credentials file in the docker config.json form; "" reads none.
  // DefaultAuthFile() is where users keep theirs.
  std::string authfile;
  // A hosts directory (DIR/HOST/hosts.toml, DIR/_default/hosts.toml, or a
  // host folder of certificates); "" reads none. DefaultHostsDir() is the
  // daemon's own.
  std::string hosts_dir;
  // The reference's registry speaks plain HTTP (a hosts.toml server or
  // mirror says so with an http:// URL instead).
  bool plain_http = false;
  // Connections to a host over which the blob downloads of a pull are
  // spread (each a connection group of the HTTP client: over HTTP/2 one
  // connection that multiplexes its downloads; over HTTP/1.1 each group
  // opens up to the client's per-host limit). Tokens, manifests and HEAD
  // requests share the first. With more than one, a blob larger than
  // 64 MiB whose registry answers ranges is fetched as concurrent ranges
  // of 2 MiB over them, at most 20 MiB of them held ahead of the reader per
  // pull. 1 (the default) is one connection group for everything, with
  // each blob fetched as one stream. Taken as at most kMaxConnections.
  unsigned max_connections = 1;
  // Off by default: 429 is asked again at once and 503 fails the request.
  // Enabled, both are waited out as "Retry-After" says (or by back-off with
  // jitter), and the wait holds back the host's other requests of the pull.
  BackoffPolicy backoff;
};

// $DOCKER_CONFIG/config.json when DOCKER_CONFIG is set, else
// $HOME/.docker/config.json ("" when neither variable is set). The file
// need not exist: a missing credentials file means no credentials.
std::string DefaultAuthFile();

// "/etc/containerd/certs.d" when that directory exists, else "".
std::string DefaultHostsDir();

}  // namespace ctrimg::transfer
