// Sending one registry request: authorization, redirects authorized per
// host, and the bounded immediate retries of 401, 405, 408 and 429.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "transfer/registry/auth.h"
#include "transfer/registry/endpoint.h"
#include "transfer/registry/http_client.h"

namespace ctrimg::transfer {

// The retry policy of one registry request: every retry is immediate (no
// back-off delays a pull), and a request receives at most
// kMaxResponsesPerRequest answers, the last being handed on as it is.
inline constexpr size_t kMaxResponsesPerRequest = 6;

// What an answer of `status` to a request of `method` for `target` leads to,
// before the response limit: kChallenge for 401 (the authorizer decides
// whether to send again), kAgainAsGet for 405 to a manifest HEAD (the
// method becomes GET for good), kAgain for 408 and 429, kHandOn otherwise.
enum class RetryAction { kHandOn, kChallenge, kAgainAsGet, kAgain };
RetryAction RetryFor(int status, std::string_view method, std::string_view target);

struct RegistryRequest {
  std::string method = "GET";
  // An escaped path below the endpoint ("/v2/..."), or with `alternative`
  // a full URL that is never authorized (neither it nor its redirects).
  std::string target;
  bool alternative = false;
  Headers headers;  // "User-Agent" and "Authorization" are set here
  int64_t expected_body_size = -1;  // as in HttpRequest
  unsigned connection_group = 0;    // as in HttpRequest
};

// What a configured host adds to the requests sent to it: TLS settings
// (given to redirects only on the same host and port), extra headers, and a
// login for it and its token realm alone.
struct HostSettings {
  TlsOptions tls;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<HostCredential> credential;
};

// The registry-access state of one pull on one host: its endpoint, the
// repository's read scope and the authorization state of every host it
// met. Safe for concurrent requests.
class RegistryClient {
 public:
  RegistryClient(HttpClient& http, Endpoint endpoint, std::string repository, HostSettings settings = {});

  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& repository() const { return repository_; }

  // The final answer to `req`, whose body the caller reads and closes.
  // Errors: "failed to authorize: %w", "failed to do request: %w" (the cause
  // names method, URL and reason; redirect failures such as "stopped after
  // 10 redirects" and "failed to authorize redirect: %w" among them), and
  // the challenge errors of Authorizer::AddResponses.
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
