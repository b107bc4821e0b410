/*
 * Splits, checks and completes image names. ParseReference does the splitting; ParseImageName
 * copies its parts into an ImageName, runs the stricter checks of the unnamed namespace on them,
 * and last joins the parts again to compare them with the input. ParseImageReference and
 * ParseSignedIdentity both go through ParseImageName, the first adding conditions after it, the
 * second completing the text before it. No state is shared between calls.
 */
#include "oci/image_name.h"

#include "base/quote.h"
#include "oci/digest.h"
#include "oci/reference.h"

namespace ctrimg::transfer {
namespace {

// Docker's own bound on a repository name, host included.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTagLength = 128;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [a-z0-9]+ ((\.|_|__|-+) [a-z0-9]+)*
bool IsPathComponent(std::string_view c) {
  // Each round takes a run of lowercase letters and digits, then one separator. An empty run
  // fails, which covers empty text and a leading or trailing separator. In "a___b" two underscores
  // form the separator, and the next round finds "_" where a run must start.
  size_t i = 0;
  while (true) {
    const size_t run = i;
    while (i < c.size() && IsLowerAlnum(c[i])) ++i;
    if (i == run) return false;
    if (i == c.size()) return true;
    if (c[i] == '.') {
      ++i;
    } else if (c[i] == '_') {
      i += c.substr(i, 2) == "__" ? 2 : 1;
    } else if (c[i] == '-') {
      while (i < c.size() && c[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

bool IsTag(std::string_view t) {
  if (t.empty() || t.size() > kMaxTagLength || t[0] == '.' || t[0] == '-') return false;
  for (char c : t) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsBracketedAddress(std::string_view a) {
  if (a.size() < 3 || a.front() != '[' || a.back() != ']') return false;
  for (char c : a.substr(1, a.size() - 2)) {
    const bool hex = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// A registry host as the first component of a full name must be written:
// one that is not would make the name a Docker Hub repository.
Result<void> CheckDomain(std::string_view domain) {
  std::string_view host = domain;
  bool port = false;
  // The last colon starts a port unless a "]" comes after it: "[::1]:5000" has port "5000", while
  // in "[::1]" the colon belongs to the address.
  if (const size_t colon = domain.rfind(':');
      colon != std::string_view::npos && domain.substr(colon).find(']') == std::string_view::npos) {
    if (!IsPort(domain.substr(colon + 1))) return Error::New("invalid port");
    host = domain.substr(0, colon);
    port = true;
  }
  if (IsBracketedAddress(host)) return Ok();
  if (!IsDnsName(host)) return Error::New("invalid registry host");
  if (!port && host.find('.') == std::string_view::npos && host != "localhost") {
    return Error::New("the first component is not a registry host");
  }
  return Ok();
}

Result<void> CheckRepository(std::string_view repo) {
  size_t start = 0;
  // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
  // size, and fails on the empty component.
  while (start <= repo.size()) {
    const size_t slash = std::min(repo.find('/', start), repo.size());
    if (!IsPathComponent(repo.substr(start, slash - start))) {
      return Error::New("invalid repository path component");
    }
    start = slash + 1;
  }
  return Ok();
}

}  // namespace

std::string ImageName::Repository() const {
  return repository.empty() ? domain : domain + "/" + repository;
}

std::string ImageName::String() const {
  std::string s = Repository();
  if (!tag.empty()) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

bool IsDnsName(std::string_view host) {
  if (host.empty()) return false;
  // Split as in CheckRepository, so "a..b" and "a." fail on an empty label. An IPv4 address
  // passes, its parts being digit labels.
  size_t start = 0;
  while (start <= host.size()) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

Result<ImageName> ParseImageName(std::string_view text) {
  auto ref = ParseReference(text);
  if (!ref.ok()) return Error::New("not a valid reference");
  ImageName n;
  n.domain = ref->domain;
  n.repository = ref->repository;
  n.tag = ref->Tag();
  n.digest = ref->Digest();
  RETURN_IF_ERROR(CheckDomain(n.domain));
  if (!n.repository.empty()) RETURN_IF_ERROR(CheckRepository(n.repository));
  if (n.Repository().size() > kMaxNameLength) return Error::New("repository name longer than 255 characters");
  if (!n.tag.empty() && !IsTag(n.tag)) return Error::New("invalid tag");
  if (ref->HasDigest() && !ValidateDigest(n.digest).ok()) return Error::New("invalid digest");
  // ParseReference is lenient: whatever it dropped or rewrote makes the joined parts differ from
  // the input, and the name is refused here.
  if (n.String() != text) return Error::New("not written in canonical form");
  return n;
}

Result<ImageName> ParseImageReference(std::string_view text) {
  auto n = ParseImageName(text);
  // Both tests ask n.ok() first, so the first reason found is the one reported.
  if (n.ok() && n->repository.empty()) n = Error::New("names no repository");
  if (n.ok() && n->tag.empty() && n->digest.empty()) n = Error::New("names no tag or digest");
  if (!n.ok()) return Wrapf(n.error(), "invalid image reference {}", Quote(text));
  return n;
}

Result<ImageName> ParseSignedIdentity(std::string_view text) {
  std::string full(text);
  const size_t slash = text.find('/');
  const std::string_view first = text.substr(0, slash);
  // Without a slash there is no host, whatever the text holds: "app:1.0" is a repository and a
  // tag, and becomes "docker.io/library/app:1.0".
  const bool has_host = slash != std::string_view::npos &&
                        (first.find_first_of(".:") != std::string_view::npos || first == "localhost");
  if (!has_host) {
    full = (slash == std::string_view::npos ? "docker.io/library/" : "docker.io/") + full;
  } else if (first == "index.docker.io") {
    full = "docker.io" + full.substr(first.size());
  }
  // 10 is the length of "docker.io/". This runs after the host rewrite, so "index.docker.io/app"
  // becomes "docker.io/app" and then "docker.io/library/app".
  if (full.starts_with("docker.io/") && full.find('/', 10) == std::string::npos) {
    full.insert(10, "library/");
  }
  // A text without "/" was completed, one with it has a path or is not
  // canonical: either way a repository is named.
  return ParseImageName(full);
}

}  // namespace ctrimg::transfer
