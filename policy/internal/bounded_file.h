// Files from outside (the policy, the keys it names) read whole, with a
// bound: nothing the policy points at may make a pull read without end.
#pragma once

#include <cstddef>
#include <string>

#include "base/errors.h"

namespace ctrimg::transfer::policy::internal {

// The contents of the regular file `path`. Fails with the system's reason
// ("No such file or directory", ...), "not a regular file", or "larger
// than SIZE" (SizeText) when it holds more than `limit` bytes.
Result<std::string> ReadBoundedFile(const std::string& path, size_t limit);

// "1 MiB", "64 KiB", or "N bytes" for a size that is neither.
std::string SizeText(size_t bytes);

}  // namespace ctrimg::transfer::policy::internal
