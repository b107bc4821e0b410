// Digests the pull computes itself: of a byte string, and the chain ID that
// names a stack of layers.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ctrimg::transfer {

// "sha256:" and 64 lowercase hexadecimal digits.
std::string Sha256Digest(std::string_view data);

// The chain ID of a stack of diff IDs, base layer first: the base layer's is
// its diff ID; each later one is the SHA-256 digest of "PARENT DIFFID". The
// chain ID of no layers is "".
std::string ChainID(std::span<const std::string> diff_ids);

}  // namespace ctrimg::transfer
