// Small descriptors and digests for the rule tables of a pull.
#pragma once

#include <string>
#include <utility>

#include "oci/descriptor.h"

namespace ctrimg::testing {

// Well-formed SHA-256 digests that differ.
inline const std::string kDigestA = "sha256:" + std::string(64, 'a');
inline const std::string kDigestB = "sha256:" + std::string(64, 'b');
inline const std::string kDigestC = "sha256:" + std::string(64, 'c');

// A descriptor with just a media type and a digest.
inline transfer::Descriptor D(std::string media_type, std::string digest) {
  transfer::Descriptor d;
  d.media_type = std::move(media_type);
  d.digest = std::move(digest);
  return d;
}

}  // namespace ctrimg::testing
