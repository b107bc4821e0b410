// Keys made for the test with OpenSSL, and signatures and payloads made
// with them in the layout cosign stores, so that nothing the library reads
// comes from the library itself.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "policy/policy.h"

namespace ctrimg::transfer::policy::testing {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> pkey;
  // The public half, "-----BEGIN PUBLIC KEY-----".
  std::string pem;
};

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

// type "EC" (with `curve`), "RSA" (with `bits`) or "ED25519".
inline KeyPair Generate(const char* type, const char* curve = nullptr, unsigned bits = 0) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  Check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  if (curve != nullptr) Check(EVP_PKEY_CTX_set_group_name(ctx.get(), curve) == 1, "curve");
  if (bits != 0) Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1, "bits");
  EVP_PKEY* k = nullptr;
  Check(EVP_PKEY_keygen(ctx.get(), &k) == 1, "keygen");
  KeyPair kp{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free), ""};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_PUBKEY(bio.get(), k) == 1, "pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  kp.pem.assign(data, static_cast<size_t>(n));
  return kp;
}

// The base64 signature of `payload` by `key`: SHA-256 for ECDSA and RSA
// (PKCS#1 v1.5, or PSS when `pss`), none for Ed25519.
inline std::string Sign(const KeyPair& key, std::string_view payload, bool pss = false) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = EVP_PKEY_is_a(key.pkey.get(), "ED25519") ? nullptr : EVP_sha256();
  Check(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.pkey.get()) == 1, "sign init");
  if (pss) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
          "pss");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  size_t n = 0;
  Check(EVP_DigestSign(ctx.get(), nullptr, &n, in, payload.size()) == 1, "sign size");
  std::string sig(n, '\0');
  Check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, payload.size()) == 1,
        "sign");
  sig.resize(n);
  return Base64Encode(sig);
}

// A payload exactly as cosign writes one.
inline std::string Payload(std::string_view reference, std::string_view digest) {
  return std::string(R"({"critical":{"identity":{"docker-reference":")") + std::string(reference) +
         R"("},"image":{"docker-manifest-digest":")" + std::string(digest) +
         R"("},"type":"cosign container image signature"},"optional":null})";
}

inline Signature SignedBy(const KeyPair& key, std::string payload, bool pss = false) {
  std::string sig = Sign(key, payload, pss);
  return Signature{std::move(payload), std::move(sig)};
}

}  // namespace ctrimg::transfer::policy::testing
