// "Content-Length" and "Content-Range" values: the readers agree with a
// plain restatement of the field grammar, and never read past the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"

using namespace ctrimg;
using namespace ctrimg::transfer;

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The count as a decimal text without leading zeros, compared by length
// and then bytes, against INT64_MAX's text.
int64_t ReferenceContentLength(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && Blank(v[b])) ++b;
  while (e > b && Blank(v[e - 1])) --e;
  std::string_view digits = v.substr(b, e - b);
  if (digits.empty()) return -1;
  for (char c : digits) {
    if (!Digit(c)) return -1;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  const std::string max = std::to_string(INT64_MAX);
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return -1;
  return std::stoll(std::string(digits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParseContentLength(text) != ReferenceContentLength(text)) __builtin_trap();

  // Content-Range: the offset the value starts at, read back.
  if (text.substr(0, 6) == "bytes ") {
    std::string_view rest = text.substr(6);
    size_t n = 0;
    while (n < rest.size() && Digit(rest[n])) ++n;
    const bool well_formed = n > 0 && n < rest.size() && rest[n] == '-' && (n == 1 || rest[0] != '0') && n <= 18;
    if (well_formed) {
      const int64_t first = std::stoll(std::string(rest.substr(0, n)));
      if (!ContentRangeStartsAt(text, first)) __builtin_trap();
      if (ContentRangeStartsAt(text, first + 1)) __builtin_trap();
    }
  }
  // Whatever offset the input names, only its own text matches.
  int64_t offset = 0;
  for (size_t i = 0; i < size && i < 8; ++i) offset = offset << 8 | data[i];
  if (offset < 0) offset = -(offset + 1);
  if (ContentRangeStartsAt(text, offset) &&
      text.substr(0, 7 + std::to_string(offset).size()) != "bytes " + std::to_string(offset) + "-") {
    __builtin_trap();
  }
  return 0;
}
