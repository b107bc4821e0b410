// The signatures of an image as cosign's simple signing stores them beside
// it: the manifest tagged "sha256-HEX.sig" in the image's own repository,
// one layer per signature.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "policy/policy.h"
#include "registry/options.h"

namespace ctrimg {

inline constexpr char kSimpleSigningMediaType[] = "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr char kSignatureAnnotation[] = "dev.cosignproject.cosign/signature";

// The signatures of the image `ref` (written in full) whose root has
// `root_digest`, fetched through the registry's configured hosts as the
// pull itself is. None when the signature tag does not exist. Layers of
// other media types are passed over; at most kMaxSignatures payloads are
// fetched, each read to kMaxPayloadSize bytes and one more (so that a
// larger one is refused as such, not read whole). A payload whose bytes do
// not match its descriptor's digest fails the fetch: "signature payload %s
// does not match its digest".
Result<std::vector<transfer::policy::Signature>> FetchSignatures(const transfer::RegistryOptions& registry,
                                                                  const std::string& ref,
                                                                  const std::string& root_digest,
                                                                  std::stop_token stop);

}  // namespace ctrimg
