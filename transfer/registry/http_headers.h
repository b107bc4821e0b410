// Readers of the response header fields that a pull acts on, as pure
// functions so that they can be tested and fuzzed apart from the transfers.
#pragma once

#include <cstdint>
#include <string_view>

namespace ctrimg::transfer {

// The byte count of a "Content-Length" value: one or more decimal digits,
// with blanks (space, tab) around them allowed. -1, the size being unknown,
// when the value is anything else (a sign, a second number, other
// characters) or does not fit in a signed 64-bit count.
int64_t ParseContentLength(std::string_view value);

// Whether a "Content-Range" value answers a request for the bytes from
// `offset` on: it begins with "bytes ", `offset` in decimal without leading
// zeros, and "-". What follows the "-" is not examined.
bool ContentRangeStartsAt(std::string_view value, int64_t offset);

}  // namespace ctrimg::transfer
