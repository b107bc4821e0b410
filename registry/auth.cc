/*
 * Turns the authentication challenges of registries into Authorization values for later requests.
 * AddResponses records for a host whether it takes Basic or which token realm to ask, and
 * Authorize then builds the Basic value or obtains a bearer token, so a host gets no value before
 * one of its challenges was accepted. hosts_mu_ guards the host map, and the mu of a HostState
 * guards its token cache. The other fields of a state are filled in before it enters the map and
 * just read afterwards, which is why they need no lock.
 */
#include "registry/auth.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "oci/json_depth.h"
#include "registry/endpoint.h"
#include "registry/errors.h"
#include "base/url.h"

namespace ctrimg::transfer {
namespace {

// Visible ASCII without the separators of the HTTP grammar; a space, a control character or a byte
// from 127 up ends a token.
bool IsTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c > 32 && c < 127 && std::strchr(" \t\"(),/:;<=>?@[]\\{}", c) == nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits realm="r" into realm and ="r". The first part is empty when s does not start with a token
// character, which callers take as "no token". Both parts are views into the input.
std::pair<std::string_view, std::string_view> ExpectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// A token, or a quoted string with backslash escapes (which may be empty);
// nullopt when neither, or when the quoted string is not closed.
std::optional<std::pair<std::string, std::string_view>> ExpectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [tok, rest] = ExpectToken(s);
    if (tok.empty()) return std::nullopt;
    return std::pair<std::string, std::string_view>{std::string(tok), rest};
  }
  s.remove_prefix(1);
  std::string value;
  bool escape = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The character after a backslash is taken as it stands, so an escaped quote joins the value
    // instead of ending it.
    if (escape) {
      escape = false;
      value.push_back(c);
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      return std::pair<std::string, std::string_view>{std::move(value), s.substr(i + 1)};
    } else {
      value.push_back(c);
    }
  }
  return std::nullopt;
}

// Lower ranks are tried first, so a server that offers both bearer and basic gets bearer.
// ParseAuthenticateHeaders lets just these three schemes through, which leaves basic for the last
// line.
int SchemeRank(const std::string& scheme) {
  if (scheme == "bearer") return 0;
  if (scheme == "digest") return 1;
  return 2;  // basic
}

// An empty text gives one empty string, not an empty list, so AddResponses tests for an empty
// scope parameter before calling this.
std::vector<std::string> SplitSpaces(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const size_t sp = s.find(' ');
    out.emplace_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s = s.substr(sp + 1);
  }
  return out;
}

std::string JsonErrorText(const std::exception& e) {
  std::string_view what = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest says it.
  if (!what.empty() && what[0] == '[') {
    if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

// Reads Bearer realm="r",service="s" as scheme bearer with realm r and service s. Scheme and keys
// are lowercased, values keep their case. A malformed pair ends the reading but keeps the pairs
// before it, and a key given twice keeps its last value.
std::optional<Challenge> ParseChallenge(std::string_view header) {
  auto [scheme, s] = ExpectToken(header);
  if (scheme.empty()) return std::nullopt;
  Challenge c;
  c.scheme = AsciiLower(scheme);
  while (true) {
    auto [key, rest] = ExpectToken(SkipSpace(s));
    if (key.empty() || rest.empty() || rest[0] != '=') break;
    auto value = ExpectTokenOrQuoted(rest.substr(1));
    if (!value) break;
    c.params[AsciiLower(key)] = std::move(value->first);
    s = SkipSpace(value->second);
    if (s.empty() || s[0] != ',') break;
    s.remove_prefix(1);
  }
  return c;
}

std::vector<Challenge> ParseAuthenticateHeaders(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const std::string& v : values) {
    auto c = ParseChallenge(v);
    if (!c || (c->scheme != "bearer" && c->scheme != "basic" && c->scheme != "digest")) continue;
    out.push_back(std::move(*c));
  }
  // The sort is stable, so challenges of one scheme stay in the order the server sent them.
  std::stable_sort(out.begin(), out.end(), [](const Challenge& a, const Challenge& b) {
    return SchemeRank(a.scheme) < SchemeRank(b.scheme);
  });
  return out;
}

std::vector<std::string> NormalizeScopes(std::vector<std::string> scopes) {
  // unique removes equal neighbours only, so the sort has to come first.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

// Order and repeats do not matter: b, a, a and a, b both give "a b", so requests for the same set
// of scopes share one cache entry.
std::string ScopeKey(std::vector<std::string> scopes) {
  std::string key;
  scopes = NormalizeScopes(std::move(scopes));
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) key.push_back(' ');
    key += scopes[i];
  }
  return key;
}

