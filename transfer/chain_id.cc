/*
 * Builds chain IDs as a left fold, so a known chain can be extended without its earlier layers.
 */
#include "transfer/chain_id.h"

#include "oci/digest.h"

namespace ctrimg::transfer {

std::string NextChainID(std::string_view parent, std::string_view diff_id) {
  // Unhashed, which lets ChainID start its fold from "".
  if (parent.empty()) return std::string(diff_id);
  std::string text;
  text.reserve(parent.size() + 1 + diff_id.size());
  text.append(parent).append(" ").append(diff_id);
  return Sha256Digest(text);
}

std::string ChainID(std::span<const std::string> diff_ids) {
  std::string chain;
  for (const std::string& d : diff_ids) chain = NextChainID(chain, d);
  return chain;
}

}  // namespace ctrimg::transfer
