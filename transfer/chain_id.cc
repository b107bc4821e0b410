/*
 * Hashes bytes with OpenSSL and folds a stack's diff IDs into one chain ID.
 */
#include "transfer/chain_id.h"

#include <openssl/sha.h>

namespace ctrimg::transfer {

std::string Sha256Digest(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  out.reserve(7 + 2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string ChainID(std::span<const std::string> diff_ids) {
  if (diff_ids.empty()) return "";
  std::string chain = diff_ids[0];
  for (size_t i = 1; i < diff_ids.size(); ++i) {
    // For A, B, C the chain is H("A B"), then H("H(A B) C"). The "sha256:" prefixes are hashed
    // too, and order matters.
    chain = Sha256Digest(chain + " " + diff_ids[i]);
  }
  return chain;
}

}  // namespace ctrimg::transfer
