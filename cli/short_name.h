// Short image names as people type them, completed to the full reference
// that a pull resolves and records.
#pragma once

#include <string>
#include <string_view>

namespace ctrimg::cli {

// The full reference for `name`: a name whose first component is no
// registry host (it holds no "." or ":" and is not "localhost") is on
// docker.io, and a single-component one under "library/"; a name without a
// tag or digest gets the tag "latest". The rest is left as written, so
// "alpine" is "docker.io/library/alpine:latest", "alpine:3.20" is
// "docker.io/library/alpine:3.20", "user/app" is "docker.io/user/app:latest"
// and "registry.example:5000/app:1" stays as it is. Nothing is checked here:
// a malformed name fails later, in the pull's reference parser.
std::string CompleteReference(std::string_view name);

}  // namespace ctrimg::cli
