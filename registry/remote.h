// Registry access for one pull: a transfer::Remote, which resolves names and
// opens the blobs they lead to.
#pragma once

#include <memory>

#include "oci/source.h"
#include "http/client.h"
#include "registry/options.h"

namespace ctrimg::transfer {

// A fresh registry-access state (endpoint, authorization state, tokens) on
// the process's shared HTTP client. Make one per pull and drop it after.
std::unique_ptr<Remote> NewRegistryRemote();
// The same on a given client (which must outlive the remote).
std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client);

// With registry configuration: the pull Session of each repository
// resolved is opened at its resolution (its errors fail it), so the hosts
// directory and the credentials file are read then, and the mirrors are
// asked before the server, each host with its own tokens, TLS settings,
// headers and login. With default options this is the anonymous remote
// above.
std::unique_ptr<Remote> NewRegistryRemote(RegistryOptions options);
std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client, RegistryOptions options);

}  // namespace ctrimg::transfer
