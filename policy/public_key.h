// The public keys a sigstoreSigned requirement trusts, and the check of a
// signature with one of them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

struct evp_pkey_st;

namespace ctrimg::transfer::policy {

// The most bytes read of a key file (a PEM public key takes a few KiB at
// most).
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;
// The smallest RSA modulus trusted, in bits.
inline constexpr int kMinRsaBits = 2048;

struct PublicKey {
  // How a decision names the key: the file it was read from, or
  // "keyData #N" (N from 1, in the order of the requirement's keyDatas).
  std::string name;
  // Shared by every copy of the policy; only read once loaded, which the
  // crypto library allows from several threads.
  std::shared_ptr<evp_pkey_st> key;
};

// The one public key that the PEM text holds ("-----BEGIN PUBLIC KEY-----",
// SubjectPublicKeyInfo): ECDSA on P-256, RSA of at least kMinRsaBits, or
// Ed25519. Fails with "holds no public key", "holds more than one public
// key", or "unsupported key type: WHAT". No error holds the key's bytes.
Result<std::shared_ptr<evp_pkey_st>> ParsePublicKeyPem(std::string_view pem);

// Whether `signature` is the signature of exactly `payload` by `key`: for
// ECDSA a DER-encoded signature over the SHA-256 of the payload, for RSA
// PKCS#1 v1.5 or PSS over SHA-256, for Ed25519 pure Ed25519 over the
// payload itself.
bool VerifySignature(const PublicKey& key, std::string_view payload, std::string_view signature);

}  // namespace ctrimg::transfer::policy
