/*
 * Splits an image reference into domain, repository and object, and checks the form of digests.
 * The object holds what follows the repository (a tag, a digest or both), and Tag and Digest cut
 * it at its first '@' whenever they are called. ParseReference does not call ValidateDigest, so a
 * digest in a parsed reference is unchecked until a caller passes it there.
 */
#include "transfer/reference.h"

#include "transfer/url.h"

namespace ctrimg::transfer {

std::string Reference::Locator() const {
  return repository.empty() ? domain : domain + "/" + repository;
}

std::string Reference::Digest() const {
  const size_t at = object.find('@');
  return at == std::string::npos ? "" : object.substr(at + 1);
}

std::string Reference::Tag() const { return object.substr(0, object.find('@')); }

Result<Reference> ParseReference(std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return Error::New("invalid reference");
  // The scheme is a filler that lets ParseUrl tell host from path; a port's colon stays out of the
  // path and is not taken for a tag below.
  ASSIGN_OR_RETURN(Url u, ParseUrl("dummy://" + std::string(ref)));
  if (u.host.empty()) return Error::New("hostname required");
  Reference r;
  r.domain = u.host;
  std::string_view path = u.path;
  if (const size_t split = path.find_first_of(":@"); split != std::string_view::npos) {
    // A ':' is dropped but an '@' is kept, so that Digest still finds it: "/redis:6@sha256:ab"
    // gives "6@sha256:ab", and "/redis@sha256:ab" gives "@sha256:ab", whose tag is empty.
    r.object = std::string(path.substr(path[split] == ':' ? split + 1 : split));
    path = path.substr(0, split);
  }
  r.repository = CleanPath("/" + std::string(path)).substr(1);
  return r;
}

namespace {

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
  // Still set for an empty algorithm or one that ends in a separator, such as "a+".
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
    // Only a well-formed digest is called unsupported: "md5:ab" is, while "MD5:ab" is a format
    // error.
    if (!WellFormed(algorithm, encoded)) return kFormat;
    return Error::New("unsupported digest algorithm");
  }
  if (encoded.size() != hex_len) return Error::New("invalid checksum digest length");
  if (!AllLowerHex(encoded)) return kFormat;
  return Ok();
}

}  // namespace ctrimg::transfer
