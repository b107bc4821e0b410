// A bound on how deeply a JSON document from outside may nest, checked
// before the document is decoded: the decoder builds one node per array or
// object, so a few megabytes of "[" would otherwise cost hundreds.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer {

// Deepest nesting of arrays and objects accepted in a manifest, index,
// config, token answer or error document; theirs is below ten.
inline constexpr int kMaxJsonDepth = 128;

// Checks the nesting of the first JSON value in `text` (what a decoder that
// reads one value sees). Fails with "json: document nested deeper than %d
// levels" once an array or object opens below `max_depth` levels. Text that
// is not JSON passes: the decoder reports it.
Result<void> CheckJsonDepth(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace ctrimg::transfer