Result<std::string> DecodeTokenResponse(std::string_view body) {
  auto fail = [](std::string why) { return Wrapf(Error::New(std::move(why)), "unable to decode token response"); };
  // The nesting depth is checked on the raw text, before the parser builds a document from it.
  if (auto depth = CheckJsonDepth(body); !depth.ok()) return fail(depth.error().text());
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;  // the first JSON value; what follows is ignored
  } catch (const std::exception& e) {
    return fail(JsonErrorText(e));
  }
  std::string token, access_token;
  if (!doc.is_null()) {
    if (!doc.is_object()) return fail(std::string("token response is a JSON ") + doc.type_name() + ", not an object");
    // All four fields are checked for type though two of them are read, so an answer of the wrong
    // shape fails with the name of the field. A null counts as absent.
    for (const char* name : {"token", "access_token", "refresh_token", "issued_at"}) {
      auto it = doc.find(name);
      if (it != doc.end() && !it->is_null() && !it->is_string()) {
        return fail(std::string("field \"") + name + "\" is a " + it->type_name() + ", not a string");
      }
    }
    // 3600 passes, while 3600.5 and the string "3600" fail. The number itself is not used.
    if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null() && !it->is_number_integer()) {
      return fail(std::string("field \"expires_in\" is a ") + it->type_name() + ", not an integer");
    }
    if (auto it = doc.find("token"); it != doc.end() && it->is_string()) token = it->get<std::string>();
    if (auto it = doc.find("access_token"); it != doc.end() && it->is_string()) access_token = it->get<std::string>();
  }
  // access_token wins when both are filled; an empty one falls back to token. A body of null has
  // neither and ends in the error below.
  if (!access_token.empty()) return access_token;
  if (!token.empty()) return token;
  return Error::New("authorization server did not include a token in the response");
}

Result<std::optional<std::string>> Authorizer::Authorize(std::string_view host, std::string_view scope,
                                                         std::stop_token stop) {
  return Authorize(host, std::vector<std::string>{std::string(scope)}, std::move(stop));
}

// Gives no value for a host without a recorded challenge. For a bearer host the token covers the
// scopes of the challenge and the declared ones together. The first caller for a set of scopes
// fetches while the others wait on its entry, so requests that run at once cost one token request.
Result<std::optional<std::string>> Authorizer::Authorize(std::string_view host,
                                                         const std::vector<std::string>& declared,
                                                         std::stop_token stop) {
  std::shared_ptr<HostState> state;
  {
    // The lock covers the lookup alone. The shared pointer keeps the state alive if AddResponses
    // erases or replaces the host in the meantime.
    MutexLock lock(hosts_mu_);
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return std::optional<std::string>();
    state = it->second;
  }
  // AddResponses marks a state as basic only when credential_ is set and names this host, so
  // credential_ may be dereferenced here.
  if (state->basic) {
    return std::optional<std::string>("Basic " + Base64Encode(credential_->credential.username + ":" +
                                                              credential_->credential.secret));
  }
  std::vector<std::string> scopes = state->scopes;
  scopes.insert(scopes.end(), declared.begin(), declared.end());
  scopes = NormalizeScopes(std::move(scopes));
  const std::string key = ScopeKey(scopes);

  while (true) {
    std::shared_ptr<TokenEntry> entry;
    bool fetch = false;
    {
      // Lookup and insertion share one lock, so just one caller finds the key missing and becomes
      // its fetcher.
      MutexLock lock(state->mu);
      auto it = state->cache.find(key);
      if (it == state->cache.end()) {
        entry = std::make_shared<TokenEntry>();
        state->cache.emplace(key, entry);
        fetch = true;
      } else {
        entry = it->second;
      }
    }
    if (!fetch) {
      // Wait for the request that fetches this key.
      if (!entry->ready.WaitFor(stop)) return Error::OfClass(ErrorClass::kCancelled);
    } else {
      // The fetch runs without the lock, so requests for other scopes of this host are not held up
      // by the network.
      auto token = FetchToken(*state, scopes, stop);
      if (!token.ok() && is(token.error(), ErrorClass::kCancelled)) {
        // Only this request was stopped; leave the key to the next one that
        // needs it instead of handing the stop to everyone.
        {
          MutexLock lock(state->mu);
          state->cache.erase(key);
        }
        // The key must be gone before the waiters wake. They see an empty result and go round the
        // loop; if the entry were still cached, they would find it again, already notified, and
        // spin.
        entry->ready.Notify();
        return token.error();
      }
      // The result has to be in place before Notify, since the waiters read it without a lock.
      // Token or error, it stays under this key for as long as the host's state is in use.
      entry->result = token.ok() ? Result<std::string>("Bearer " + *token)
                       : state->with_credential ? Result<std::string>(Wrapf(token.error(), "failed to fetch token"))
                                                : Result<std::string>(Wrapf(token.error(), "failed to fetch anonymous token"));
      entry->ready.Notify();
    }
    if (!entry->result) continue;  // the fetcher was stopped: fetch anew
    if (!entry->result->ok()) return entry->result->error();
    return std::optional<std::string>(entry->result->value());
  }
}

