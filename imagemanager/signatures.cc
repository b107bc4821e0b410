/*
 * Turns an image's root digest into the tag of its signature manifest, resolves that tag and reads
 * the payloads that the manifest's layers describe. One registry session, opened while the tag is
 * resolved, serves the manifest fetch and the payload fetches that follow. Both kinds of document
 * go through ReadUpTo with a size bound and are then hashed against their descriptor. Signatures
 * are handed back as stored; none is verified against a key here.
 */
#include "imagemanager/signatures.h"

#include "oci/digest.h"
#include "oci/oci_document.h"
#include "policy/signed_payload.h"
#include "oci/reference.h"
#include "http/client.h"
#include "registry/session.h"

namespace ctrimg {
namespace {

// At most `limit` bytes of the stream.
Result<std::string> ReadUpTo(ctrimg::ReadSeeker& s, size_t limit) {
  std::string out;
  out.resize(limit);
  size_t have = 0;
  // A Read may return fewer bytes than asked for, so reading goes on until the limit is reached or
  // a Read of 0 bytes marks the end.
  while (have < limit) {
    ASSIGN_OR_RETURN(size_t n, s.Read(std::span<char>(out.data() + have, limit - have)));
    if (n == 0) break;
    have += n;
  }
  // Cuts the buffer, sized to the limit beforehand, to what arrived; otherwise the padding would
  // be hashed with the content.
  out.resize(have);
  (void)s.Close();
  return out;
}

}  // namespace

Result<std::vector<transfer::policy::Signature>> FetchSignatures(const transfer::RegistryOptions& registry,
                                                                  const std::string& ref,
                                                                  const std::string& root_digest,
                                                                  std::stop_token stop) {
  ASSIGN_OR_RETURN(transfer::Reference parsed, transfer::ParseReference(ref));
  std::string tag = root_digest;
  // A tag cannot hold a colon, so "sha256:ab12" becomes "sha256-ab12" and the tag asked for is
  // "sha256-ab12.sig".
  std::replace(tag.begin(), tag.end(), ':', '-');
  const std::string sig_ref = parsed.Locator() + ":" + tag + ".sig";
  // Declared outside the lambda because the fetches below go on using the session that it opens.
  std::shared_ptr<const transfer::Session> session;

  // A session of its own: the signatures' tokens are not the pull's.
  auto resolved = [&]() -> Result<transfer::Resolved> {
    ASSIGN_OR_RETURN(transfer::Reference sig, transfer::ParseRegistryReference(sig_ref));
    ASSIGN_OR_RETURN(session, transfer::Session::Open(transfer::HttpClient::Shared(), sig, registry,
                                                      transfer::SessionRole::kPull));
    return session->Resolve(sig, sig_ref, stop);
  }();
  if (!resolved.ok()) {
    // An unsigned image is a normal answer, not an error; whether signatures are required is left
    // to the caller.
    if (is(resolved.error(), ErrorClass::kNotFound)) return std::vector<transfer::policy::Signature>{};
    return Wrapf(resolved.error(), "failed to fetch signatures {}", sig_ref);
  }
  const transfer::Descriptor& root = resolved->descriptor;
  // Checked before the read because ReadUpTo allocates the whole size at once.
  if (root.size > transfer::kMaxManifestSize) {
    return Errorf("signature manifest {} of {} bytes exceeds the limit of {} bytes", sig_ref, root.size,
                  transfer::kMaxManifestSize);
  }
  auto doc = ReadUpTo(*session->Fetch(root, stop), static_cast<size_t>(root.size));
  if (!doc.ok()) return Wrapf(doc.error(), "failed to fetch signatures {}", sig_ref);
  if (transfer::Sha256Digest(*doc) != root.digest) {
    return Errorf("signature manifest {} does not match its digest", sig_ref);
  }
  auto manifest = transfer::DecodeManifest(*doc);
  if (!manifest.ok()) return Wrapf(manifest.error(), "signature manifest {}", sig_ref);

  std::vector<transfer::policy::Signature> out;
  if (!manifest->layers) return out;
  for (const transfer::Descriptor& layer : *manifest->layers) {
    // Counts signatures kept, not layers seen, so layers of other media types do not use up the
    // allowance.
    if (out.size() >= transfer::policy::kMaxSignatures) break;
    if (layer.media_type != kSimpleSigningMediaType) continue;
    transfer::policy::Signature sig;
    // A layer without the annotation is still returned, with an empty base64_signature.
    if (auto a = layer.annotations.find(kSignatureAnnotation); a != layer.annotations.end()) {
      sig.base64_signature = a->second;
    }
    RETURN_IF_ERROR(transfer::ValidateDigest(layer.digest));
    auto payload = ReadUpTo(*session->Fetch(layer, stop), transfer::policy::kMaxPayloadSize + 1);
    if (!payload.ok()) return Wrapf(payload.error(), "failed to fetch signature payload {}", layer.digest);
    // A payload over the limit was cut off at one byte more, so its digest could not match. It is
    // returned with that length, which shows the caller that it is too large.
    if (payload->size() <= transfer::policy::kMaxPayloadSize &&
        transfer::Sha256Digest(*payload) != layer.digest) {
      return Errorf("signature payload {} does not match its digest", layer.digest);
    }
    sig.payload = std::move(*payload);
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace ctrimg
