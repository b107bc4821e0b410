// Registry access for one pull, behind the transfer::Remote interface.
#pragma once

#include <memory>

#include "oci/source.h"
#include <optional>
#include <string_view>

#include "registry/credentials.h"
#include "registry/hosts_config.h"
#include "http/client.h"
#include "registry/options.h"
#include "registry/request.h"

namespace ctrimg::transfer {

// A fresh registry-access state (endpoint, authorization state, tokens) on
// the process's shared HTTP client. Make one per pull and drop it after.
std::unique_ptr<Remote> NewRegistryRemote();
// The same on a given client (which must outlive the remote).
std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client);

// With registry configuration: the credentials file and the hosts
// directory are read at the first resolution (their errors fail it), the
// mirrors are asked before the server, each host with its own tokens,
// TLS settings, headers and login. With default options this is the
// anonymous remote above.
std::unique_ptr<Remote> NewRegistryRemote(RegistryOptions options);
std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client, RegistryOptions options);

// What requests to host `h` of registry `domain` carry: its TLS settings,
// headers and back-off, and a login (for the server: `opts.user`, else what the
// credentials file holds for `domain`; for a mirror: what the file holds
// for the mirror's own host). Warns once when the host skips TLS
// verification. Fails with the credentials file's or helper's error.
Result<HostSettings> SettingsForHost(const RegistryHost& h, std::string_view domain, const RegistryOptions& opts,
                                     const std::optional<AuthFile>& authfile);

}  // namespace ctrimg::transfer
