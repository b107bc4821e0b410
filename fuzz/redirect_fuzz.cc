// The redirect decision that forwards "Authorization": our URL parser reads
// the hosts, libcurl connects to them. Input: the URL that answered, a line
// break, then the Location header. The decision taken on our parser's hosts
// must be the one taken on the hosts libcurl reads from the same URLs, or a
// token could reach a host that the decision never saw.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "http/redirect.h"
#include "base/url.h"

using namespace ctrimg;
using namespace ctrimg::transfer;

namespace {

// The host libcurl connects to for `url`, read with the flags it applies to
// CURLOPT_URL; brackets of an IPv6 literal removed and its zone appended
// after "%", as Url::Hostname gives them.
std::optional<std::string> CurlHost(const std::string& url) {
  CURLU* h = curl_url();
  char* host = nullptr;
  char* zone = nullptr;
  std::optional<std::string> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view v(host);
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
    out = std::string(v);
    if (curl_url_get(h, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK && zone != nullptr) *out += "%" + std::string(zone);
  }
  curl_free(zone);
  curl_free(host);
  curl_url_cleanup(h);
  return out;
}

bool HttpUrl(const std::string& url) {
  auto u = ParseUrl(url);
  return u.ok() && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string base(text.substr(0, nl));
  const std::string location(text.substr(nl + 1));
  // The client only sends requests to http and https URLs that it parses.
  if (!HttpUrl(base) || location.empty()) return 0;
  auto next = ResolveLocation(base, location);
  if (!next.ok() || !HttpUrl(*next)) return 0;

  const auto from_host = CurlHost(base);
  const auto to_host = CurlHost(*next);
  const bool ours = ForwardsAuthorization(base, *next);
  if (!from_host || !to_host) {
    // libcurl would not send the request; whatever we decided goes nowhere.
    return 0;
  }
  const bool curls = IsDomainOrSubdomain(*to_host, *from_host);
  if (ours != curls) {
    std::fprintf(stderr, "decision differs: from %s to %s: ours %d, libcurl's hosts %s -> %s give %d\n",
                 base.c_str(), next->c_str(), ours, from_host->c_str(), to_host->c_str(), curls);
    __builtin_trap();
  }
  Headers from;
  from.Set("Authorization", "Bearer t");
  const Headers carried = RedirectHeaders(Headers{}, from, base, *next);
  if (carried.Has("Authorization") != ours) __builtin_trap();
  return 0;
}
