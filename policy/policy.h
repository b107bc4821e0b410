// The signature policy a pull enforces before it fetches an image's layers:
// the policy file as skopeo and podman read it (containers-policy.json(5)),
// for the "docker" transport, the choice of the requirements that apply to
// an image, and their verdict on the image's signatures. No network, no
// daemon: the caller brings the signatures.
//
//   ASSIGN_OR_RETURN(Policy p, LoadPolicy("/etc/containers/policy.json"));
//   ASSIGN_OR_RETURN(ScopedRequirements reqs, ForImage(p, ref));
//   ASSIGN_OR_RETURN(Decision d, Evaluate(reqs, ref, root_digest, sigs));
//   if (!d.accepted) return RefusalError(d, ref);
//
// What the file's format would take silently but this library does not
// implement (GPG keys, Fulcio certificates, Rekor, an unknown field) fails
// the load with its name: a policy is never read as weaker than written.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "policy/public_key.h"

namespace ctrimg::transfer::policy {

// The largest policy file read.
inline constexpr size_t kMaxPolicyFileSize = 1 << 20;
// The most signatures of an image looked at; the rest are ignored, with a
// note in the decision.
inline constexpr size_t kMaxSignatures = 32;

// Which identity a signature must name for the pulled image.
enum class IdentityRule {
  // A pull by digest: the same repository, any tag or digest. A pull by tag:
  // the same repository and tag.
  kMatchRepoDigestOrExact,
  // The same repository, whatever the tag or digest.
  kMatchRepository,
  // Exactly `docker_reference`, whatever was pulled.
  kExactReference,
  // The repository `docker_repository`, whatever was pulled.
  kExactRepository,
  // The pulled name with `prefix` replaced by `signed_prefix` (when it
  // starts with it), then as kMatchRepoDigestOrExact.
  kRemapIdentity,
};

struct SignedIdentity {
  IdentityRule rule = IdentityRule::kMatchRepoDigestOrExact;
  std::string docker_reference;   // kExactReference: a full name with a tag or digest
  std::string docker_repository;  // kExactRepository: a full repository
  std::string prefix;             // kRemapIdentity: a host, host/namespace or repository
  std::string signed_prefix;      // kRemapIdentity: likewise
};

enum class RequirementType { kInsecureAcceptAnything, kReject, kSigstoreSigned };

struct Requirement {
  RequirementType type = RequirementType::kReject;
  // kSigstoreSigned: the keys any one of which may have signed, in the
  // file's order; never empty once loaded.
  std::vector<PublicKey> keys;
  SignedIdentity identity;  // kSigstoreSigned
};

struct Policy {
  // `default`; absent when the file has none.
  std::optional<std::vector<Requirement>> default_requirements;
  // transports.docker: each scope as written, with its requirements (never
  // an empty list). The scope "" is the transport's own default, which
  // comes before `default`.
  std::map<std::string, std::vector<Requirement>, std::less<>> docker;
};

// Reads the policy file at `path` (at most kMaxPolicyFileSize bytes), as
// ParsePolicy. Fails with "PATH: REASON" when it cannot be read.
Result<Policy> LoadPolicy(const std::string& path);

// Reads a policy from `text`; `path` names it in errors, and its folder is
// where relative keyPath and keyPaths are found. Loads every key it names.
// Every error starts with "PATH: ", then:
//   "line L, column C: REASON" for text that is not JSON (C counts bytes);
//   "LOCATION: REASON" for a fault in a value, LOCATION written like a JSON
//   pointer with names that hold a "/" quoted, e.g.
//   `/transports/docker/"docker.io/library/alpine"/0/keyPath`;
//   among the reasons: "unknown field \"NAME\"", "field \"NAME\" is not
//   supported", "unknown requirement type \"T\"", "requirement type \"T\"
//   is not supported", "not a list", "an empty list", "member \"NAME\"
//   given twice", "invalid scope: ...", "key file KEY: REASON" (KEY as
//   read, REASON e.g. "No such file or directory" or "holds no public
//   key").
Result<Policy> ParsePolicy(std::string_view text, std::string_view path);

// The requirements that apply to one image.
struct ScopedRequirements {
  // The transports.docker scope chosen, as written; "" for the policy's
  // `default` (and for the transport's own "" scope, which
  // `docker_default` tells apart).
  std::string scope;
  bool docker_default = false;
  // Every one must hold. Empty when the policy has neither a scope for the
  // image nor a default: Evaluate then refuses.
  std::vector<Requirement> requirements;

