/*
 * Splits a full reference into domain, repository and object, and completes short names into full
 * ones. ParseReference adds no defaults, so a typed name goes through CompleteReference first.
 */
#include "oci/reference.h"

#include "base/url.h"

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
  ASSIGN_OR_RETURN(Url u, ParseUrl("dummy://" + std::string(ref)));
  if (u.host.empty()) return Error::New("hostname required");
  Reference r;
  r.domain = u.host;
  std::string_view path = u.path;
  if (const size_t split = path.find_first_of(":@"); split != std::string_view::npos) {
    // The ":" is dropped but the "@" is kept, which is how Digest and Tag tell the two apart.
    // "/app:1@sha256:ab" gives "1@sha256:ab", and "/app@sha256:ab" gives "@sha256:ab".
    r.object = std::string(path.substr(path[split] == ':' ? split + 1 : split));
    path = path.substr(0, split);
  }
  r.repository = CleanPath("/" + std::string(path)).substr(1);
  return r;
}

std::string CompleteReference(std::string_view name) {
  std::string out;
  const size_t slash = name.find('/');
  const std::string_view first = name.substr(0, slash);
  // Without a slash there is no host, so the ":" in "alpine:3.20" is a tag and not a port.
  const bool has_host = slash != std::string_view::npos &&
                        (first.find_first_of(".:") != std::string_view::npos ||
                         first == "localhost");
  if (!has_host) {
    out = "docker.io/";
    if (slash == std::string_view::npos) out += "library/";
  }
  out.append(name);
  // A tag is a ":" in the last path component; a digest follows an "@".
  const size_t last = name.rfind('/');
  // Looking only past the last slash keeps a port from passing for a tag:
  // "registry.example:5000/app" still gets ":latest".
  const std::string_view tail = last == std::string_view::npos ? name : name.substr(last + 1);
  if (tail.find(':') == std::string_view::npos && name.find('@') == std::string_view::npos) {
    out += ":latest";
  }
  return out;
}

}  // namespace ctrimg::transfer
