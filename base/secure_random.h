// The system's cryptographically secure random source.
#pragma once

#include <span>

namespace ctrimg {

// Fills `out` from the kernel's random source (getrandom). Identifiers made
// from these bytes (pin and pull lease IDs, extraction keys) must not
// collide with those of other processes or hosts, and nothing derived from a
// clock gives that. A failing source means a host whose TLS cannot work
// either, so the process aborts with a message on standard error rather than
// go on with identifiers that only look random.
void SecureRandomBytes(std::span<unsigned char> out);

}  // namespace ctrimg
