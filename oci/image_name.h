// Image names in the grammar that registries and image tools share: written
// in full, with a registry host first, and in one canonical form, so that
// two names are the same image exactly when their texts are equal. The
// signature policy compares names in it, and the command line checks the
// names people give before it connects. Stricter than ParseReference, whose
// lenient rules a pull keeps.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer {

struct ImageName {
  std::string domain;      // the registry host, port included
  std::string repository;  // "" for a name that is the host alone
  std::string tag;         // "" when absent
  std::string digest;      // "" when absent

  // domain, then "/" and the repository when there is one.
  std::string Repository() const;
  // Repository(), then ":" and the tag and "@" and the digest as present.
  std::string String() const;
};

// Parses a name written in full: HOST[:PORT], HOST[:PORT]/PATH, and the
// latter with ":TAG", "@DIGEST" or both. The first component must be a
// registry host (it holds a "." or a ":", is "localhost", or is a bracketed
// address), repository components are lowercase letters and digits joined
// by ".", "_", "__" or dashes, a tag is at most 128 word characters, dots
// and dashes, and the digest passes ValidateDigest. The text must already
// be canonical (no "//", "./" or user part): the name is refused rather
// than rewritten, because a policy that quietly means another name than the
// one written protects nothing. Errors name what is wrong, never echo the
// text.
Result<ImageName> ParseImageName(std::string_view text);

// A name as an image is pulled by: ParseImageName's, with a repository and
// a tag, a digest or both. Fails with "invalid image reference \"TEXT\":
// REASON".
Result<ImageName> ParseImageReference(std::string_view text);

// The identity a signature names, completed as image tools complete a
// short name when it does not start with a registry host: "app" is
// "docker.io/library/app", "user/app" is "docker.io/user/app"; also
// "index.docker.io" is "docker.io" and a one-component Docker Hub
// repository gets "library/". No tag is added: an identity without one
// names the repository alone.
Result<ImageName> ParseSignedIdentity(std::string_view text);

// Whether `host` is a name of labels (letters, digits and dashes) joined by
// dots, as a "*.DOMAIN" scope's DOMAIN must be.
bool IsDnsName(std::string_view host);

}  // namespace ctrimg::transfer
