/*
 * Reduces a signing payload to the image name and manifest digest it vouches for. The text passes
 * a size limit and a strict decode, then each object goes through CheckMembers before its members
 * are taken, so the lookups that follow find what they need. The signature itself is not checked
 * here.
 */
#include "policy/signed_payload.h"

#include "oci/digest.h"
#include "policy/internal/bounded_file.h"
#include "oci/image_name.h"
#include "policy/internal/json_input.h"

namespace ctrimg::transfer::policy {
namespace {

using json = nlohmann::json;
using internal::CheckMembers;
using internal::JsonLocation;
using internal::StringMember;

// cosign's own payloads are three levels deep; "optional" may carry
// annotations of a few more.
constexpr int kMaxPayloadDepth = 16;

}  // namespace

Result<SignedPayload> ParseSignedPayload(std::string_view payload) {
  if (payload.size() > kMaxPayloadSize) return Error::New("larger than " + internal::SizeText(kMaxPayloadSize));
  ASSIGN_OR_RETURN(json doc, internal::DecodeStrictJson(payload, kMaxPayloadDepth));
  const JsonLocation top;
  RETURN_IF_ERROR(CheckMembers(doc, top, {"critical"}, {"optional"}));
  // Just the kind of value is checked; what "optional" contains does not reach the result.
  if (auto opt = doc.find("optional"); opt != doc.end() && !opt->is_null() && !opt->is_object()) {
    return internal::JsonFault(top.Member("optional"), "neither null nor an object");
  }
  const json& critical = doc.at("critical");
  const JsonLocation c = top.Member("critical");
  RETURN_IF_ERROR(CheckMembers(critical, c, {"identity", "image", "type"}));
  ASSIGN_OR_RETURN(std::string type, StringMember(critical, c, "type"));
  // The same key may sign other kinds of statement; this text ties the payload to container
  // images.
  if (type != kCosignSignatureType) return internal::JsonFault(c.Member("type"), "not \"cosign container image signature\"");

  SignedPayload p;
  const JsonLocation identity = c.Member("identity");
  RETURN_IF_ERROR(CheckMembers(critical.at("identity"), identity, {"docker-reference"}));
  ASSIGN_OR_RETURN(p.docker_reference, StringMember(critical.at("identity"), identity, "docker-reference"));
  // The parsed name is a check alone and is dropped; p keeps the text as signed.
  if (auto n = ParseSignedIdentity(p.docker_reference); !n.ok()) {
    return Error::Wrap(identity.Member("docker-reference").Text(), n.error());
  }
  const JsonLocation image = c.Member("image");
  RETURN_IF_ERROR(CheckMembers(critical.at("image"), image, {"docker-manifest-digest"}));
  ASSIGN_OR_RETURN(p.manifest_digest, StringMember(critical.at("image"), image, "docker-manifest-digest"));
  // Checking here means that users of manifest_digest get a well-formed digest or no payload.
  if (auto v = ValidateDigest(p.manifest_digest); !v.ok()) {
    return Error::Wrap(image.Member("docker-manifest-digest").Text(), v.error());
  }
  return p;
}

}  // namespace ctrimg::transfer::policy
