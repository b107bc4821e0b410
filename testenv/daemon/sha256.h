// Incremental SHA-256 with the digest text the daemon uses ("sha256:" and 64
// lowercase hex digits).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ctrimg::testenv::internal {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);             // copies the running state
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything so far; the running state is left unchanged.
  std::string Digest() const;
  void Reset();

 private:
  evp_md_ctx_st* ctx_;
};

// "sha256:<hex>" of `data`.
std::string Sha256Digest(std::string_view data);

// Whether `d` is a well-formed digest: "sha256:" + 64, "sha384:" + 96 or
// "sha512:" + 128 lowercase hex digits.
bool IsValidDigest(std::string_view d);

}  // namespace ctrimg::testenv::internal
