// Sending one registry request: authorization, redirects authorized per
// host, the bounded immediate retries of 401, 405, 408 and 429, and, where
// the host's settings ask for it, the back-off of 429 and 503.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "registry/auth.h"
#include "http/backoff.h"
#include "registry/endpoint.h"
#include "http/client.h"

namespace ctrimg::transfer {

// The retry policy of one registry request: every retry is immediate (no
// back-off delays a pull), and a request receives at most
// kMaxResponsesPerRequest answers, the last being handed on as it is. With
// a BackoffPolicy that is enabled, 429 and 503 are waited out instead (see
// backoff.h) and do not count against that limit.
inline constexpr size_t kMaxResponsesPerRequest = 6;

// What an answer of `status` to a request of `method` for `target` leads to,
// before the response limit: kChallenge for 401 (the authorizer decides
// whether to send again), kAgainAsGet for 405 to a manifest HEAD (the
// method becomes GET for good), kAgain for 408 and 429, kHandOn otherwise.
enum class RetryAction { kHandOn, kChallenge, kAgainAsGet, kAgain };
RetryAction RetryFor(int status, std::string_view method, std::string_view target);

// What to send (method, headers, body, connection group: see RequestCore;
// "User-Agent" and "Authorization" are set here) and where.
struct RegistryRequest : RequestCore {
  // An escaped path below the endpoint ("/v2/..."), or with `alternative`
  // a full URL that is never authorized (neither it nor its redirects).
  std::string target;
  bool alternative = false;
  // `target` is a full URL that the registry gave (an upload's "Location"):
  // authorized as its host is, so that the registry's own host gets the
  // token and any other host gets none.
  bool absolute = false;
  // The scopes the request declares; empty: the repository's read scope.
  std::vector<std::string> scopes;
};

// What a configured host adds to the requests sent to it: TLS settings
// (given to redirects only on the same host and port, and to the token
// requests that its challenges name), extra headers, and a login for it and
// its token realm alone.
struct HostSettings {
  TlsOptions tls;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<HostCredential> credential;
  // Patience with 429 and 503. `gates` are shared by every client of a pull
  // so that one host's back-off answer holds back all requests to it; null:
  // the client keeps gates of its own.
  BackoffPolicy backoff;
  std::shared_ptr<HostGates> gates;
};

// The registry-access state of one pull on one host: its endpoint, the
// repository's read scope and the authorization state of every host it
// met. Safe for concurrent requests.
class RegistryClient {
 public:
  RegistryClient(HttpClient& http, Endpoint endpoint, std::string repository, HostSettings settings = {});

  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& repository() const { return repository_; }
  // "repository:<repository>:pull,push", the scope of a push's requests.
  std::string PushScope() const { return "repository:" + repository_ + ":pull,push"; }

  // The final answer to `req`, whose body the caller reads and closes.
  // Errors: "failed to authorize: %w", "failed to do request: %w" (the cause
  // names method, URL and reason; redirect failures such as "stopped after
  // 10 redirects" and "failed to authorize redirect: %w" among them), and
  // the challenge errors of Authorizer::AddResponses. A stop ends a back-off
  // wait at once, and the request then fails as cancelled. A failure to
  // read req.body_stream is the HTTP client's RequestBodyFailure, passed on
  // as it is: no transport failure.
  Result<std::unique_ptr<HttpResponse>> Send(RegistryRequest req, std::stop_token stop);

 private:
  HttpClient& http_;
  Endpoint endpoint_;
  std::string repository_;
  std::string scope_;  // "repository:<repository>:pull"
  HostSettings settings_;
  Authorizer auth_;
};

}  // namespace ctrimg::transfer
