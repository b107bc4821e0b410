#include "http/redirect.h"

#include <curl/curl.h>

#include <optional>

#include "base/quote.h"
#include "base/url.h"

namespace ctrimg::transfer {

namespace {

// `url` in libcurl's normal form (IPv6 literals shortened, host case and
// escapes as libcurl writes them), `location` resolved against it when
// given; nullopt when libcurl refuses either.
std::optional<std::string> CurlUrl(std::string_view url, std::optional<std::string_view> location = {}) {
  CURLU* h = curl_url();
  char* out = nullptr;
  const std::string base(url);
  bool ok = h != nullptr && curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  if (ok && location) {
    const std::string loc(*location);
    ok = curl_url_set(h, CURLUPART_URL, loc.c_str(), CURLU_URLENCODE) == CURLUE_OK;
  }
  ok = ok && curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK;
  std::optional<std::string> resolved;
  if (ok) resolved = out;
  curl_free(out);
  curl_url_cleanup(h);
  return resolved;
}

}  // namespace

Result<std::string> ResolveLocation(std::string_view base_url, std::string_view location) {
  auto resolved = CurlUrl(base_url, location);
  if (!resolved) return Error::New("failed to parse Location header " + Quote(location));
  return *resolved;
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (EqualFold(host, parent)) return true;
  // An IPv6 literal is no subdomain, whatever its zone says ("::1%.r.io").
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  if (host.size() <= parent.size() + 1) return false;
  return host[host.size() - parent.size() - 1] == '.' &&
         EqualFold(host.substr(host.size() - parent.size()), parent);
}

bool ForwardsAuthorization(std::string_view from_url, std::string_view to_url) {
  // Both hosts are compared in the form libcurl connects to, so that two
  // spellings of one address ("[::0]", "[::]") compare as libcurl sees them.
  const auto from_curl = CurlUrl(from_url);
  const auto to_curl = CurlUrl(to_url);
  if (!from_curl || !to_curl) return false;
  auto from = ParseUrl(*from_curl);
  auto to = ParseUrl(*to_curl);
  return from.ok() && to.ok() && IsDomainOrSubdomain(to->Hostname(), from->Hostname());
}

Headers RedirectHeaders(const Headers& first_headers, const Headers& from_headers, std::string_view from_url,
                        std::string_view to_url) {
  Headers next = first_headers;
  next.Del("Authorization");
  next.Del("Referer");
  if (auto auth = from_headers.Get("Authorization"); auth && ForwardsAuthorization(from_url, to_url)) {
    next.Set("Authorization", *auth);
  }
  auto from = ParseUrl(from_url);
  auto to = ParseUrl(to_url);
  if (from.ok() && to.ok() && !(from->scheme == "https" && to->scheme == "http")) {
    Url ref = *from;
    ref.has_user = false;
    ref.fragment.clear();
    next.Set("Referer", ref.String());
  }
  return next;
}

bool SameOrigin(std::string_view from_url, std::string_view to_url) {
  auto from = ParseUrl(from_url);
  auto to = ParseUrl(to_url);
  return from.ok() && to.ok() && from->scheme == to->scheme && EqualFold(from->host, to->host);
}

}  // namespace ctrimg::transfer
