// Where a redirect leads and what the next request carries. Pure functions:
// no I/O, so that the decision that forwards a token can be tested and
// fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "http/headers.h"

namespace ctrimg::transfer {

// Resolves a Location header against the URL that answered, as libcurl
// resolves it (libcurl is what then connects to the result). Fails with
// "failed to parse Location header %q".
Result<std::string> ResolveLocation(std::string_view base_url, std::string_view location);

// Whether `host` is `parent` or one of its subdomains (host names without
// port, compared without case).
bool IsDomainOrSubdomain(std::string_view host, std::string_view parent);

// Whether a request to `from_url` that carries "Authorization" may carry it
// on to `to_url`: only to the same host or one of its subdomains, so that a
// storage host on another domain never sees a registry token. False when
// either URL does not parse.
bool ForwardsAuthorization(std::string_view from_url, std::string_view to_url);

// Whether both URLs have the same scheme, host and port: a request's TLS
// settings (its client certificate among them) go no further.
bool SameOrigin(std::string_view from_url, std::string_view to_url);

// The headers of the request that follows a redirect from `from_url` to
// `to_url`: the chain's first headers, "Authorization" from the previous
// request (`from_headers`) when ForwardsAuthorization allows it, and
// "Referer" naming `from_url` without userinfo or fragment (none from https
// to http).
Headers RedirectHeaders(const Headers& first_headers, const Headers& from_headers, std::string_view from_url,
                        std::string_view to_url);

}  // namespace ctrimg::transfer
