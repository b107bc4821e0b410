// The certificate authorities a TLS connection is verified against, loaded
// once per process and shared by every connection, instead of libcurl
// parsing the whole bundle again for each new connection. Internal to the
// HTTP client.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ctrimg::transfer::internal {

// Points `easy` at the shared store of `ca_file` and `ca_dir` ("" each:
// libcurl's built-in bundle file and directory). The store is built on the
// first call for these paths, on the calling thread (so never on the I/O
// thread). When it cannot be built (a file that does not exist), libcurl is
// given the paths itself and reports the failure on each connection.
void UseSharedTrust(CURL* easy, const std::string& ca_file, const std::string& ca_dir);

// Points `easy` at the same authorities plus `extra_pem`, trusted for this
// request alone. They go to libcurl as its own CA blob rather than into a
// shared store: libcurl then keeps connections and TLS sessions made under
// this trust apart from those made without it, so a host's own authority can
// never vouch for a later request that did not name it. The bundle file is
// read once per process; libcurl parses the blob per new connection, which
// only hosts configured with their own authority pay for.
void UseTrustWithExtra(CURL* easy, const std::string& ca_file, const std::string& ca_dir,
                       const std::string& extra_pem);

}  // namespace ctrimg::transfer::internal
