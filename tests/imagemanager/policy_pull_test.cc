// Pulls under a signature policy: signatures made here with keys of the
// test's own, stored beside the image as simple signing stores them, and
// a refused image fetches no blob, records nothing and leaves no lease.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "imagemanager/signatures.h"
#include "tests/support/daemon_fixture.h"
#include "policy/policy.h"

namespace ctrimg {
namespace {

using ::testing::HasSubstr;
using testing::IsOk;
using testing::kNs;

struct KeyFree {
  // The key is allocated by OpenSSL and must go back through EVP_PKEY_free, not delete.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key NewP256() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  // Stays null if generation fails; the Key returned is then empty, and unique_ptr does not call
  // its deleter on null.
  EVP_PKEY* k = nullptr;
  // The order matters: init selects key generation, the group is a parameter of that operation,
  // and only then can a key be made.
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256"), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &k), 1);
  return Key(k);
}

std::string PublicPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), k), 1);
  char* data = nullptr;
  // data points into memory the BIO owns and is not null-terminated, so the result is copied by
  // length before the BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The DER ECDSA signature over SHA-256 of the payload, in base64.
std::string Sign(EVP_PKEY* k, const std::string& payload) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k), 1);
  size_t n = 0;
  // With a null buffer this call only reports the largest size a signature can have, which is 72
  // bytes for P-256 in DER.
  EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size()),
            1);
  std::string sig(n, '\0');
  EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(payload.data()), payload.size()),
            1);
  // The second call sets n to the length really written, often 70 or 71. Without the cut, the
  // spare zero bytes would be encoded as part of the signature.
  sig.resize(n);
  return Base64Encode(sig);
}

std::string Payload(const std::string& reference, const std::string& digest) {
  // Both values are spliced in without escaping, so they must hold no quotes or backslashes. The
  // signature covers these exact bytes, whitespace and member order included, so the stored blob
  // has to be the same string that was signed.
  return R"({"critical":{"identity":{"docker-reference":")" + reference +
         R"("},"image":{"docker-manifest-digest":")" + digest +
         R"("},"type":"cosign container image signature"},"optional":null})";
}

// Records what the pull's observer heard of the policy.
struct Heard : TransferObserver {
  std::string scope;
  std::vector<std::string> keys;
  void Verified(const std::string& s, const std::vector<std::string>& k) override {
    // A pull that never calls this leaves keys empty, which the test reads as no signature
    // verified.
    scope = s;
    keys = k;
  }
};

class PolicyPullTest : public testing::PullTest {
 protected:
  // Stores signatures of the image `repo`'s root as the signature tag.
  void PutSignatures(const std::string& repo, const std::string& root,
                     const std::vector<std::pair<std::string, std::string>>& payload_and_sig) {
    nlohmann::json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
    const std::string config = "{}";
    m["config"] = {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                   {"digest", registry_->PutBlob(repo, config)},
                   {"size", config.size()}};
    // Set explicitly, so that an empty list of signatures still gives "layers": [] in the
    // manifest.
    m["layers"] = nlohmann::json::array();
    for (const auto& [payload, sig] : payload_and_sig) {
      // One layer per signature: the payload is the blob, and the base64 signature travels beside
      // it as an annotation. Nothing here checks that the two belong together, which lets a case
      // store a mismatched pair.
      m["layers"].push_back({{"mediaType", kSimpleSigningMediaType},
                             {"digest", registry_->PutBlob(repo, payload)},
                             {"size", payload.size()},
                             {"annotations", {{kSignatureAnnotation, sig}}}});
    }
    std::string tag = root;
    // A tag cannot contain a colon, so "sha256:ab12" becomes "sha256-ab12", stored with ".sig"
    // added. Index 6 is the colon only for a digest whose algorithm name has six letters.
    tag[6] = '-';
    registry_->PutManifest(repo, tag + ".sig", "application/vnd.oci.image.manifest.v1+json", m.dump());
  }