  // How messages name the scope: the scope itself, "default", or
  // "transports.docker \"\"".
  std::string ScopeName() const;
};

// The requirements for the image `full_reference`, a name written in full
// ("docker.io/library/alpine:3.20", "host:5000/ns/repo@sha256:..."): the
// narrowest scope of transports.docker wins, in this order: the
// reference itself (by digest, then by tag, for one that has both), its
// repository, each shorter namespace ("host/ns/sub", "host/ns"), its host
// with the port as written, "*.DOMAIN" wildcards over the host without its
// port, the longest DOMAIN first ("*.example.com" matches a.example.com and
// b.a.example.com, never example.com), then the transport's "" scope, then
// `default`. Scopes are compared as texts. Fails only for a reference that
// is not written in full ("invalid image reference ...").
Result<ScopedRequirements> ForImage(const Policy& policy, std::string_view full_reference);

// One signature of an image: the payload bytes exactly as signed, and the
// signature in standard base64.
struct Signature {
  std::string payload;
  std::string base64_signature;
};

// Why an image was refused.
struct Reason {
  // The signature it is about, from 1 in the order given; 0 for the image
  // as a whole ("no signatures found", "image rejected by policy").
  size_t signature = 0;
  std::string text;
};

struct Decision {
  bool accepted = false;
  std::string scope;  // ScopedRequirements::ScopeName()
  // Accepted: for each sigstoreSigned requirement in order, the name of the
  // key that verified the signature that satisfied it.
  std::vector<std::string> verified_by;
  // Refused: the first requirement that did not hold, with one reason per
  // signature looked at, or one for the image.
  std::vector<Reason> reasons;
  // Said when signatures beyond kMaxSignatures were ignored; else "".
  std::string note;
};

// Judges an image pulled as `pulled_reference` (written in full) whose
// manifest or index has `root_digest`, by its signatures. A signature holds
// for a sigstoreSigned requirement when it verifies over its exact payload
// with one of the requirement's keys, its payload reads as ParseSignedPayload
// wants, it is signed for `root_digest`, and its identity passes the
// requirement's signedIdentity (identities compared as full names: one
// signed as a short name is completed, see ParseSignedPayload). Reasons, per
// signature, in the order checked:
//   "payload larger than 64 KiB", "signature larger than 16 KiB",
//   "signature is not valid base64",
//   "signature does not verify with any key", "invalid payload: ...",
//   "signed for a different digest", "signed for OTHER, not WANTED" (OTHER
//   the signed identity in full, WANTED the name it had to match: the pulled
//   one, a remapped one, or an exact reference or repository of the policy);
// for the image: "no signatures found", "image rejected by policy", "no
// scope of the policy applies and it has no default". Fails only for a
// `pulled_reference` or `root_digest` that is not valid.
Result<Decision> Evaluate(const ScopedRequirements& requirements, std::string_view pulled_reference,
                          std::string_view root_digest, const std::vector<Signature>& sigs);

// The error a pull fails with for a refused decision: "image REF refused by
// the signature policy (scope S): signature 1: R1; signature 2: R2" (or the
// image's one reason), then the note if any. The decision rides along as
// the error's payload (As<Decision>()).
Error RefusalError(const Decision& decision, std::string_view reference);

}  // namespace ctrimg::transfer::policy
