// A curl share handle for TLS sessions and name lookups. Internal to the
// HTTP client.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace ctrimg::transfer::internal {

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

// A share of TLS session tickets and the DNS cache, safe to use from several
// threads. Every easy handle that uses it must be freed before it.
Share NewShare();

}  // namespace ctrimg::transfer::internal
