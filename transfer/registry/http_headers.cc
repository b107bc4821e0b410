#include "transfer/registry/http_headers.h"

#include <string>

namespace ctrimg::transfer {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int64_t ParseContentLength(std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  if (value.empty()) return -1;
  int64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return -1;
    const int digit = c - '0';
    // Tested before multiplying, which could overflow: after 922337203685477580 a 7 still fits, an
    // 8 gives -1.
    if (n > (INT64_MAX - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  return n;
}

bool ContentRangeStartsAt(std::string_view value, int64_t offset) {
  // The closing "-" keeps offset 10 from matching "bytes 100-".
  const std::string prefix = "bytes " + std::to_string(offset) + "-";
  return value.substr(0, prefix.size()) == prefix;
}

}  // namespace ctrimg::transfer
