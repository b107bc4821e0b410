/*
 * Wraps an OpenSSL digest context for incremental SHA-256 and checks digest strings. Data goes in
 * piece by piece through Update, and Digest finishes a copy of the context, so hashing can go on
 * afterwards. An OpenSSL failure aborts the process, so callers have no error to handle.
 */
#include "testenv/daemon/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace ctrimg::testenv::internal {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "standin daemon: sha256: %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Die("EVP_MD_CTX_new");
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) Die("EVP_MD_CTX_copy_ex");
}

void Sha256::Reset() {
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) Die("EVP_DigestInit_ex");
}

void Sha256::Update(const void* data, std::size_t n) {
  // An empty view may carry a null pointer, so zero bytes are not passed on.
  if (n > 0 && EVP_DigestUpdate(ctx_, data, n) != 1) Die("EVP_DigestUpdate");
}

std::string Sha256::Digest() const {
  // Finalizing ends a context for further updates, so it is done to this copy.
  Sha256 copy(*this);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx_, md, &len) != 1) Die("EVP_DigestFinal_ex");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xa7 gives 'a' (10), then '7'.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

std::string Sha256Digest(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Digest();
}

bool IsValidDigest(std::string_view d) {
  const auto colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view alg = d.substr(0, colon);
  const std::string_view hex = d.substr(colon + 1);
  std::size_t want = 0;
  if (alg == "sha256") want = 64;
  else if (alg == "sha384") want = 96;
  else if (alg == "sha512") want = 128;
  else return false;
  if (hex.size() != want) return false;
  // Uppercase digits fail here, and so does a second colon, since the split is at the first.
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ctrimg::testenv::internal
