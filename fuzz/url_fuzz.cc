// The URL parser and the query codec: the canonical text of a parsed URL
// parses to the same URL; escaped text decodes to what was escaped; an
// encoded query decodes to its parameters in name order; cleaned paths are
// clean.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"

using namespace ctrimg;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

void CheckUrl(std::string_view text) {
  auto u = ParseUrl(text);
  if (!u.ok()) return;
  const std::string canonical = u->String();
  auto again = ParseUrl(canonical);
  if (!again.ok()) __builtin_trap();
  if (again->String() != canonical) __builtin_trap();
  // A relative path whose first segment holds a colon is written after
  // "./", so that it is not read as a scheme; that "./" is then part of it.
  const bool dotted = canonical.starts_with("./") && !u->EscapedPath().starts_with("./");
  const std::string path = dotted ? "./" + u->path : u->path;
  if (again->host != u->host || again->path != path || again->raw_query != u->raw_query ||
      again->fragment != u->fragment || again->scheme != u->scheme) {
    __builtin_trap();
  }
  // The host and port the client connects to are read from the same text.
  const std::string port = u->Port();
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) __builtin_trap();
  if (u->Hostname().size() > u->host.size()) __builtin_trap();
}

void CheckQuery(std::string_view text) {
  const Params params = ParseQuery(text);
  const std::string encoded = EncodeQuery(params);
  Params sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ParseQuery(encoded) != sorted) __builtin_trap();
  if (EncodeQuery(ParseQuery(encoded)) != encoded) __builtin_trap();
}

// Lines of the input as names and values of their own.
void CheckEscapes(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  Params params;  // line 0 = line 1, line 2 = line 3, ...
  for (size_t i = 0; i < lines.size(); i += 2) {
    params.emplace_back(lines[i], i + 1 < lines.size() ? lines[i + 1] : "");
  }
  Params sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ParseQuery(EncodeQuery(params)) != sorted) __builtin_trap();

  const std::string escaped = QueryEscape(text);
  if (escaped.find_first_of("&=;#?/ ") != std::string::npos) __builtin_trap();
  const Params one = ParseQuery("k=" + escaped);
  if (one.size() != 1 || one[0].second != text) __builtin_trap();

  // A path segment cannot add or resolve away a level of the path.
  const std::string segment = EscapePathSegment(text);
  if (segment.find_first_of("/?#") != std::string::npos || segment == "." || segment == "..") __builtin_trap();
  if (auto u = ParseUrl("http://h/a/" + segment); u.ok() && u->path != "/a/" + std::string(text)) {
    __builtin_trap();
  }
  if (EscapePath(text).find_first_of("?#") != std::string::npos) __builtin_trap();
}

void CheckCleanPath(std::string_view text) {
  const std::string clean = CleanPath(text);
  if (CleanPath(clean) != clean) __builtin_trap();
  if (clean.empty()) __builtin_trap();
  if (clean.size() > 1 && clean.back() == '/') __builtin_trap();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos) __builtin_trap();
  if (clean[0] == '/' && (clean == "/.." || clean.rfind("/../", 0) == 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckUrl(text);
  CheckQuery(text);
  CheckEscapes(text);
  CheckCleanPath(text);
  return 0;
}
