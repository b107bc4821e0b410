/*
 * Turns PEM text into an OpenSSL public key of an accepted type and verifies signatures with it.
 * ParsePublicKeyPem lets a key out only after CheckKeyType; VerifySignature picks digest and
 * padding by key type and leaves the check to Verify. VerifySignature treats a key that is neither
 * Ed25519 nor RSA as ECDSA, so it relies on keys having come through the parser.
 */
#include "policy/public_key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace ctrimg::transfer::policy {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A null k is fine: the shared_ptr tests false, and EVP_PKEY_free ignores null when the deleter
// runs.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

Result<void> CheckKeyType(EVP_PKEY* k) {
  if (EVP_PKEY_is_a(k, "ED25519")) return Ok();
  if (EVP_PKEY_is_a(k, "RSA")) {
    if (EVP_PKEY_get_bits(k) < kMinRsaBits) {
      return Errorf("unsupported key type: RSA of {} bits (at least {} needed)", EVP_PKEY_get_bits(k),
                    kMinRsaBits);
    }
    return Ok();
  }
  if (EVP_PKEY_is_a(k, "EC")) {
    char group[64] = {};
    size_t len = 0;
    // prime256v1 is OpenSSL's name for P-256. A key whose group name cannot be read is refused
    // like one on another curve.
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
        std::string_view(group, len) != "prime256v1") {
      return Error::New("unsupported key type: ECDSA on a curve other than P-256");
    }
    return Ok();
  }
  const char* type = EVP_PKEY_get0_type_name(k);
  return Errorf("unsupported key type: {}", type != nullptr ? type : "unknown");
}

// md is null for Ed25519, which does its own hashing, and rsa_padding 0 leaves the padding alone.
// pctx belongs to ctx and must not be freed.
bool Verify(EVP_PKEY* key, const EVP_MD* md, int rsa_padding, std::string_view payload,
            std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  if (ok && rsa_padding != 0) {
    // The automatic salt length is taken from the signature, so signers may differ in it.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, rsa_padding) == 1 &&
         (rsa_padding != RSA_PKCS1_PSS_PADDING ||
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1);
  }
  // Success is exactly 1; errors can be negative, so a plain truth test would accept them.
  ok = ok && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                              payload.size()) == 1;
  // A failed check leaves its reasons queued; they must not surface in an
  // unrelated later call.
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<std::shared_ptr<evp_pkey_st>> ParsePublicKeyPem(std::string_view pem) {
  // The BIO reads pem in place, and the second read below goes on where the first stopped.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::New("out of memory");
  std::shared_ptr<EVP_PKEY> key = Own(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Error::New("holds no public key");
  }
  // A second key would be trusted by nobody's intent: one key per file or
  // keyData, several through keyPaths or keyDatas.
  if (Own(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr))) {
    return Error::New("holds more than one public key");
  }
  ERR_clear_error();
  RETURN_IF_ERROR(CheckKeyType(key.get()));
  return key;
}

bool VerifySignature(const PublicKey& key, std::string_view payload, std::string_view signature) {
  EVP_PKEY* k = key.key.get();
  if (k == nullptr || signature.empty()) return false;
  if (EVP_PKEY_is_a(k, "ED25519")) return Verify(k, nullptr, 0, payload, signature);
  if (EVP_PKEY_is_a(k, "RSA")) {
    // A signature does not say which padding made it, so both are tried.
    return Verify(k, EVP_sha256(), RSA_PKCS1_PADDING, payload, signature) ||
           Verify(k, EVP_sha256(), RSA_PKCS1_PSS_PADDING, payload, signature);
  }
  return Verify(k, EVP_sha256(), 0, payload, signature);
}

}  // namespace ctrimg::transfer::policy