  std::shared_ptr<const transfer::policy::Policy> Policy(const std::string& text) {
    const std::string path = dir_ + "/policy-" + std::to_string(++policies_) + ".json";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // LoadPolicy reads it. The counter gives each policy its own file: policy-1.json,
    // policy-2.json and so on.
    std::ofstream(path) << text;
    auto p = transfer::policy::LoadPolicy(path);
    EXPECT_THAT(p, IsOk());
    // The EXPECT above has already recorded the failure; null only lets the function return.
    if (!p.ok()) return nullptr;
    return std::make_shared<const transfer::policy::Policy>(std::move(*p));
  }

  // A policy that wants the key at `key_path` for the test registry's
  // images, with `identity` as the signedIdentity member ("" for none).
  std::string Signed(const std::string& key_path, const std::string& identity = "") const {
    std::string req = R"({"type":"sigstoreSigned","keyPath":")" + key_path + "\"";
    // identity is inserted as JSON text, so the caller passes a whole object such as
    // {"type":"matchRepository"}, not a bare word.
    if (!identity.empty()) req += R"(,"signedIdentity":)" + identity;
    req += "}";
    // The registry's host is the scope that carries the requirement; an image outside it falls to
    // the default and is rejected.
    return R"({"default":[{"type":"reject"}],"transports":{"docker":{")" + registry_->host() + R"(":[)" + req +
           "]}}}";
  }

  int blob_gets(const testenv::SeededImage& s) const {
    // Counts the config and the layers only. Signature payloads are blobs too, but the pull has to
    // read them to decide, so they are left out.
    int n = BlobGets(s.config_digest);
    for (const auto& l : s.layer_digests) n += BlobGets(l);
    return n;
  }

  int policies_ = 0;
};

