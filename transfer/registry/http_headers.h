// Header fields of HTTP requests and answers.
#pragma once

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

}  // namespace ctrimg::transfer
