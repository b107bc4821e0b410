// The chain ID that names a stack of layers.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ctrimg::transfer {

// The chain ID of a stack of diff IDs, base layer first: the base layer's is
// its diff ID; each later one is the SHA-256 digest of "PARENT DIFFID". The
// chain ID of no layers is "".
std::string ChainID(std::span<const std::string> diff_ids);

// The chain ID of the stack named by `parent` ("" for none) with the layer
// `diff_id` on top.
std::string NextChainID(std::string_view parent, std::string_view diff_id);

}  // namespace ctrimg::transfer