TEST_F(PolicyPullTest, SignedImagesPassAndOthersFetchNothing) {
  // The policies name only the first key; the second makes signatures that are well formed but
  // come from a key the policy does not list.
  Key key = NewP256(), other = NewP256();
  const std::string key_path = dir_ + "/key.pem", other_path = dir_ + "/other.pem";
  std::ofstream(key_path) << PublicPem(key.get());
  std::ofstream(other_path) << PublicPem(other.get());

  testenv::ImageRecipe recipe;
  // Outside the seeds 1 to 10 that the cases use, so this image is not built from the same recipe
  // as any of them.
  recipe.seed = 100;
  const auto unrelated = testenv::SeedImage(*registry_, "team/unrelated", "1", recipe);
  // What a case signs, given the pulled reference and its root digest.
  using Sigs = std::function<std::vector<std::pair<std::string, std::string>>(const std::string&, const std::string&)>;
  // Signing is put off until the loop calls the result, as reference and digest are known only
  // once the case's image is seeded. The key is held as a raw pointer, so the owning Key must
  // outlive the cases.
  auto signed_by = [](EVP_PKEY* k, std::function<std::string(const std::string&, const std::string&)> payload) {
    return Sigs([k, payload](const std::string& ref, const std::string& root) {
      const std::string p = payload(ref, root);
      return std::vector<std::pair<std::string, std::string>>{{p, Sign(k, p)}};
    });
  };
  auto same = [](const std::string& ref, const std::string& root) { return Payload(ref, root); };
  auto other_tag = [](const std::string& ref, const std::string& root) {
    // Cutting at the last colon keeps a port in the host: "h:5000/team/app7:1" becomes
    // "h:5000/team/app7:2".
    return Payload(ref.substr(0, ref.rfind(':')) + ":2", root);
  };
  // Only a name to put into a payload; no image is seeded under it.
  const std::string other_repo = Ref("team/other", "1");
  auto other_repository = [other_repo](const std::string&, const std::string& root) {
    return Payload(other_repo, root);
  };
  auto other_digest = [&unrelated](const std::string& ref, const std::string&) {
    return Payload(ref, unrelated.index_digest);
  };
  Sigs tampered = [&key, other_tag](const std::string& ref, const std::string& root) {
    // Signed with the right key, but over the payload for tag 1, while the one stored names tag 2.
    // The signature thus fails on the bytes alone.
    return std::vector<std::pair<std::string, std::string>>{{other_tag(ref, root), Sign(key.get(), Payload(ref, root))}};
  };
  const std::string host = registry_->host();

  const struct {
    const char* label;
    Sigs sigs;  // null: no signature tag at all
    std::string policy;
    std::string error;  // "" = accepted; "OTHER" stands for "signed for OTHER, not REF"
  } cases[] = {
      {"signed and accepted", signed_by(key.get(), same), Signed(key_path), ""},
      {"unsigned", nullptr, Signed(key_path), "no signatures found"},
      {"wrong key", signed_by(other.get(), same), Signed(key_path), "signature does not verify with any key"},
      {"tampered payload", tampered, Signed(key_path), "signature does not verify with any key"},
      {"another image's signature", signed_by(key.get(), other_digest), Signed(key_path),
       "signed for a different digest"},
      {"signed for another repository", signed_by(key.get(), other_repository), Signed(key_path), "OTHER"},
      {"another tag, exact rule", signed_by(key.get(), other_tag), Signed(key_path), "signed for"},
      {"another tag, repository-wide rule", signed_by(key.get(), other_tag),
       Signed(key_path, R"({"type":"matchRepository"})"), ""},
      {"rejected by the default", nullptr, R"({"default":[{"type":"reject"}]})", "image rejected by policy"},
      {"a scope that accepts anything shadows a rejecting default", nullptr,
       R"({"default":[{"type":"reject"}],"transports":{"docker":{")" + host +
           R"(":[{"type":"insecureAcceptAnything"}]}}})",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own repository, so that its signatures are the only ones.
    const std::string repo = "team/app" + std::to_string(++n);
    recipe.seed = static_cast<uint64_t>(n);
    const auto seeded = testenv::SeedImage(*registry_, repo, "1", recipe);
    const std::string ref = Ref(repo, "1");
    // The tag names the index, so that is the digest a signature has to cover, and the one the
    // signature tag is built from.
    const std::string root = seeded.index_digest;
    if (c.sigs) PutSignatures(repo, root, c.sigs(ref, root));
    // The image counts below are exact, one or none, so each case starts a daemon before it pulls.
    StartDaemon({});
    // After seeding and right before the pull, so that the blob count covers this pull's requests
    // and not those of earlier cases.
    registry_->ClearRequests();
    PullOptions opts;
    opts.policy = Policy(c.policy);
    Heard heard;
    // The options keep only a pointer, so heard is declared outside them and lives until the
    // checks below have read it.
    opts.observer = &heard;
    auto r = mgr_->Pull(ref, opts);
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
      // Only a signature's verification is reported.
      EXPECT_EQ(heard.keys.empty(), c.sigs == nullptr);
    } else {
      // ASSERT because the lines below read r.error(), which needs a failed result. It leaves the
      // whole test, so later cases do not run after it.
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), HasSubstr("failed to pull image " + ref));
      // The full text depends on the case's reference, which the table cannot know. In the sixth
      // case it asks for "signed for", then team/other:1 with its host, then ", not" and
      // team/app6:1 with its host.
      const std::string want = c.error == "OTHER" ? "signed for " + other_repo + ", not " + ref : c.error;
      EXPECT_THAT(r.error().text(), HasSubstr(want));
      // Zero shows that the refusal came before any config or layer was requested, not after a
      // download that was then dropped.
      EXPECT_EQ(blob_gets(seeded), 0);
      EXPECT_TRUE(daemon_->Images(kNs).empty());
    }
    // Checked for both outcomes: an accepted pull has to give up its lease just as a refused one
    // does.
    EXPECT_TRUE(daemon_->Leases(kNs).empty());
  }
}

}  // namespace
}  // namespace ctrimg
