// WWW-Authenticate values: parsing never fails hard, and what it keeps is
// in the normal form (lower-case scheme and parameter names).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/auth.h"

using namespace ctrimg;
using namespace ctrimg::transfer;

namespace {

// Only ASCII A to Z counts as upper case, so digits, punctuation and the empty string pass;
// callers test for emptiness themselves.
bool IsLower(const std::string& s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One header value per line.
  std::vector<std::string> values;
  size_t start = 0;
  // With <=, a line break at the end still yields a last empty value: "a\n" gives "a" and "", and
  // empty input gives one empty value.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    values.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const std::string& v : values) {
    auto c = ParseChallenge(v);
    if (!c) continue;
    if (c->scheme.empty() || !IsLower(c->scheme)) __builtin_trap();
    for (const auto& [name, value] : c->params) {
      (void)value;
      if (name.empty() || !IsLower(name)) __builtin_trap();
    }
  }
  auto kept = ParseAuthenticateHeaders(values);
  // Comparing neighbours is enough to prove the whole list ordered: bearer first, then digest,
  // then the rest. Starting at 1 skips empty and single-entry lists.
  for (size_t i = 1; i < kept.size(); ++i) {
    auto rank = [](const std::string& s) { return s == "bearer" ? 0 : s == "digest" ? 1 : 2; };
    if (rank(kept[i - 1].scheme) > rank(kept[i].scheme)) __builtin_trap();
  }
  std::vector<std::string> scopes = values;
  const std::string key = ScopeKey(scopes);
  // The key must be the same whether or not the list went through NormalizeScopes first.
  if (key != ScopeKey(NormalizeScopes(scopes))) __builtin_trap();
  return 0;
}
