// Registry access for one pull, behind the transfer::Remote interface.
#pragma once

#include <memory>

#include "transfer/registry/fetch_stream.h"
#include "transfer/registry/http_client.h"

namespace ctrimg::transfer {

// A fresh registry-access state (endpoint, authorization state, tokens) on
// the process's shared HTTP client. Make one per pull and drop it after.
std::unique_ptr<Remote> NewRegistryRemote();
// The same on a given client (which must outlive the remote).
std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client);

}  // namespace ctrimg::transfer