namespace {

// The token of a realm's answer: an error status as the unexpected-status
// error, else the body, bounded, decoded.
Result<std::string> ReadTokenAnswer(HttpResponse& resp) {
  if (resp.status_code() < 200 || resp.status_code() >= 400) return UnexpectedResponseError(resp);
  // Asking for one byte over the limit tells a body of exactly the limit, which is accepted, from
  // a longer one, which is refused and not cut short.
  auto body = resp.ReadAll(kTokenResponseLimit + 1);
  if (!body.ok()) return Wrapf(body.error(), "unable to decode token response");
  if (body->size() > kTokenResponseLimit) {
    return Wrapf(Error::New("token response is larger than " + std::to_string(kTokenResponseLimit) + " bytes"),
                 "unable to decode token response");
  }
  return DecodeTokenResponse(*body);
}

}  // namespace

// Adds to the query that the realm already has: with service reg and scopes a and b it gains
// service=reg, scope=a and scope=b. The scope parameter is repeated here, while RefreshTokenForm
// joins the scopes into one.
Result<std::string> Authorizer::FetchToken(const HostState& state, const std::vector<std::string>& scopes,
                                           std::stop_token stop) {
  auto realm = ParseUrl(state.realm);
  if (!realm.ok()) return realm.error();
  auto params = ParseQuery(realm->raw_query);
  if (!state.service.empty()) params.emplace_back("service", state.service);
  for (const std::string& s : scopes) params.emplace_back("scope", s);
  realm->raw_query = EncodeQuery(std::move(params));
  realm->force_query = false;
  // Credentials written into the realm would be sent by the HTTP client as
  // a Basic "Authorization" to whatever host the challenge names.
  realm->has_user = false;
  if (state.with_credential) return FetchTokenWithCredential(*realm, state, scopes, stop);

  HttpRequest req;
  req.method = "GET";
  req.url = realm->String();
  req.headers.Set("User-Agent", UserAgent());
  req.tls = state.tls;
  ASSIGN_OR_RETURN(auto resp, client_.Do(std::move(req), stop));
  return ReadTokenAnswer(*resp);
}

