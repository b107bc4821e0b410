// Content digests: SHA-256, which a pull produces and compares, in the text
// form "sha256:" and 64 lowercase hex digits, and the check of a digest's
// text as registries and the daemon write it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

struct evp_md_ctx_st;

namespace ctrimg::transfer {

// Incremental SHA-256. A failure of the crypto library aborts: a digest that
// silently came out wrong would let corrupt content through every check.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);  // copies the running state
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest text of everything so far; the running state is left unchanged.
  std::string Digest() const;
  void Reset();

 private:
  evp_md_ctx_st* ctx_;
};

// "sha256:" and the lowercase hex SHA-256 of `data`.
std::string Sha256Digest(std::string_view data);

// Checks a digest: an algorithm, ":" and the encoded hash, with sha256,
// sha384 or sha512 in 64, 96 or 128 lowercase hexadecimal digits. Errors:
// "invalid checksum digest format", "unsupported digest algorithm",
// "invalid checksum digest length".
Result<void> ValidateDigest(std::string_view digest);

}  // namespace ctrimg::transfer
