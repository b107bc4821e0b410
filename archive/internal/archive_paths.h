// Paths inside an image archive: entry names and link targets as the tar
// writes them, cleaned into one relative form so that a name from outside
// can never climb out of the archive's own tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace ctrimg::transfer::archive::internal {

// The components of `p`, without empty and "." ones; ".." is kept.
std::vector<std::string_view> SplitPath(std::string_view p);

// The entry path without "./", empty and "." components or a trailing "/"
// ("" for the archive's root itself). Fails with "absolute path" or
// "path holds \"..\"": such a name has no place inside the archive.
Result<std::string> CleanEntryPath(std::string_view raw);

// The archive path that a link at `link_path` (already cleaned) leads to: a
// symbolic link's target is relative to the link's folder, a hard link's to
// the archive's root. ".." is followed lexically. Fails with "absolute link
// target" or "link leads outside the archive".
Result<std::string> LinkTargetPath(std::string_view link_path, std::string_view target, bool hard);

// "sha256:HEX" when the path names its content: blobs/sha256/HEX, or a
// top-level <HEX>.tar or <HEX>.json as docker save writes them, HEX being 64
// lowercase hexadecimal digits.
std::optional<std::string> DigestFromPath(std::string_view path);

// Whether `s` is 64 lowercase hexadecimal digits.
bool IsSha256Hex(std::string_view s);

}  // namespace ctrimg::transfer::archive::internal
