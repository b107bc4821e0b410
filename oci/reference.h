// Image references as a pull reads them: written in full as domain (with
// optional port), repository path and a tag, a digest or both. Nothing is
// normalised: no default domain, repository prefix or tag is added.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer {

struct Reference {
  std::string domain;      // the authority as written, port included
  std::string repository;  // cleaned path below the domain, no leading "/"
  std::string object;      // "tag", "@digest" or "tag@digest"; "" if absent

  // domain + "/" + repository (just the domain when the repository is empty).
  std::string Locator() const;
  // The text after the first "@" of the object, or "". An object that ends
  // in "@" has an empty digest, not none: HasDigest() tells them apart.
  std::string Digest() const;
  bool HasDigest() const { return object.find('@') != std::string::npos; }
  // The object before its first "@", or "".
  std::string Tag() const;
};

// Parses `ref`. Fails with "invalid reference" (the text holds "://"), with the
// URL parser's text (e.g. `parse "dummy://alpine:3.20": invalid port ":3.20"
// after host`), or with "hostname required". A missing object is not an
// error here (resolution refuses it with "object required"), nor is a bad
// digest (see ValidateDigest).
//
// The path is cleaned as a rooted path, so ".." never climbs out of the
// repository into the domain: the registry host is always the one written.
Result<Reference> ParseReference(std::string_view ref);

// The full reference for a short name as people type it: a name whose first
// component is no registry host (it holds no "." or ":" and is not
// "localhost") is on docker.io, and a single-component one under
// "library/"; a name without a tag or digest gets the tag "latest". The rest
// is left as written, so "alpine" is "docker.io/library/alpine:latest",
// "alpine:3.20" is "docker.io/library/alpine:3.20", "user/app" is
// "docker.io/user/app:latest" and "registry.example:5000/app:1" stays as it
// is. Nothing is checked here: a malformed name fails later, in
// ParseReference.
std::string CompleteReference(std::string_view name);

}  // namespace ctrimg::transfer
