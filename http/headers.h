// Header fields of HTTP requests and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctrimg::transfer {

// Header fields in order; names compared without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of this name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  std::optional<std::string> Get(std::string_view name) const;  // the first value
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A field name is a token; a field value has no control character but tab,
// so a token or header taken from a server can never add lines to a request.
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);

// One field line of an answer's head ("Name: value"), the value trimmed of
// spaces and tabs; nullopt for a line without a colon.
std::optional<std::pair<std::string, std::string>> ParseFieldLine(std::string_view line);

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