// The scopes a and b become the single value "a b" before escaping. An empty service is left out,
// while scope is sent even when empty.
std::string RefreshTokenForm(std::string_view refresh_token, std::string_view service,
                             const std::vector<std::string>& scopes) {
  std::string scope;
  for (const std::string& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  std::string form = "grant_type=refresh_token&refresh_token=" + QueryEscape(refresh_token);
  if (!service.empty()) form += "&service=" + QueryEscape(service);
  form += "&scope=" + QueryEscape(scope) + "&client_id=ctrimg";
  return form;
}

// An identity token is posted as a form to the realm; a username and secret go as Basic with a GET
// to the URL that FetchToken prepared. Runs only for states with with_credential, so credential_
// is set.
Result<std::string> Authorizer::FetchTokenWithCredential(const Url& realm, const HostState& state,
                                                         const std::vector<std::string>& scopes,
                                                         std::stop_token stop) {
  const HostCredential& hc = *credential_;
  HttpRequest req;
  req.url = realm.String();
  req.headers.Set("User-Agent", UserAgent());
  req.tls = state.tls;
  std::unique_ptr<HttpResponse> resp;
  if (hc.credential.identity_token) {
    // The form carries service and scope; the realm keeps its own query.
    ASSIGN_OR_RETURN(Url post, ParseUrl(state.realm));
    // This URL is parsed afresh from the stored realm, so the user part that FetchToken removed
    // from its own copy has to go here too.
    post.has_user = false;
    req.method = "POST";
    req.url = post.String();
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = RefreshTokenForm(hc.credential.secret, state.service, scopes);
    // Not redirected: the refresh token goes to the realm alone.
    ASSIGN_OR_RETURN(resp, client_.RoundTrip(std::move(req), stop));
  } else {
    req.method = "GET";
    req.headers.Set("Authorization",
                    "Basic " + Base64Encode(hc.credential.username + ":" + hc.credential.secret));
    const std::string realm_host = realm.host;
    // The password stays with the realm's own host, not even its subdomains.
    auto keep_on_host = [realm_host](HttpRequest& next, const std::vector<HttpRequest>&) -> Result<void> {
      auto u = ParseUrl(next.url);
      // A redirect target that cannot be parsed loses the header as well. Letter case is ignored
      // because host names do not depend on it.
      if (!u.ok() || !EqualFold(u->host, realm_host)) next.headers.Del("Authorization");
      return Ok();
    };
    ASSIGN_OR_RETURN(resp, client_.Do(std::move(req), stop, keep_on_host));
  }
  // OAuth2 servers refuse a bad refresh token with 400 (invalid_grant).
  if (resp->status_code() == 401 || (hc.credential.identity_token && resp->status_code() == 400)) {
    (void)resp->Close();
    return Errorf("authentication failed for {}", hc.name);
  }
  return ReadTokenAnswer(*resp);
}

// Takes the answers so far, oldest first, and acts on the challenges of the last one. True means
// the host now has a state that Authorize can use, false that no challenge could be used, and an
// error that trying again would not help.
Result<bool> Authorizer::AddResponses(const std::vector<AnsweredRequest>& responses) {
  if (responses.empty()) return false;
  const AnsweredRequest& last = responses.back();
  MutexLock lock(hosts_mu_);
  const bool own_host = credential_ && EqualFold(last.host, credential_->host);
  for (const Challenge& c : ParseAuthenticateHeaders(last.www_authenticate)) {
    // An identity token is no password, so it is not used for Basic and such a challenge is passed
    // over.
    if (c.scheme == "basic" && own_host && !credential_->credential.identity_token) {
      auto it = hosts_.find(last.host);
      if (it != hosts_.end() && it->second->basic) {
        // The host was already set to Basic. If the refused request carried the credential,
        // repeating it is pointless; if not, it may have gone out before the state was recorded
        // and deserves another try.
        if (last.sent_basic) return Errorf("authentication failed for {}", credential_->name);
        return true;
      }
      auto state = std::make_shared<HostState>();
      state->basic = true;
      state->with_credential = true;
      // Assignment, not emplace: a bearer state left from an earlier challenge has to give way.
      hosts_[last.host] = std::move(state);
      return true;
    }
    if (c.scheme != "bearer") continue;  // Basic needs a password; Digest is never answered
    if (auto err = c.params.find("error"); err != c.params.end() && !err->second.empty()) {
      const size_t n = responses.size();
      // An error on the first answer, or on a request unlike the one before, may mean that a
      // cached token has gone stale, so a new state is built below. GET x refused after GET x is a
      // repeat and fails; GET y refused after GET x starts anew.
      const bool fresh = n == 1 || responses[n - 2].method != responses[n - 1].method ||
                         responses[n - 2].url != responses[n - 1].url;
      // Erasing the state drops its cached tokens as well, so the next Authorize cannot hand out
      // the refused one.
      hosts_.erase(last.host);
      if (!fresh) return Error::Wrap("server message: " + err->second, ErrAuthorizationFailed());
    }
    // A challenge without an error leaves a known host as it is, which keeps the tokens that other
    // requests have already fetched.
    if (hosts_.count(last.host) > 0) return true;
    auto realm = c.params.find("realm");
    if (realm == c.params.end()) return Error::New("no realm specified for token auth challenge");
    auto parsed = ParseUrl(realm->second);
    if (!parsed.ok()) return Wrapf(parsed.error(), "invalid token auth challenge realm");
    auto state = std::make_shared<HostState>();
    // The credential goes along only if the challenging host is the one it belongs to; for another
    // host the token is fetched anonymously.
    state->with_credential = own_host;
    if (EqualFold(last.host, tls_.host)) state->tls = tls_.tls;
    state->realm = parsed->String();
    if (auto s = c.params.find("service"); s != c.params.end()) state->service = s->second;
    // An empty scope parameter names no scope, as an absent one does.
    if (auto s = c.params.find("scope"); s != c.params.end() && !s->second.empty()) {
      state->scopes = SplitSpaces(s->second);
    }
    hosts_.emplace(last.host, std::move(state));
    return true;
  }
  // Reached when nothing offered was usable, for example Digest alone, or Basic from a host that
  // the credential is not for.
  return false;
}

}  // namespace ctrimg::transfer
