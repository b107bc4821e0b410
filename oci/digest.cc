/*
 * Computes SHA-256 through OpenSSL's EVP interface and checks the text form of digests. A Sha256
 * object owns one context, which the constructor allocates and Reset starts; Digest finishes a
 * copy of it, so updates may continue afterwards. ValidateDigest is separate from the hashing: it
 * looks at the text alone and also accepts algorithms that this class does not compute.
 */
#include "oci/digest.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace ctrimg::transfer {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Die("EVP_MD_CTX_new");
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Gives the copy a context of its own, since each destructor frees the one it holds; sharing the
// pointer would free it twice.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) Die("EVP_MD_CTX_copy_ex");
}

void Sha256::Reset() {
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) Die("EVP_DigestInit_ex");
}

// Empty input is skipped, so a null pointer with n == 0 is accepted and leaves the state as it
// was.
void Sha256::Update(const void* data, std::size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_, data, n) != 1) Die("EVP_DigestUpdate");
}

std::string Sha256::Digest() const {
  // Finalizing ends a context's use for further updates, so it is done on a copy.
  Sha256 copy(*this);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx_, md, &len) != 1) Die("EVP_DigestFinal_ex");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xa7 is written as "a7".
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

namespace {

// Uppercase is refused because digests are compared as text, where "AB" and "ab" would differ.
bool AllLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The general digest grammar: algorithm components of [a-z0-9]+ joined by
// one of ".+_-", then an encoded part of [a-zA-Z0-9=_-]+.
bool WellFormed(std::string_view algorithm, std::string_view encoded) {
  // True where a component must begin: at the start and after each separator. "sha256+b64" passes,
  // while "+b64", "a++b" and "a+" fail, the last by the check after the loop.
  bool need_alnum = true;
  for (char c : algorithm) {
    if (IsLowerAlnum(c)) {
      need_alnum = false;
    } else if (!need_alnum && (c == '.' || c == '+' || c == '_' || c == '-')) {
      need_alnum = true;
    } else {
      return false;
    }
  }
  if (need_alnum) return false;
  for (char c : encoded) {
    if (!(IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<void> ValidateDigest(std::string_view digest) {
  static const Error kFormat = Error::New("invalid checksum digest format");
  const size_t colon = digest.find(':');
  // Both sides of the colon must be non-empty, so ":ab" and "sha256:" are format errors.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) return kFormat;
  std::string_view algorithm = digest.substr(0, colon);
  std::string_view encoded = digest.substr(colon + 1);
  size_t hex_len = 0;
  if (algorithm == "sha256") {
    hex_len = 64;
  } else if (algorithm == "sha384") {
    hex_len = 96;
  } else if (algorithm == "sha512") {
    hex_len = 128;
  } else {
    // Tells malformed text from a proper digest of an unknown algorithm: "md5:abc" is unsupported,
    // "MD5:abc" is a format error.
    if (!WellFormed(algorithm, encoded)) return kFormat;
    return Error::New("unsupported digest algorithm");
  }
  // Length is checked before the characters, so a digest wrong in both ways reports its length.
  if (encoded.size() != hex_len) return Error::New("invalid checksum digest length");
  if (!AllLowerHex(encoded)) return kFormat;
  return Ok();
}

}  // namespace ctrimg::transfer
