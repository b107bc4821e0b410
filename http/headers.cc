/*
 * Keeps header fields as a list in insertion order, looked up by name, so repeated fields stay
 * side by side. Storing a field checks nothing: the validity tests and the line parser are
 * separate functions for the caller to apply. Input the parsers cannot use comes back as nullopt,
 * -1 or false.
 */
#include "http/headers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/url.h"

namespace ctrimg::transfer {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Removes all fields of that name, so the new one lands at the end; name is moved from only
  // afterwards.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // The range test goes first because strchr would match NUL against the string's terminator.
    return c > 0x20 && c < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

std::optional<std::pair<std::string, std::string>> ParseFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::pair{std::string(line.substr(0, colon)), std::string(value)};
}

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
    // Tested before multiplying, which could overflow: after 922337203685477580 a digit 7 still
    // fits, an 8 gives -1.
    if (n > (INT64_MAX - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  return n;
}

bool ContentRangeStartsAt(std::string_view value, int64_t offset) {
  // The dash ends the number: offset 10 must not match "bytes 100-199/200".
  const std::string prefix = "bytes " + std::to_string(offset) + "-";
  return value.substr(0, prefix.size()) == prefix;
}

}  // namespace ctrimg::transfer
