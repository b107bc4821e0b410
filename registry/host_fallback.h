// When a pull moves on from one registry host (a mirror) to the next.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer {

// Whether a host's failure lets the next host be tried: no answer at all
// (connection, TLS, name lookup), a 5xx answer, or not found. A stop
// request, an authorization failure or any other answer ends the search.
bool ShouldTryNextHost(const Error& err);

// The information line that names the skipped host and why.
void LogSkippedHost(const Error& err, std::string_view host);

}  // namespace ctrimg::transfer
