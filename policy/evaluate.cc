// The verdict of a list of requirements on an image's signatures.
#include "base/base64.h"
#include "oci/digest.h"
#include "policy/internal/bounded_file.h"
#include "oci/image_name.h"
#include "policy/policy.h"
#include "policy/signed_payload.h"

namespace ctrimg::transfer::policy {
namespace {


// A base64 signature longer than this is no signature of a key we accept
// (RSA of 16384 bits signs in 2 KiB).
constexpr size_t kMaxSignatureText = 16 * 1024;

// The signature passes matchRepoDigestOrExact for `wanted`.
bool RepoDigestOrExact(const ImageName& wanted, const ImageName& signer) {
  // For a pull by digest the signer's tag does not matter here: CheckSignature has already
  // compared the signed digest with the image's. For a pull by tag the full names must be equal,
  // so a signature for ":3.19" does not serve ":3.20".
  if (!wanted.digest.empty()) return signer.Repository() == wanted.Repository();
  return signer.String() == wanted.String();
}

// `pulled` with `prefix` replaced by `signed_prefix` when the name starts
// with it at a component boundary: after a host only "/" follows, after a
// namespace or repository also the ":" of a tag or the "@" of a digest.
std::string Remap(const std::string& pulled, const std::string& prefix, const std::string& signed_prefix) {
  if (!pulled.starts_with(prefix)) return pulled;
  if (pulled.size() == prefix.size()) return signed_prefix;
  const char next = pulled[prefix.size()];
  // After a bare host a ":" starts a port, so the prefix "registry.example" leaves
  // "registry.example:5000/app:1" as it is. After a path it starts a tag. A prefix "docker.io/lib"
  // does not touch "docker.io/library/alpine", because the next character is "r".
  const bool has_path = prefix.find('/') != std::string::npos;
  if (next == '/' || (has_path && (next == ':' || next == '@'))) return signed_prefix + pulled.substr(prefix.size());
  return pulled;
}

// "" when `signer` is an identity `rule` accepts for `pulled`, else why not.
std::string IdentityMismatch(const SignedIdentity& rule, const ImageName& pulled, const ImageName& signer) {
  // Besides its part in some comparisons, this is the name the refusal shows, so the rules that
  // compare with something other than the pulled name overwrite it.
  std::string wanted = pulled.String();
  bool ok = false;
  switch (rule.rule) {
    case IdentityRule::kMatchRepoDigestOrExact:
      ok = RepoDigestOrExact(pulled, signer);
      break;
    case IdentityRule::kMatchRepository:
      ok = signer.Repository() == pulled.Repository();
      break;
    case IdentityRule::kExactReference:
      wanted = rule.docker_reference;
      ok = signer.String() == wanted;
      break;
    case IdentityRule::kExactRepository:
      wanted = rule.docker_repository;
      ok = signer.Repository() == wanted;
      break;
    case IdentityRule::kRemapIdentity: {
      wanted = Remap(wanted, rule.prefix, rule.signed_prefix);
      // Swapping the prefix is plain text work and can yield something that is no image name, so
      // the result is parsed again before it is compared.
      auto remapped = ParseImageName(wanted);
      if (!remapped.ok()) return "the pulled name remapped is " + wanted + ", not a valid reference";
      ok = RepoDigestOrExact(*remapped, signer);
      break;
    }
  }
  return ok ? "" : "signed for " + signer.String() + ", not " + wanted;
}

// "" and the key's name in `key_name` when `sig` holds for `req`, else why not.
std::string CheckSignature(const Requirement& req, const ImageName& pulled, std::string_view root_digest,
                           const Signature& sig, std::string& key_name) {
  // Both sizes are checked before any decoding or key work, which bounds the cost of one
  // signature.
  if (sig.payload.size() > kMaxPayloadSize) return "payload larger than " + internal::SizeText(kMaxPayloadSize);
  if (sig.base64_signature.size() > kMaxSignatureText) return "signature larger than " + internal::SizeText(kMaxSignatureText);
  auto raw = Base64Decode(sig.base64_signature);
  if (!raw.ok()) return "signature is not valid base64";
  const PublicKey* verified = nullptr;
  for (const PublicKey& k : req.keys) {
    // The first key that verifies ends the search. If a later check fails, the remaining keys are
    // not tried for this signature.
    if (VerifySignature(k, sig.payload, *raw)) {
      verified = &k;
      break;
    }
  }
  if (verified == nullptr) return "signature does not verify with any key";
  // Only what a trusted key signed is read.
  auto payload = ParseSignedPayload(sig.payload);
  if (!payload.ok()) return "invalid payload: " + payload.error().text();
  if (payload->manifest_digest != root_digest) return "signed for a different digest";
  auto signer = ParseSignedIdentity(payload->docker_reference);
  if (!signer.ok()) return "invalid payload: " + signer.error().text();
  if (std::string why = IdentityMismatch(req.identity, pulled, *signer); !why.empty()) return why;
  // Set only after the last check, because Evaluate takes a filled key_name as the sign that the
  // requirement is met.
  key_name = verified->name;
  return "";
}

}  // namespace

// Requirements are judged in order and all must hold, while for one signed requirement a single
// good signature is enough. Invalid input comes back as an error; a refusal is a normal Decision
// with accepted false.
Result<Decision> Evaluate(const ScopedRequirements& requirements, std::string_view pulled_reference,
                          std::string_view root_digest, const std::vector<Signature>& sigs) {
  ASSIGN_OR_RETURN(ImageName pulled, ParseImageReference(pulled_reference));
  if (auto v = ValidateDigest(root_digest); !v.ok()) return Wrapf(v.error(), "invalid image digest");
  Decision d;
  d.scope = requirements.ScopeName();
  // With 40 signatures and the limit of 32, the note counts 8 not looked at. It is set before any
  // verdict, so accepted and refused decisions both carry it.
  const size_t considered = std::min(sigs.size(), kMaxSignatures);
  if (considered < sigs.size()) {
    d.note = fmt::format("{} signatures beyond the first {} were not looked at", sigs.size() - considered,
                         kMaxSignatures);
  }
  auto refuse = [&](std::vector<Reason> reasons) {
    // Keys recorded for earlier requirements are dropped, so a refused decision names no verifier.
    d.verified_by.clear();
    d.reasons = std::move(reasons);
    return d;
  };
  // Without this test an empty list would skip the loop below and end as accepted.
  if (requirements.requirements.empty()) {
    return refuse({{0, "no scope of the policy applies and it has no default"}});
  }
  for (const Requirement& req : requirements.requirements) {
    switch (req.type) {
      case RequirementType::kInsecureAcceptAnything:
        // Moves on to the next requirement instead of accepting at once, so a kReject later in the
        // list still refuses the image. If it stands alone, the image is accepted with verified_by
        // empty.
        continue;
      case RequirementType::kReject:
        return refuse({{0, "image rejected by policy"}});
      case RequirementType::kSigstoreSigned:
        break;
    }
    if (sigs.empty()) return refuse({{0, "no signatures found"}});
    std::vector<Reason> reasons;
    std::string key_name;
    for (size_t i = 0; i < considered && key_name.empty(); ++i) {
      if (std::string why = CheckSignature(req, pulled, root_digest, sigs[i], key_name); !why.empty()) {
        // Numbered from 1, since 0 marks a reason about the whole image. Reasons gathered before a
        // signature that holds are discarded with this local list.
        reasons.push_back({i + 1, std::move(why)});
      }
    }
    if (key_name.empty()) return refuse(std::move(reasons));
    d.verified_by.push_back(std::move(key_name));
  }
  // Reached only when no requirement refused.
  d.accepted = true;
  return d;
}

Error RefusalError(const Decision& decision, std::string_view reference) {
  std::string text = fmt::format("image {} refused by the signature policy (scope {})", reference, decision.scope);
  for (size_t i = 0; i < decision.reasons.size(); ++i) {
    const Reason& r = decision.reasons[i];
    text += i == 0 ? ": " : "; ";
    // A reason about the whole image gets no number, so the text reads "...: no signatures found"
    // and not "signature 0: ...".
    if (r.signature != 0) text += fmt::format("signature {}: ", r.signature);
    text += r.text;
  }
  if (!decision.note.empty()) text += " (" + decision.note + ")";
  return Error::WithPayload(std::move(text), decision);
}

}  // namespace ctrimg::transfer::policy
