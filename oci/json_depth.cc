#include "oci/json_depth.h"

namespace ctrimg::transfer {

Result<void> CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return Errorf("json: document nested deeper than {} levels", max_depth);
        break;
      case ']':
      case '}':
        // The first value has closed; what follows is not read as part of it.
        if (--depth <= 0) return Ok();
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        // A scalar as the first value nests nothing.
        if (depth == 0) return Ok();
    }
  }
  return Ok();
}

}  // namespace ctrimg::transfer
