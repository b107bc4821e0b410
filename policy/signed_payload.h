// The payload of a "simple signing" signature as cosign stores it beside an
// image: what the signer vouches for, read only after its signature
// verified.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer::policy {

// The largest payload read; a real one is a few hundred bytes.
inline constexpr size_t kMaxPayloadSize = 64 * 1024;
// The text of critical.type.
inline constexpr std::string_view kCosignSignatureType = "cosign container image signature";

struct SignedPayload {
  // critical.identity.docker-reference as written; it passes
  // ParseSignedIdentity (a repository, with a tag or digest or neither,
  // completed when it is a short name).
  std::string docker_reference;
  // critical.image.docker-manifest-digest; it passes ValidateDigest.
  std::string manifest_digest;
};

// Reads `{"critical":{"identity":{"docker-reference":R},"image":
// {"docker-manifest-digest":D},"type":"cosign container image
// signature"},"optional":null or {...}}`. Strict: every member of critical
// and of its objects is required and no other is allowed, no member other
// than critical and optional (which may be absent) is allowed at the top,
// a member given twice fails, and the payload may hold at most
// kMaxPayloadSize bytes. Errors read "LOCATION: REASON" or "line L, column
// C: REASON"; they quote member names, never values.
Result<SignedPayload> ParseSignedPayload(std::string_view payload);

}  // namespace ctrimg::transfer::policy
