// The registry token authentication scheme: challenge parsing, the per-host
// authorization state of one pull, and its token cache.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "registry/credentials.h"
#include "http/client.h"
#include "base/url.h"

namespace ctrimg::transfer {

struct Challenge {
  std::string scheme;                         // lower case: "bearer", "basic", "digest"
  std::map<std::string, std::string> params;  // names in lower case, values as sent
};

// Reads one WWW-Authenticate value: a scheme token, then comma-separated
// name=value parameters (values are tokens or quoted strings with backslash
// escapes; `""` is an empty value like any other). Reading stops at the first item that does not fit, keeping what
// was read. nullopt when there is no scheme.
std::optional<Challenge> ParseChallenge(std::string_view header_value);

// The challenges worth answering among a response's WWW-Authenticate values
// (one challenge per value): Bearer, then Digest, then Basic, in header
// order among equals; other schemes are dropped.
std::vector<Challenge> ParseAuthenticateHeaders(const std::vector<std::string>& values);

// Scopes sorted in byte order with exact duplicates dropped, and their cache
// key: that list joined by single spaces.
std::vector<std::string> NormalizeScopes(std::vector<std::string> scopes);
std::string ScopeKey(std::vector<std::string> scopes);

// Most bytes read of a token answer.
inline constexpr size_t kTokenResponseLimit = 1 << 20;

// The token of a token answer's JSON: a non-empty "access_token", else
// "token". Fails with "unable to decode token response: %w" or
// "authorization server did not include a token in the response".
Result<std::string> DecodeTokenResponse(std::string_view body);

// What challenge handling needs of one response to a request.
struct AnsweredRequest {
  std::string method;
  std::string url;   // the URL that answered (after redirects)
  std::string host;  // its host and port
  std::vector<std::string> www_authenticate;
  // It carried Basic authorization: a Basic challenge to it refuses the
  // password, while one to a request sent before the host asked for the
  // password only asks for it again.
  bool sent_basic = false;
};

// The login an Authorizer may use, and the one host it is for.
struct HostCredential {
  std::string host;  // host and port that requests go to; challenges from others get none
  std::string name;  // the registry as users name it, for "authentication failed for NAME"
  Credential credential;
};

// The TLS settings of the one host that has them. They also serve the token
// requests that this host's challenges name, wherever the realm is: the
// host's operator chose that token server. A challenge from any other host
// gets a token request with the client's own settings alone.
struct HostTls {
  std::string host;  // host and port
  TlsOptions tls;
};

// The form body of a refresh-token request (all values URL-encoded):
// grant_type=refresh_token&refresh_token=...&service=...&scope=...&client_id=ctrimg,
// the scopes joined by single spaces; "service" left out when empty.
std::string RefreshTokenForm(std::string_view refresh_token, std::string_view service,
                             const std::vector<std::string>& scopes);

// Authorization state of one pull, shared by its concurrent requests.
class Authorizer {
 public:
  // Without a credential every token is asked for anonymously and Basic
  // challenges are passed over.
  explicit Authorizer(HttpClient& client, std::optional<HostCredential> credential = std::nullopt,
                      HostTls tls = {})
      : client_(client), credential_(std::move(credential)), tls_(std::move(tls)) {}

  // The "Authorization" value for a request to `host` that declares `scope`,
  // or nullopt when the host has sent no accepted challenge. Fetches the
  // token the first time a scope key is needed; concurrent callers wait for
  // that one fetch, and a failed fetch is kept and given to every later
  // caller. Anonymous tokens are asked for by GET ("failed to fetch
  // anonymous token: %w"). For the credential's host the GET carries the
  // password as Basic authorization, or an identity token is sent as a
  // refresh-token POST ("failed to fetch token: %w"); a 401 of the realm
  // then fails with "authentication failed for NAME", not retried. A Basic
  // challenge of the credential's host is answered with the password.
  Result<std::optional<std::string>> Authorize(std::string_view host, std::string_view scope,
                                               std::stop_token stop);
  // The same for a request that declares several scopes (a push:
  // "repository:R:pull,push", and "repository:FROM:pull" for a mount).
  Result<std::optional<std::string>> Authorize(std::string_view host, const std::vector<std::string>& scopes,
                                               std::stop_token stop);

  // Challenge handling after a 401: `responses` are all answers to the
  // request so far, the 401 last. true: a Bearer challenge (or, for the
  // credential's host with a password, a Basic one) was accepted, send
  // again; so is any challenge to a request that went out before its host's
  // challenge was accepted by another. false: no supported challenge.
  // Errors: "authentication failed for NAME" (the password was sent and
  // refused), "server message: %s: %w"
  // around ErrAuthorizationFailed(), "no realm specified for token auth
  // challenge", "invalid token auth challenge realm: %w".
  Result<bool> AddResponses(const std::vector<AnsweredRequest>& responses);

 private:
  struct TokenEntry {
    // Notified once the fetch ended; `result` is written before, by the
    // fetching request alone, and left empty when that request was stopped.
    Notification ready;
    std::optional<Result<std::string>> result;
  };
  struct HostState {
    bool basic = false;     // answered with the password itself
    bool with_credential = false;
    std::string realm;
    std::string service;
    std::vector<std::string> scopes;
    TlsOptions tls;  // for the token requests
    Mutex mu;
    std::map<std::string, std::shared_ptr<TokenEntry>> cache GUARDED_BY(mu);
  };
  Result<std::string> FetchToken(const HostState& state, const std::vector<std::string>& scopes,
                                 std::stop_token stop);

  Result<std::string> FetchTokenWithCredential(const Url& realm, const HostState& state,
                                               const std::vector<std::string>& scopes, std::stop_token stop);

  HttpClient& client_;
  std::optional<HostCredential> credential_;
  HostTls tls_;
  Mutex hosts_mu_;  // held for lookups and for the whole challenge handling
  std::map<std::string, std::shared_ptr<HostState>, std::less<>> hosts_ GUARDED_BY(hosts_mu_);
};

}  // namespace ctrimg::transfer
