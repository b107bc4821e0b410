// What a pull may be told about registries beyond the reference: a login,
// the credentials file, the hosts directory, plain HTTP and patience with
// registries that ask for it. A
// default-made RegistryOptions configures nothing: every request is then
// anonymous and goes to the reference's own registry, and no file is read.
#pragma once

#include <optional>
#include <string>

#include "transfer/registry/backoff.h"
#include "transfer/registry/credentials.h"

namespace ctrimg::transfer {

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
